// Tasks per tunnel: the reading task (tunnel to local; the handler runs on
// it, and its b2 replies go out from tasks of their own) and the
// connection task, which waits for b1 and b3 and then carries local bytes
// to the tunnel. They meet at the tunnel's one-slot queues.
#include "conf/service_calls.h"
#include "core/client.h"
#include "core/relay_read.h"
#include "core/upgrade_headers.h"
#include "core/ws_endpoints.h"
#include "net/conn.h"
#include "net/ws/frame.h"
#include "util/host_addrs.h"
#include "util/log.h"
#include "util/panic.h"
#include "util/spawn.h"

namespace tq::core {

namespace {

// Both the largest payload of one message to the gateway and the amount charged per read in
// localToTunnel, so changing it shifts the usage figures as well as the message size.
constexpr size_t kLocalRead = 128;

// Several paths may close the same local stream: the close handler, the end of tunnelToLocal and
// the end of xpipeTwoWay. A throw from a repeated close is logged here, so it cannot cut short the
// rest of a teardown.
void closeQuietly(StreamIntr& s) {
    try {
        s.Close();
    } catch (const std::exception& e) {
        util::DbgLog(e);
    }
}

}  // namespace

ClientTunnel Client::xaddClientInst(const conf::Config& settings, const std::string& opType) {
    ClientTunnel t;
    // A copy, so the operation type and address set for this dial reach the headers without
    // changing the caller's settings. The gateway host, proxy and compression level come from
    // _conf instead.
    conf::Config dial = settings;
    dial.OperationType = opType;
    dial.Ip = util::GetCurrentIPAddrs();
    const net::Header headers = DialHeaders(dial, DialKind::Client);
    t.conn = std::make_shared<WSocket>(
        AgentDialer(conf::DialProxy(_conf)).Dial(_conf->GatewayHost.String(), headers).first);
    try {
        t.conn->SetCompressionLevel(_conf->CompressionLevel);
    } catch (const std::exception& e) {
        util::ErrLog("compression level#", _conf->CompressionLevel, "is invalid. err:", e);
        // The caller never receives a tunnel when this throws, so the connection is closed here
        // first.
        t.conn->Close();
        throw;
    }
    // Set before the tunnel is returned, hence before tunnelToLocal starts reading, so an early b1
    // already finds its handler. The handler shares the queues with the returned tunnel.
    t.conn->SetPingHandler(clientPingHandler(t.conn, t.queues, opType));
    util::InfoLog("client#" + _conf->Id + " connection is pending for a confirmation from the gateway");
    return t;
}

// Takes the connection weakly because the connection stores this handler: a strong pointer would
// form a cycle and keep it alive. The code table is built once and shared by the handler's copies.
net::ws::PingHandler Client::clientPingHandler(std::weak_ptr<WSocket> conn, const TunnelQueues& queues,
                                               const std::string& opType) {
    auto table = std::make_shared<const CodeTable>(clientCodes(std::move(conn), queues, opType));
    return [table](const std::string& payload) {
        if (payload.empty()) return;
        util::DbgLog("d", payload);
        DispatchControl(payload, *table, "clientPingHandler");
    };
}

CodeTable Client::clientCodes(std::weak_ptr<WSocket> conn, const TunnelQueues& queues, const std::string&) {
    return {
        {"b1",
         [conn, queues](const ControlMessage& m) {
             const std::string bindId = m.Get("a2");
             util::InfoLog("connection request has been received by the gateway with the bindId#" + bindId);
             // Queued before the reply task starts, so the pipe gets its bind id whether or not b2
             // can be sent.
             queues.bindId->trySend(bindId);
             util::spawn("b2", [conn, bindId] {
                 // Holds the connection for the length of the write; if it is already gone, there
                 // is nobody to answer.
                 auto c = conn.lock();
                 if (!c) return;
                 try {
                     c->WriteMessage(net::ws::PingMessage, ctl::B2(bindId));
                 } catch (const std::exception&) {
                     // The tunnel's reader sees the failed connection.
                 }
             });
         }},
        {"b3",
         [queues](const ControlMessage& m) {
             util::InfoLog("connection is established with the session Id#" + m.Get("a3"));
             queues.sessionId->trySend(m.Get("a3"));
         }},
    };
}

void Client::xpipeTwoWay(const ClientTunnel& tunnel, const StreamPtr& local, const std::string&) {
    const WSocketPtr& conn = tunnel.conn;
    conn->SetCloseHandler([local](int, const std::string&) {
        util::ErrLog("websocket.Conn sent close signal.");
        closeQuietly(*local);
    });
    auto self = shared_from_this();
    // Must start before the waits below: b1 and b3 are handled while this task reads, so waiting
    // first would block for ever. Nothing joins the task, so it owns what it uses through its
    // captures.
    util::spawn("tunnelToLocal", [self, conn, local, q = tunnel.queues] { self->tunnelToLocal(conn, local, q); });
    // An empty result means the queues were closed. Without a bind id the session id is not
    // awaited, and the code goes straight to the closing.
    auto bindId = tunnel.queues.bindId->recv();
    auto sessionId = bindId ? tunnel.queues.sessionId->recv() : std::nullopt;
    if (sessionId) localToTunnel(conn, local, *bindId, *sessionId);
    util::DbgLog("clearing sockets..");
    closeQuietly(*local);
    // Ends the reading in tunnelToLocal when the local side finished first. In the other order,
    // that task closes the local stream, which stops localToTunnel.
    conn->Close();
    util::DbgLog("exiting two-way piping.");
}

void Client::tunnelToLocal(const WSocketPtr& conn, const StreamPtr& local, const TunnelQueues& queues) {
    const long thread = util::GetGRId();
    util::DbgLog("entering thread#", thread);
    auto& usage = _conf->Report->LastUsage;
    try {
        std::string buf;
        for (;;) {
            size_t n = 0;
            try {
                n = ReadMessageInto(*conn, buf);
            } catch (const std::exception& e) {
                if (std::string(e.what()).find("EOF") != std::string::npos) util::DbgLog("EOF occurred in client reading.");
                else util::DbgLog("exception occurred in client reading. err:", e);
                break;
            }
            // Counts the actual message size, before the write, so bytes the local side fails to
            // take are counted too.
            usage += static_cast<int64_t>(n);
            try {
                local->Write(buf.data(), n);
            } catch (const std::exception& e) {
                util::ErrLog("exception occurred in server writing. err:", e);
                break;
            }
        }
        util::InfoLog("agent exiting TCP_REQUEST.");
    } catch (...) {
        // Reached by what the inner handlers let through, such as a throw not derived from
        // std::exception; the closing steps below still have to follow.
        util::PanicRecovery(std::current_exception(), "tunnelToLocal");
    }
    // Nothing more can come through the tunnel: a pipe still waiting for
    // b1 or b3 stops, and the application sees its connection end.
    queues.Close();
    closeQuietly(*local);
    util::DbgLog("exiting thread#", thread);
}

void Client::localToTunnel(const WSocketPtr& conn, const StreamPtr& local, const std::string& bindId,
                           const std::string& sessionId) {
    auto& usage = _conf->Report->LastUsage;
    char buf[kLocalRead];
    try {
        for (;;) {
            size_t n = 0;
            try {
                n = local->Read(buf, sizeof buf);
            } catch (const std::exception& e) {
                util::DbgLog("exception occurred in server reading. err:", e, " (session#", sessionId, " bind#", bindId,
                             ")");
                break;
            }
            // Zero bytes mark the end of the application's stream. Leaving the loop returns to
            // xpipeTwoWay, which closes both directions.
            if (n == 0) {
                util::DbgLog("EOF occurred in server reading. (session#", sessionId, "bind#", bindId, ")");
                break;
            }
            // A 5-byte read adds 128, and three reads totalling 300 bytes add 384, whereas
            // tunnelToLocal adds true sizes to the same counter.
            usage += static_cast<int64_t>(kLocalRead);  // the read size, as the usage rule counts it
            try {
                // Sends just the n bytes of this read, as the rest of buf may hold older data.
                conn->WriteMessage(net::ws::BinaryMessage, std::string_view(buf, n));
            } catch (const std::exception& e) {
                util::DbgLog("exception occurred in client writing. err:", e, " (session#", sessionId, " bind#", bindId,
                             ")");
                break;
            }
        }
        util::InfoLog("agent exiting TCP_REQUEST.");
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "localToTunnel");
    }
}

}  // namespace tq::core
