// Tasks: per client connection, the client reader (tunnel to resource; its
// handler runs on it) and, once the session has its resource, the resource
// reader (resource to tunnel); beside them the connection's keepalive, a
// timer entry. They share the tunnel's state; whichever reader ends first
// ends the tunnel, once.
#include "core/gw_server/gw_server.h"
#include "core/gw_server/gw_server_relay.h"
#include "core/tunnel/keepalive.h"
#include "core/tunnel/metered_sink.h"
#include "core/tunnel/relay.h"
#include "util/log.h"
#include "util/panic.h"
#include "util/timers.h"

namespace tq::core {

namespace {

// The client's data messages that have somewhere to go: those that arrive
// before the resource is there are dropped, and not counted.
class ClientMessages : public RelaySource {
public:
    ClientMessages(WSocket& conn, const GWServerTunnel& t) : messages_(conn), t_(t) {}
    std::optional<std::string_view> Next() override {
        for (;;) {
            auto chunk = messages_.Next();
            if (!chunk || t_.Resource()) return chunk;
        }
    }
    RelayEnd End() const override { return messages_.End(); }

private:
    MessageSource messages_;
    const GWServerTunnel& t_;
};

// The tunnel's resource, there by the time a message reaches it.
class ResourceSink : public RelaySink {
public:
    explicit ResourceSink(const GWServerTunnel& t) : t_(t) {}
    void Write(std::string_view chunk) override { t_.Resource()->Write(chunk.data(), chunk.size()); }

private:
    const GWServerTunnel& t_;
};

}  // namespace

void GWServer::xpipeTwoWay(const TunnelPtr& t) {
    const std::string bindId = t->bindId;
    t->agent->Conn->SetCloseHandler([wt = std::weak_ptr<GWServerTunnel>(t), bindId](int, const std::string&) {
        auto tunnel = wt.lock();
        util::InfoLog("client sent close signal. (session#", tunnel ? tunnel->SessionId() : "", " bind#", bindId, ")");
    });
    t->keepAlive = KeepAlive(t->agent, *tasks_, keepAlivePeriod_);
    if (t->opType != OP_TCP && t->opType != OP_UPLOAD && t->opType != OP_DOWNLOAD) {
        // Nothing will ever read it: it is given the linger to read its b1.
        std::weak_ptr<GWServer> weak = weak_from_this();
        util::After(*tasks_, frame_.LingerTime(), "lingerAndClose", [weak, t] {
            if (auto self = weak.lock()) self->endTunnel(t, TunnelEnd::Cut);
        });
        return;
    }
    auto self = shared_from_this();
    tasks_->Start("clientReader", [self, t] { self->clientReader(t); });
}

void GWServer::clientReader(const TunnelPtr& t) {
    const std::string& bindId = t->bindId;
    WSocket& conn = *t->agent->Conn;
    util::DbgLog("entering thread#", util::GetGRId(), " (session#", t->SessionId(), " bind#", bindId, ")");
    TunnelEnd how = TunnelEnd::Cut;
    if (t->opType == OP_DOWNLOAD) {
        // Only the handler has work here: the data goes the other way.
        const RelayEnd end = ReadUntilEnd(conn);
        util::DbgLog("exception in FTP_REQUEST_UPLOAD reading. err:", end.text);
        if (ActionOf(kGwServerClientToResource, end) == PassOn::EndNormally) how = TunnelEnd::ClientDone;
    } else {
        RelayPolicy policy;
        policy.sessionKey = t.get();
        policy.direction = &kGwServerClientToResource;
        policy.ids = {"", bindId, [&t] { return t->SessionId(); }};
        ClientMessages source(conn, *t);
        ResourceSink toResource(*t);
        MeteredSink sink(toResource, *_conf, "client_to_resource");
        const RelayEnd end = Relay(source, sink, _conf->Report->LastUsage, policy);
        if (ActionOf(kGwServerClientToResource, end) == PassOn::EndNormally) how = TunnelEnd::ClientDone;
        if (t->upload) how = storeUpload(t, how);
    }
    util::DbgLog("exiting thread#", util::GetGRId(), " (session#", t->SessionId(), " bind#", bindId, ")");
    endTunnel(t, how);
}

TunnelEnd GWServer::storeUpload(const TunnelPtr& t, TunnelEnd how) {
    // Only the client's close frame says that all its data came; the close
    // frame back says that it is stored, so a failed upload is no success.
    if (how != TunnelEnd::ClientDone || !t->Resource()) return TunnelEnd::Cut;
    try {
        t->upload->Store();
        return TunnelEnd::Stored;
    } catch (const FileError& e) {
        LogRelayEnd(kGwServerClientToResource, {t->SessionId(), t->bindId},
                    RelayEnd::Failed(RelayEnd::Kind::WriteFailed, e));
        return TunnelEnd::Cut;
    }
}

void GWServer::startResourceReader(const TunnelPtr& t) {
    auto resource = t->Resource();
    if (!resource || t->resourceReading) return;
    t->resourceReading = true;
    auto self = shared_from_this();
    tasks_->Start("resourceReader", [self, t, resource] { self->resourceReader(t, resource); });
}

void GWServer::resourceReader(const TunnelPtr& t, const StreamPtr& resource) {
    const std::string& bindId = t->bindId;
    const std::string sid = t->SessionId();
    util::DbgLog("entering thread#", util::GetGRId(), " (session#", sid, " bind#", bindId, ")");
    RelayPolicy policy;
    policy.readSize = GW_SERVER_READ_SIZE;
    policy.countReadSize = true;
    policy.sessionKey = t.get();
    policy.direction = &kGwServerResourceToClient;
    policy.ids = {sid, bindId};
    StreamSource source(*resource, GW_SERVER_READ_SIZE);
    MessageSink toClient(*t->agent->Conn);
    MeteredSink sink(toClient, *_conf, "resource_to_client");
    const RelayEnd end = Relay(source, sink, _conf->Report->LastUsage, policy);
    util::DbgLog("exiting thread#", util::GetGRId(), " (session#", sid, " bind#", bindId, ")");
    const bool normal = ActionOf(kGwServerResourceToClient, end) == PassOn::EndNormally;
    endTunnel(t, normal ? TunnelEnd::ResourceDone : TunnelEnd::Cut);
}

void GWServer::endTunnel(const TunnelPtr& t, TunnelEnd how) {
    if (!t->End()) return;
    const std::string sid = t->SessionId();
    util::DbgLog("exiting two-way piping; stopping keepalive. (session#", sid, " bind#", t->bindId, ")");
    DeleteSession(sid, t->bindId, how);
    // A connection that never had a session is closed too: nothing reads it any more.
    t->agent->Conn->Close();
    t->keepAlive.Stop();
    t->ReleaseSlot();
    tunnels_.Delete(t->bindId);
}

}  // namespace tq::core
