// The request for a data connection, on the local connection's task, and
// the wait that follows it (PendingLocals): its timer entry runs as a task
// of the role's group and cuts the wait that no b7 took.
#include <stdexcept>

#include "core/gateways/control_send.h"
#include "core/gw_client/gw_client.h"
#include "net/ws/frame.h"
#include "util/log.h"
#include "util/rand.h"

namespace tq::core {

namespace {

constexpr int kIdLength = 10;

}  // namespace

std::optional<SuperKey> GWClient::getTheLowestRatingServer(const std::string& serverId, const std::string& groupId) {
    return LeastUsedSuper(_adm_conn, serverId, groupId);
}

void GWClient::ServerReq(const FuseAgentPtr& local) {
    std::string bindId = util::RandStringRunes(kIdLength);
    const conf::Config& c = *_conf;
    auto key = getTheLowestRatingServer(c.TargetServerId, c.GroupID);
    auto super = key ? _adm_conn.Get(key->MapKey()) : std::nullopt;
    if (!super) {
        _conf->Metrics->NoteFailure("no super connection of the server agent " + c.TargetServerId + " in group " +
                                    c.GroupID + " is held");
        local->Conn->Close();
        throw std::runtime_error("super connection not found for the bindId:" + bindId + ", serverId:" +
                                 c.TargetServerId + ". connection aborted.");
    }
    (*super)->UsageRate.fetch_add(1);
    const auto filed = _client_pool.InsertFresh([] { return util::RandStringRunes(kIdLength); }, local);
    if (!filed) return local->Conn->Close();  // the role is stopping
    bindId = *filed;
    std::weak_ptr<GWClient> weak = weak_from_this();
    pending_.Wait(*tasks_, bindId, local, [weak, bindId] {
        if (auto self = weak.lock())
            self->endPending(bindId, "waited longer than expected for its server, is now being closed.");
    });
    const std::string gwKey = GatewayKey(c.GatewayID, c.ReferenceID);
    const std::string b4 = ctl::B4(bindId, c.Id, gwKey);
    if (!ControlFits("b4", b4, bindId)) return endPending(bindId, "cannot be announced.");
    try {
        (*super)->Conn->WriteMessage(net::ws::PingMessage, b4);
    } catch (...) {
        // No server agent will ever be asked for it.
        endPending(bindId, "could not be announced.");
        throw;
    }
    _conf->Metrics->NoteSuccess();
    util::InfoLog("client acknowledged the connection. requesting server connection with bindId: " + bindId +
                  ", clientId: " + c.Id + ", gatewayKey: " + gwKey);
}

// The local connection will not be piped: it is cut, with its session.
void GWClient::endPending(const std::string& bindId, const char* why) {
    if (auto sessionId = pending_.Cut(bindId, why)) DeleteSession(*sessionId, bindId);
}

}  // namespace tq::core
