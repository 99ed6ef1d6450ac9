// The "/agent" handler, on the HTTP connection's thread: the admission
// checks, the upgrade, and the connection's kind. Starts, per super
// connection, its reading task and keepalive (tasks and timers of the
// role's group); data connections are only paired here and get their
// reader with the pipe. Connections nothing will read get a linger timer.
#include <stdexcept>

#include <fmt/format.h>

#include "core/gateways/admission_checks.h"
#include "core/gateways/conn_counter.h"
#include "core/gateways/control_send.h"
#include "core/gw_client/gw_client.h"
#include "core/tunnel/keepalive.h"
#include "util/log.h"
#include "util/rand.h"

namespace tq::core {

namespace {

constexpr int kIdLength = 10;

}  // namespace

// A data connection takes its session slot here, in one step with the
// check; every other kind only needs a slot to be free.
std::shared_ptr<conf::Config> GWClient::admissionChecks(const net::Request& r, SessionSlots::Reservation& slot) {
    auto rconf = RequestSettings(*_conf, r);
    CheckToken(*_conf, rconf);
    const bool data = rconf->ClientType == "server";
    // A data connection refused for the limit leaves its local connection
    // without a tunnel for good.
    slot = frame_.Slot(_session, data, [&] {
        if (data && !rconf->BindId.empty()) endPending(rconf->BindId, "finds no session slot free.");
    });
    if (rconf->ClientType == "admin" && _adm_conn.Has(SuperKeyOf(*rconf).MapKey()))
        Refuse("duplicate_super", fmt::format("connection reject for agent# {} due to a duplicate super channel.", rconf->Id));
    return rconf;
}

void GWClient::TQRequest(net::ResponseWriter& w, net::Request& r) {
    frame_.Admit(w, *_conf, [&](WSocketPtr& upgraded) {
        SessionSlots::Reservation slot;  // given back once the map counts the session, or on the way out
        auto rconf = admissionChecks(r, slot);
        serveUpgraded(UpgradeAgent(w, r, rconf, "compression level#", upgraded), slot);
    });
}

void GWClient::serveUpgraded(const AgentPtr& agent, SessionSlots::Reservation& slot) {
    const std::string& type = agent->Options->ClientType;
    if (type == "admin") admitAdmin(agent);
    else if (type == "server") admitServer(agent, slot);
    else frame_.Linger(agent->Conn);  // client agents are not served here
}

void GWClient::admitAdmin(const AgentPtr& agent) {
    std::weak_ptr<GWClient> weak = weak_from_this();
    AdmitSuper(agent, {shared_from_this(), &_adm_conn}, *tasks_, keepAlivePeriod_,
               [weak, limit = std::make_shared<MalformedLogLimit>()](const std::string& payload) {
                   if (auto self = weak.lock()) self->adminPingHandler(payload, limit.get());
               },
               [agent] { util::InfoLog("admin channel for server agent#", agent->Options->Id, " has been deleted."); });
}

void GWClient::admitServer(const AgentPtr& agent, SessionSlots::Reservation& slot) {
    CountConnection();
    const conf::Config& o = *agent->Options;
    util::InfoLog("received server# " + o.Id + " reply.");
    try {
        if (o.BindId.empty()) throw std::runtime_error("server tried connecting without a bindId.");
        auto super = _adm_conn.Get(SuperKeyOf(o).MapKey());
        if (!super) throw std::runtime_error("super connection does not exist. server#" + o.Id);
        if (!pairSession(agent, *super, slot)) {
            SendControl((*super)->Conn, ctl::B6(o.BindId, GatewayKey(_conf->GatewayID, _conf->ReferenceID)));
            frame_.Linger(agent->Conn);
        }
    } catch (...) {
        frame_.Linger(agent->Conn);
        throw;
    }
}

// Pairs the data connection with the local connection waiting under its
// bind id and tells the server agent; false when none is waiting (gone, or
// paired already) or the role is stopping.
bool GWClient::pairSession(const AgentPtr& server, const AgentPtr& super, SessionSlots::Reservation& slot) {
    const std::string& bindId = server->Options->BindId;
    auto local = _client_pool.Get(bindId);
    if (!local) return false;
    // Registered before b5 goes out, so the b7 that answers it finds it.
    std::optional<std::string> filed;
    slot.Fill([&] {
        filed = _session.InsertFresh([] { return util::RandStringRunes(kIdLength); },
                                     GWClientSession{server, *local, std::chrono::system_clock::now()});
    });
    if (!filed) return false;
    const std::string& sessionId = *filed;
    if (!pending_.Pair(bindId, sessionId)) {
        _session.Delete(sessionId);
        return false;
    }
    (*local)->BindId.Set(bindId);
    (*local)->SessionId.Set(sessionId);
    const std::string b5 =
        ctl::B5({sessionId, (*local)->Id, bindId, _conf->GatewayID, (*local)->Options->ResourceAddress});
    if (!ControlFits("b5", b5, bindId)) {
        // The server agent would never hear of the session: end it now.
        endPending(bindId, "cannot be announced to its server.");
        return true;
    }
    SendControl(super->Conn, b5);
    util::InfoLog("notify server# " + server->Options->Id + " via super conn.");
    return true;
}

}  // namespace tq::core
