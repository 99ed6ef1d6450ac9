// The control-message handlers of super and client connections, run on the
// reading task of their connection, and the least-used super connection
// search they rely on.
#include <stdexcept>

#include "core/control_message.h"
#include "core/gateway.h"
#include "core/keys.h"
#include "net/ws/frame.h"
#include "util/log.h"
#include "util/panic.h"
#include "util/spawn.h"

namespace tq::core {

namespace {

// The search for the least-used super connection starts from this value and compares with a strict
// less-than, so an agent whose rate has reached it is not chosen.
constexpr int64_t kRatingBound = 999999999;

// The handler's own refusal, which ends the client's reader.
class ClientAbort : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace

// A std::exception from the write is logged and turned into false. The b7 handler ignores that
// result, while onClientMessage uses it to stop before it logs a callback request.
bool Gateway::sendControl(const WSocketPtr& conn, const std::string& text) {
    try {
        conn->WriteMessage(net::ws::PingMessage, text);
        return true;
    } catch (const std::exception& e) {
        util::ErrLog(e);
        return false;
    }
}

void Gateway::adminPingHandler(const std::string& payload) {
    auto self = shared_from_this();
    DispatchControl(payload, {{"b7", [self](const ControlMessage& m) {
        const std::string bindId = m.Get("a2");
        const std::string sessionId = m.Get("a3");
        // A client still in the pool gets its confirmation and the session stays. Otherwise the
        // session has lost its client, and the code below takes it down from the server side.
        if (auto client = self->_client_pool.Get(bindId)) {
            sendControl((*client)->Conn, ctl::B3(sessionId, bindId));
            util::InfoLog("server acknowledged the connection. sent client confirmation with bindId: " + bindId +
                          ", sessionId: " + sessionId);
            return;
        }
        util::ErrLog("missing client agent connection in the client pool with bindId: " + bindId +
                     ", deleting the sesssion: " + sessionId);
        auto session = self->_session.Get(sessionId);
        if (!session) throw std::runtime_error("session# " + sessionId + " is missing in the pool");
        if (!session->server)
            throw std::runtime_error("server agent is not registered with the session# " + sessionId);
        session->server->Conn->Close();
        // Removal runs as a task of its own, and the captured self keeps the gateway alive until
        // DeleteSession has returned.
        util::spawn("DeleteSession", [self, sessionId, bindId] { self->DeleteSession(sessionId, bindId); });
    }}}, "adminPingHandler");
}

// The handler holds only a weak pointer, so a connection that keeps it does not keep the gateway
// alive. Once the gateway is gone, a ping does nothing.
net::ws::PingHandler Gateway::clientPingHandler() {
    std::weak_ptr<Gateway> weak = weak_from_this();
    return [weak](const std::string& payload) {
        if (auto self = weak.lock()) self->onClientMessage(payload);
    };
}

// Every message, whatever its code, first needs its bind id in the pool and
// a super connection for the client's target.
void Gateway::onClientMessage(const std::string& payload) {
    auto msg = ParsePing(payload);
    if (!msg) return;
    try {
        const std::string bindId = msg->Get("a2");
        auto client = _client_pool.Get(bindId);
        if (!client) {
            std::string text = "client not found in the pool with the bindId#" + bindId + ". connection aborted.";
            util::ErrLog(text);
            throw ClientAbort(text);
        }
        const conf::Config& co = *(*client)->Options;
        // The key found by the search can have left the pool by the time of this Get, so the
        // result is tested again before use.
        auto super = _adm_conn.Get(getTheLowestRatingServer(co.TargetServerId, co.GroupID));
        if (!super) {
            std::string text = "super connection not found with the bindId:" + bindId + ", serverId:" +
                               co.TargetServerId + ". connection aborted.";
            (*client)->Conn->Close();
            _client_pool.Delete(bindId);
            util::ErrLog(text);
            throw ClientAbort(text);
        }
        (*super)->UsageRate.fetch_add(1);
        // The usage rate has been raised by now, so it counts each client message that reaches a
        // super connection, not just b2. Only b2 goes on to request the server's callback.
        if (msg->Code() != "b2") return;
        const std::string gwKey = GatewayKey(_conf->GatewayID, _conf->ReferenceID);
        if (!sendControl((*super)->Conn, ctl::B4(bindId, co.Id, gwKey))) return;
        util::InfoLog("client acknowledged the connection. requesting server callback with bindId: " + bindId +
                      ", clientId: " + co.Id + ", gatewayKey: " + gwKey);
    } catch (const ClientAbort&) {
        // This clause must precede the catch-all: ClientAbort has to leave the ping handler to end
        // the reader, while other failures stop at PanicRecovery and the reader goes on.
        throw;
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "clientPingHandler");
    }
}

// Keys match when they contain both ids as substrings. With matching rates 4, 2, 2 the best goes
// from the bound to 4, then to 2; the second 2 is not lower, so the first one met wins. The result
// is empty when nothing matches.
std::string Gateway::getTheLowestRatingServer(const std::string& serverId, const std::string& groupId) {
    std::string best;
    int64_t bestRate = kRatingBound;
    for (const auto& [key, agent] : _adm_conn.Entries()) {
        if (key.find(serverId) == std::string::npos || key.find(groupId) == std::string::npos) continue;
        const int64_t rate = agent->UsageRate.load();
        if (rate < bestRate) {
            best = key;
            bestRate = rate;
        }
    }
    return best;
}

}  // namespace tq::core
