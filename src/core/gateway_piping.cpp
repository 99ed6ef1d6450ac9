// Tasks per client connection: the piping task (ClientPiping), the client
// reader, the pending timer and the keepalive. Per paired data connection:
// the piping task (ServerPiping), the server reader and the keepalive. The
// client's reader and piping task share a ClientRelay; the piping tasks of
// both sides meet at the client's SessionIdChan, filled when the data
// connection is admitted.
#include <functional>
#include <mutex>
#include <stdexcept>

#include "core/gateway.h"
#include "core/keepalive.h"
#include "core/relay_read.h"
#include "net/conn.h"
#include "net/ws/frame.h"
#include "util/log.h"
#include "util/panic.h"
#include "util/spawn.h"
#include "util/ticker.h"

namespace tq::core {

namespace {

// What a client's reader, its piping task and its close handler share. The
// session's server side is published here once paired; whichever of the
// reader's end and the pairing comes second deletes the session.
class ClientRelay {
public:
    std::string SessionId() {
        std::lock_guard lk(mu_);
        return sessionId_;
    }
    AgentPtr Server() {
        std::lock_guard lk(mu_);
        return server_;
    }
    // False when the reader has ended already.
    bool Pair(const std::string& sessionId, AgentPtr server) {
        std::lock_guard lk(mu_);
        if (readerEnded_) return false;
        sessionId_ = sessionId;
        server_ = std::move(server);
        return true;
    }
    // The session id known when the reader ended ("" when none).
    std::string EndReader() {
        std::lock_guard lk(mu_);
        readerEnded_ = true;
        return sessionId_;
    }

private:
    std::mutex mu_;
    std::string sessionId_;
    AgentPtr server_;
    bool readerEnded_ = false;
};


bool isEndOfStream(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const net::NetError& e) {
        return e.eof();
    } catch (...) {
        return false;
    }
}

// Starts a reader task whose end, however it comes, is signalled on the
// returned queue after `onEnd` ran.
std::shared_ptr<util::Chan<bool>> spawnReader(const char* name, std::function<void()> fn,
                                              std::function<void()> onEnd = [] {}) {
    auto done = std::make_shared<util::Chan<bool>>();
    util::spawn(name, [done, fn = std::move(fn), onEnd = std::move(onEnd)]() mutable {
        struct Signal {
            util::Chan<bool>& done;
            std::function<void()>& onEnd;
            ~Signal() {
                onEnd();
                done.trySend(true);
            }
        } signal{*done, onEnd};
        fn();
    });
    return done;
}

void spawnDeleteSession(const std::shared_ptr<Gateway>& gw, const std::string& sessionId, const std::string& bindId) {
    util::spawn("DeleteSession", [gw, sessionId, bindId] { gw->DeleteSession(sessionId, bindId); });
}

// Publishes the session's server side to the client's reader. Called by
// whichever of the reader and the piping task takes the session id first.
void pairSession(const std::shared_ptr<Gateway>& gw, ClientRelay& relay, const std::string& sessionId,
                 const std::string& bindId) {
    auto session = gw->_session.Get(sessionId);
    if (!session) throw std::runtime_error("session# " + sessionId + " not found while trying client piping.");
    if (!session->server) throw std::runtime_error("sagt server does not register with session# " + sessionId);
    if (!relay.Pair(sessionId, session->server)) spawnDeleteSession(gw, sessionId, bindId);
}

void clientReader(const std::shared_ptr<Gateway>& gw, const AgentPtr& client, const std::string& bindId,
                  ClientRelay& relay, util::Ticker& pending) {
    auto& usage = gw->_conf->Report->LastUsage;
    std::string buf;
    try {
        for (;;) {
            const size_t n = ReadMessageInto(*client->Conn, buf);
            usage += static_cast<int64_t>(n);
            AgentPtr server = relay.Server();
            if (!server) {
                if (auto sessionId = client->SessionIdChan->tryRecv()) pairSession(gw, relay, *sessionId, bindId);
                server = relay.Server();
            }
            if (!server) continue;  // nowhere to go before the session is paired
            pending.stop();
            try {
                server->Conn->WriteMessage(net::ws::BinaryMessage, std::string_view(buf.data(), n));
            } catch (const std::exception& e) {
                util::ErrLog(e);
            }
        }
    } catch (...) {
        const std::string err = util::FailureText(std::current_exception());
        const std::string sid = relay.SessionId();
        if (err.find("EOF") != std::string::npos)
            util::InfoLog("EOF occurred in client reading. (session#", sid, " bind#", bindId, ")");
        else
            util::ErrLog("exception occurred in client reading. err:", err, " (session#", sid, " bind#", bindId, ")");
    }
    util::DbgLog("Data transmitting done at total ", usage.load(), " bytes.");
    // Nothing is pending any more: the client is gone.
    pending.stop();
    spawnDeleteSession(gw, relay.EndReader(), bindId);
}

void serverReader(const std::shared_ptr<Gateway>& gw, const AgentPtr& server, const AgentPtr& client,
                  const std::string& sessionId, const std::string& bindId) {
    auto& usage = gw->_conf->Report->LastUsage;
    std::string buf;
    for (;;) {
        size_t n = 0;
        try {
            n = ReadMessageInto(*server->Conn, buf);
        } catch (...) {
            auto failure = std::current_exception();
            if (isEndOfStream(failure))
                util::InfoLog("EOF occurred in server reading. (session#", sessionId, "bind#", bindId, ")");
            else
                util::ErrLog("exception occurred in server reading. err:", util::FailureText(failure), " (session#",
                             sessionId, " bind#", bindId, ")");
            break;
        }
        usage += static_cast<int64_t>(n);
        try {
            client->Conn->WriteMessage(net::ws::BinaryMessage, std::string_view(buf.data(), n));
        } catch (const std::exception& e) {
            util::ErrLog("exception occurred in client writing. err:", e, " (session#", sessionId, " bind#", bindId,
                         ")");
            break;
        }
    }
    spawnDeleteSession(gw, sessionId, bindId);
}

}  // namespace

void Gateway::ClientPiping(const AgentPtr& client, const std::string& bindId) {
    auto self = shared_from_this();
    auto relay = std::make_shared<ClientRelay>();
    client->Conn->SetCloseHandler([relay, bindId](int, const std::string&) {
        util::InfoLog("client sent close signal. (session#", relay->SessionId(), " bind#", bindId, ")");
    });
    auto pending = std::make_shared<util::Ticker>(pendingClientTimeout);
    util::spawn("pendingTimer", [self, pending, bindId] {
        if (!pending->wait()) return;
        util::ErrLog("client (bind# " + bindId + ") pending longer than expected, is now being removed from the pool.");
        util::spawn("DeleteClientInPool", [self, bindId] { self->DeleteClientInPool(bindId); });
    });
    auto stop = KeepAlive(client);
    // Closing the channel ends the wait below when no session comes.
    auto done = spawnReader(
        "clientReader", [self, client, bindId, relay, pending] { clientReader(self, client, bindId, *relay, *pending); },
        [client] { client->SessionIdChan->close(); });
    try {
        if (auto sessionId = client->SessionIdChan->recv()) pairSession(self, *relay, *sessionId, bindId);
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "ClientPiping");
    }
    done->recv();
    stop->trySend(true);
}

void Gateway::ServerPiping(const AgentPtr& server, const AgentPtr& client, const std::string& sessionId,
                           const std::string& bindId) {
    auto self = shared_from_this();
    auto stop = KeepAlive(server);
    server->Conn->SetCloseHandler([](int, const std::string&) { util::ErrLog("websocket.Conn sent close signal."); });
    auto done = spawnReader("serverReader",
                            [self, server, client, sessionId, bindId] { serverReader(self, server, client, sessionId, bindId); });
    done->recv();
    stop->trySend(true);
}

}  // namespace tq::core
