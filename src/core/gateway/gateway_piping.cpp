// Tasks: one reading task per client connection (clientReader) and one per
// paired data connection (serverReader), each one direction of the relay;
// beside them only timer entries: the client's pending timer and each
// connection's keepalive. A client's reader and the admission of its data
// connection meet at the client's SessionHandOver.
#include "core/gateway/gateway.h"
#include "core/gateway/gateway_hand_over.h"
#include "core/gateway/gateway_relay.h"
#include "core/tunnel/keepalive.h"
#include "core/tunnel/metered_sink.h"
#include "core/tunnel/relay.h"
#include "util/log.h"
#include "util/panic.h"
#include "util/timers.h"

namespace tq::core {

void Gateway::ClientPiping(const AgentPtr& client, const std::string& bindId) {
    auto handOver = client->HandOver;
    client->Conn->SetCloseHandler([weak = std::weak_ptr<SessionHandOver>(handOver), bindId](int, const std::string&) {
        auto h = weak.lock();
        util::InfoLog("client sent close signal. (session#", h ? h->SessionId() : "", " bind#", bindId, ")");
    });
    std::weak_ptr<Gateway> weak = weak_from_this();
    handOver->SetPendingTimer(util::After(*tasks_, pendingClientTimeout_, "pendingTimer", [weak, bindId] {
        auto self = weak.lock();
        if (!self) return;
        util::ErrLog("client (bind# " + bindId + ") pending longer than expected, is now being removed from the pool.");
        self->DeleteClientInPool(bindId);
    }));
    auto self = shared_from_this();
    tasks_->Start("clientReader", [self, client, bindId] { self->clientReader(client, bindId); });
}

void Gateway::clientReader(const AgentPtr& client, const std::string& bindId) {
    auto keepAlive = KeepAlive(client, *tasks_, keepAlivePeriod_);
    SessionHandOver& handOver = *client->HandOver;
    auto& usage = _conf->Report->LastUsage;
    RelayPolicy policy;
    policy.writeFailureEnds = false;
    policy.sessionKey = client.get();
    policy.direction = &kGatewayClientToServer;
    policy.ids = {"", bindId, [&handOver] { return handOver.SessionId(); }};
    MessageSource source(*client->Conn);
    MeteredSink sink(handOver, *_conf, "client_to_server");
    const RelayEnd end = Relay(source, sink, usage, policy);
    util::DbgLog("Data transmitting done at total ", usage.load(), " bytes.");
    // Nothing is pending any more: the client is gone.
    handOver.StopPendingTimer();
    keepAlive.Stop();
    auto session = handOver.End();
    if (session.server) PassOnEnd(kGatewayClientToServer, end, *client->Conn, *session.server->Conn);
    DeleteSession(session.sessionId, bindId);
}

void Gateway::ServerPiping(const AgentPtr& server, const AgentPtr& client, const std::string& sessionId,
                           const std::string& bindId) {
    server->Conn->SetCloseHandler([](int, const std::string&) { util::ErrLog("websocket.Conn sent close signal."); });
    auto self = shared_from_this();
    auto reader = tasks_->Start(
        "serverReader", [self, server, client, sessionId, bindId] { self->serverReader(server, client, sessionId, bindId); });
    // A stopping gateway runs no reader: the client's reader must not wait
    // for its flush (a second flush finds nothing held).
    if (reader.Done()) client->HandOver->FlushHeld();
}

void Gateway::serverReader(const AgentPtr& server, const AgentPtr& client, const std::string& sessionId,
                           const std::string& bindId) {
    auto keepAlive = KeepAlive(server, *tasks_, keepAlivePeriod_);
    // The server agent reads its data connection once b5 has come, which was
    // sent after the pairing: the client's held messages go from here.
    client->HandOver->FlushHeld();
    RelayPolicy policy;
    policy.sessionKey = client.get();
    policy.direction = &kGatewayServerToClient;
    policy.ids = {sessionId, bindId};
    MessageSource source(*server->Conn);
    MessageSink toClient(*client->Conn);
    MeteredSink sink(toClient, *_conf, "server_to_client");
    const RelayEnd end = Relay(source, sink, _conf->Report->LastUsage, policy);
    keepAlive.Stop();
    PassOnEnd(kGatewayServerToClient, end, *server->Conn, *client->Conn);
    DeleteSession(sessionId, bindId);
}

}  // namespace tq::core
