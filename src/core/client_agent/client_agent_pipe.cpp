// Tasks per tunnel, all of the record's group: the connection task, which
// dials and then reads the tunnel (tunnel to local; the handler runs on it
// and writes its b2 replies), and the local task, which waits for b1 and b3
// and then carries local bytes to the tunnel. They meet at the tunnel's one-slot
// queues and its ends, which the first of them to finish closes.
#include "conf/service_calls.h"
#include "core/client_agent/client_agent.h"
#include "core/client_agent/client_agent_files.h"
#include "core/client_agent/client_agent_relay.h"
#include "core/tunnel/metered_sink.h"
#include "core/tunnel/relay.h"
#include "core/tunnel/upgrade_headers.h"
#include "core/tunnel/ws_endpoints.h"
#include "net/conn.h"
#include "net/ws/error.h"
#include "net/ws/frame.h"
#include "util/build_settings.h"
#include "util/host_addrs.h"
#include "util/log.h"
#include "util/panic.h"

namespace tq::core {

namespace {

constexpr size_t kLocalRead = 128;
// The read size in use: the one above unless a deployment raised it.
size_t localReadSize() { return util::TunnelReadSize(kLocalRead); }

}  // namespace

ClientTunnel Client::xaddClientInst(const conf::Config& settings, const std::string& opType) {
    ClientTunnel t;
    conf::Config dial = settings;
    dial.OperationType = opType;
    dial.Ip = util::GetCurrentIPAddrs();
    const net::Header headers = DialHeaders(dial, DialKind::Client);
    t.conn = TunnelSocket(AgentDialer(conf::DialProxy(_conf), tasks_->StopToken()).Dial(_conf->GatewayHost.String(), headers).first,
                          _conf->CompressionLevel);
    t.conn->SetPingHandler(clientPingHandler(t.conn, t.queues, opType));
    util::InfoLog("client#" + _conf->Id + " connection is pending for a confirmation from the gateway");
    return t;
}

net::ws::PingHandler Client::clientPingHandler(std::weak_ptr<WSocket> conn, const TunnelQueues& queues,
                                               const std::string& opType) {
    auto table = std::make_shared<const CodeTable>(clientCodes(std::move(conn), queues, opType));
    return [table](const std::string& payload) {
        if (payload.empty()) return;
        util::DbgLog("d", payload);
        DispatchControl(payload, *table, "clientPingHandler");
    };
}

CodeTable Client::clientCodes(std::weak_ptr<WSocket> conn, const TunnelQueues& queues, const std::string& opType) {
    CodeTable codes{
        {"b1",
         [conn, queues](const ControlMessage& m) {
             const std::string bindId = m.Get("a2");
             util::InfoLog("connection request has been received by the gateway with the bindId#" + bindId);
             queues.bindId->trySend(bindId);
             // Straight from the reader: nothing else writes to the tunnel
             // before b3, so this small write cannot wait on the peer.
             auto c = conn.lock();
             if (!c) return;
             try {
                 c->WriteMessage(net::ws::PingMessage, ctl::B2(bindId));
             } catch (const std::exception&) {
                 // The tunnel's reader sees the failed connection.
             }
         }},
        {"b3",
         [queues](const ControlMessage& m) {
             util::InfoLog("connection is established with the session Id#" + m.Get("a3"));
             queues.sessionId->trySend(m.Get("a3"));
         }},
    };
    if (opType == OP_UPLOAD || opType == OP_DOWNLOAD)
        codes.merge(FileTransferCodes(conn, queues, opType, RemoteName(*_conf, opType), tasks_));
    return codes;
}

void Client::xpipeTwoWay(const ClientTunnel& tunnel, const std::shared_ptr<TunnelEnds>& ends, const std::string&) {
    const WSocketPtr& conn = tunnel.conn;
    const StreamPtr& local = ends->Local();
    if (!ends->Attach(conn)) return;  // cut while it was dialled
    // Only the line: the reading task ends on the close frame and closes
    // both ends normally, its own close frame being the reply.
    conn->SetCloseHandler([](int, const std::string&) { util::ErrLog("websocket.Conn sent close signal."); });
    auto self = shared_from_this();
    tasks_->Start("localToTunnel", [self, conn, local, q = tunnel.queues, ends] {
        auto bindId = q.bindId->recv();
        auto sessionId = bindId ? q.sessionId->recv() : std::nullopt;
        const bool normal = sessionId && self->localToTunnel(conn, local, *bindId, *sessionId);
        util::DbgLog("clearing sockets..");
        self->endTunnel(ends, normal);
        util::DbgLog("exiting two-way piping.");
    });
    // This task reads on: a b1 that came with the upgrade's answer is
    // answered without waiting for a task to start.
    tunnelToLocal(conn, local, tunnel.queues, ends);
}

void Client::tunnelToLocal(const WSocketPtr& conn, const StreamPtr& local, const TunnelQueues& queues,
                           const std::shared_ptr<TunnelEnds>& ends) {
    const long thread = util::GetGRId();
    util::DbgLog("entering thread#", thread);
    bool normal = false;
    try {
        MessageSource from(*conn);
        StreamSink toLocal(*local);
        MeteredSink to(toLocal, *_conf, "tunnel_to_local");
        RelayPolicy policy;
        policy.sessionKey = conn.get();
        policy.direction = &kClientTunnelToLocal;
        const RelayEnd end = Relay(from, to, _conf->Report->LastUsage, policy);
        normal = ActionOf(kClientTunnelToLocal, end) == PassOn::EndNormally;
        util::InfoLog("agent exiting TCP_REQUEST.");
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "tunnelToLocal");
    }
    // Without the peer's close frame the tunnel was cut, and the
    // application's connection is reset to say so. Then nothing more can
    // come through the tunnel: a pipe still waiting for b1 or b3 stops.
    endTunnel(ends, normal);
    queues.Close();
    util::DbgLog("exiting thread#", thread);
}

bool Client::localToTunnel(const WSocketPtr& conn, const StreamPtr& local, const std::string& bindId,
                           const std::string& sessionId) {
    RelayEnd end;  // a failure, unless the relay tells
    try {
        const size_t readSize = localReadSize();
        StreamSource from(*local, readSize);
        MessageSink toTunnel(*conn);
        MeteredSink to(toTunnel, *_conf, "local_to_tunnel");
        RelayPolicy policy;
        policy.readSize = readSize;
        policy.countReadSize = true;  // the read size, as the usage rule counts it
        policy.sessionKey = conn.get();
        policy.direction = &kClientLocalToTunnel;
        policy.ids = {sessionId, bindId};
        end = Relay(from, to, _conf->Report->LastUsage, policy);
        util::InfoLog("agent exiting TCP_REQUEST.");
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "localToTunnel");
    }
    return ActionOf(kClientLocalToTunnel, end) == PassOn::EndNormally;
}

}  // namespace tq::core
