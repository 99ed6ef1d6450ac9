// The request for a data connection, on the local connection's task, and
// the bounded wait that follows it: one timer entry per local connection,
// run as a task of the role's group. The wait and the b7 that ends it meet
// at the connection's entry in `pending_`: whoever takes it first decides.
#include <stdexcept>

#include "core/control_send.h"
#include "core/gw_client.h"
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
    pending_.Set(bindId, Pending{util::After(*tasks_, localPendingTimeout_, "localPending",
                                             [weak, bindId] {
                                                 if (auto self = weak.lock())
                                                     self->endPending(bindId, "waited longer than expected for its "
                                                                              "server, is now being closed.");
                                             }),
                                 ""});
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

// Takes the wait of `bindId` when it is still running (and, with a session
// id, paired with that session): the caller decides its end.
std::optional<GWClient::Pending> GWClient::takePending(const std::string& bindId, const std::string& sessionId) {
    std::optional<Pending> taken;
    pending_.Modify(bindId, [&](std::optional<Pending>& v) {
        if (!v || (!sessionId.empty() && v->sessionId != sessionId)) return;
        taken = std::move(v);
        v.reset();
    });
    if (taken) taken->timer.Cancel();
    return taken;
}

// The local connection will not be piped: it is cut, so the application
// learns that no tunnel carried it.
void GWClient::endPending(const std::string& bindId, const char* why) {
    auto pending = takePending(bindId, "");
    if (!pending) return;
    util::ErrLog("local connection (bind# " + bindId + ") " + why);
    if (auto local = _client_pool.Get(bindId)) (*local)->Conn->Reset();
    DeleteSession(pending->sessionId, bindId);
}

}  // namespace tq::core
