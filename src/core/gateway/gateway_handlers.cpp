// The control-message handlers of super and client connections, run on the
// reading task of their connection (starting no task), and the least-used
// super connection search they rely on.
#include <stdexcept>

#include "core/gateway/gateway.h"
#include "core/gateways/control_send.h"
#include "core/gateways/keys.h"
#include "core/tunnel/control_message.h"
#include "util/log.h"
#include "util/panic.h"

namespace tq::core {

namespace {

// The handler's own refusal, which ends the client's reader.
class ClientAbort : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace

// Answers b7 from a super connection by sending b3 to the waiting client. When the client has left
// the pool meanwhile, nobody can take the session, so its server connection is closed and the
// session is torn down.
void Gateway::adminPingHandler(const std::string& payload, MalformedLogLimit* limit) {
    auto self = shared_from_this();
    DispatchControl(payload, {{"b7", [self](const ControlMessage& m) {
        const std::string bindId = m.Get("a2");
        const std::string sessionId = m.Get("a3");
        if (auto client = self->_client_pool.Get(bindId)) {
            SendControl((*client)->Conn, ctl::B3(sessionId, bindId));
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
        // The close above also ends that connection's reader, which calls DeleteSession itself;
        // whichever call comes second finds the session already taken.
        self->DeleteSession(sessionId, bindId);
    }}}, "adminPingHandler", limit);
}

net::ws::PingHandler Gateway::clientPingHandler() {
    // The handler is stored in the client's connection, which the gateway's own pool holds; a
    // strong pointer here would form a cycle.
    std::weak_ptr<Gateway> weak = weak_from_this();
    // The limit is made once per call of this function, so it lasts across the messages of one
    // connection and is shared by copies of the handler.
    return [weak, limit = std::make_shared<MalformedLogLimit>()](const std::string& payload) {
        if (auto self = weak.lock()) self->onClientMessage(payload, *limit);
    };
}

// Every message, whatever its code, first needs its bind id in the pool and
// a super connection for the client's target.
void Gateway::onClientMessage(const std::string& payload, MalformedLogLimit& limit) {
    auto msg = ParsePing(payload, &limit);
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
        auto key = getTheLowestRatingServer(co.TargetServerId, co.GroupID);
        // The super connection may have gone since the search returned its key, so a failed lookup
        // is treated like no match.
        auto super = key ? _adm_conn.Get(key->MapKey()) : std::nullopt;
        if (!super) {
            std::string text = "super connection not found with the bindId:" + bindId + ", serverId:" +
                               co.TargetServerId + ". connection aborted.";
            (*client)->Conn->Close();
            _client_pool.Delete(bindId);
            util::ErrLog(text);
            throw ClientAbort(text);
        }
        (*super)->UsageRate.fetch_add(1);
        // The use counted above applies to whatever code came; only b2 goes on to ask the server
        // agent for a data connection.
        if (msg->Code() != "b2") return;
        const std::string gwKey = GatewayKey(_conf->GatewayID, _conf->ReferenceID);
        const std::string b4 = ctl::B4(bindId, co.Id, gwKey);
        if (!ControlFits("b4", b4, bindId)) {
            // No server agent would ever be asked for this client.
            DeleteClientInPool(bindId);
            return;
        }
        // After a failed send the client stays in the pool; its pending timer removes it if no
        // session forms.
        if (!SendControl((*super)->Conn, b4)) return;
        util::InfoLog("client acknowledged the connection. requesting server callback with bindId: " + bindId +
                      ", clientId: " + co.Id + ", gatewayKey: " + gwKey);
    } catch (const ClientAbort&) {
        // Must come before the general handler, which would swallow the refusal and keep it from
        // the client's reader.
        throw;
    } catch (...) {
        // Any other failure stops here and does not reach the reading task, so it costs this
        // message and not the connection.
        util::PanicRecovery(std::current_exception(), "clientPingHandler");
    }
}

std::optional<SuperKey> Gateway::getTheLowestRatingServer(const std::string& serverId, const std::string& groupId) {
    return LeastUsedSuper(_adm_conn, serverId, groupId);
}

}  // namespace tq::core
