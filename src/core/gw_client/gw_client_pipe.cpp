// Tasks: per session the pipe task (started by the b7 handler on the super
// connection's reading task), which runs the local-to-server direction, and
// the server-to-local direction beside it; the data connection's keepalive
// is a timer entry. Both directions share the session's end: the first to
// end passes on how it ended, then each deletes the session.
#include <stdexcept>

#include "core/gw_client/gw_client.h"
#include "core/gw_client/gw_client_relay.h"
#include "core/tunnel/keepalive.h"
#include "core/tunnel/metered_sink.h"
#include "core/tunnel/relay.h"
#include "util/first_end.h"
#include "util/log.h"
#include "util/panic.h"

namespace tq::core {

namespace {

struct PipeSides {
    const AgentPtr& server;
    const StreamPtr& local;
    RelayIds ids;
};

// The first direction to end passes its end on; the other finds it taken.
template <typename Source, typename Sink>
void passOnFirst(const RelayDirection& d, const RelayEnd& e, util::FirstEnd& end, Source& source, Sink& sink) {
    if (!end.Take()) return;
    try {
        PassOnEnd(d, e, source, sink);
    } catch (const std::exception& x) {
        util::DbgLog(x);
    }
}

void serverToLocal(const conf::Config& c, const PipeSides& p, util::FirstEnd& end) {
    RelayPolicy policy;
    policy.sessionKey = p.server.get();
    policy.direction = &kGwClientServerToLocal;
    policy.ids = p.ids;
    MessageSource source(*p.server->Conn);
    StreamSink toLocal(*p.local);
    MeteredSink sink(toLocal, c, "server_to_local");
    const RelayEnd e = Relay(source, sink, c.Report->LastUsage, policy);
    passOnFirst(kGwClientServerToLocal, e, end, *p.server->Conn, *p.local);
}

void localToServer(const conf::Config& c, const PipeSides& p, util::FirstEnd& end) {
    RelayPolicy policy;
    policy.readSize = LOCAL_READ_SIZE;
    policy.countReadSize = true;
    policy.sessionKey = p.server.get();
    policy.direction = &kGwClientLocalToServer;
    policy.ids = p.ids;
    StreamSource source(*p.local, LOCAL_READ_SIZE);
    MessageSink toServer(*p.server->Conn);
    MeteredSink sink(toServer, c, "local_to_server");
    const RelayEnd e = Relay(source, sink, c.Report->LastUsage, policy);
    passOnFirst(kGwClientLocalToServer, e, end, *p.local, *p.server->Conn);
}

}  // namespace

void GWClient::adminPingHandler(const std::string& payload, MalformedLogLimit* limit) {
    auto self = shared_from_this();
    DispatchControl(payload, {{"b7", [self](const ControlMessage& m) { self->onB7(m); }}}, "adminPingHandler", limit);
}

void GWClient::onB7(const ControlMessage& m) {
    const std::string sessionId = m.Get("a3");
    const std::string bindId = m.Get("a2");
    auto session = _session.Get(sessionId);
    if (!session) throw std::runtime_error("session# " + sessionId + " is missing in the pool");
    // Only the first b7 of a session that is still waiting starts its pipe.
    const std::string ownBindId = session->client->BindId.Get();
    if (!pending_.Take(ownBindId, sessionId))
        throw std::runtime_error("session# " + sessionId + " is no longer waiting for its server.");
    auto self = shared_from_this();
    tasks_->Start("xpipeTwoWay", [self, server = session->server, local = session->client->Conn, sessionId, ownBindId] {
        self->xpipeTwoWay(server, local, sessionId, ownBindId);
    });
    util::InfoLog("server acknowledged the connection for bindId: ", bindId, ", sessionId: ", sessionId,
                  ". begin two-way piping.");
}

void GWClient::xpipeTwoWay(const AgentPtr& server, const StreamPtr& local, const std::string& sessionId,
                           const std::string& bindId) {
    auto keepAlive = KeepAlive(server, *tasks_, keepAlivePeriod_);
    server->Conn->SetCloseHandler([sessionId, bindId](int, const std::string&) {
        util::ErrLog("server sent close signal. (session#", sessionId, " bind#", bindId, ")");
    });
    auto end = std::make_shared<util::FirstEnd>();
    auto self = shared_from_this();
    // Each direction logs its thread around it and then deletes the session.
    auto oneWay = [self, server, local, sessionId, bindId, end](bool toLocal) {
        const long thread = util::GetGRId();
        util::DbgLog("entering thread#", thread, " (session#", sessionId, " bind#", bindId, ")");
        const PipeSides sides{server, local, {sessionId, bindId}};
        if (toLocal) serverToLocal(*self->_conf, sides, *end);
        else localToServer(*self->_conf, sides, *end);
        util::DbgLog("exiting thread#", thread, " (session#", sessionId, " bind#", bindId, ")");
        self->DeleteSession(sessionId, bindId);
    };
    auto other = tasks_->Start("serverToLocal", [oneWay] { oneWay(true); });
    oneWay(false);
    other.Wait();
    util::DbgLog("exiting two-way piping; stopping keepalive. (session#", sessionId, " bind#", bindId, ")");
    keepAlive.Stop();
}

}  // namespace tq::core
