// The three kinds of admitted connection, on the HTTP connection's thread.
// Starts, per super connection, the super reader task and its keepalive;
// per client, its reader (ClientPiping); per paired data connection, its
// reader (ServerPiping). Connections nothing will read get a linger timer.
// All are tasks and timers of the gateway's group.
#include <chrono>
#include <stdexcept>

#include "core/gateway/gateway.h"
#include "core/gateway/gateway_hand_over.h"
#include "core/gateways/conn_counter.h"
#include "core/gateways/control_send.h"
#include "core/gateways/super_conns.h"
#include "core/tunnel/control_message.h"
#include "core/tunnel/keepalive.h"
#include "util/log.h"
#include "util/rand.h"
#include "util/timers.h"

namespace tq::core {

namespace {

constexpr int kIdLength = 10;

}  // namespace

void Gateway::serveUpgraded(const AgentPtr& agent, SessionSlots::Reservation slot) {
    const std::string& type = agent->Options->ClientType;
    if (type == "admin") admitAdmin(agent);
    else if (type == "client") admitClient(agent);
    else if (type == "server") admitServer(agent, std::move(slot));
    else frame_.Linger(agent->Conn);
}

void Gateway::admitAdmin(const AgentPtr& agent) {
    std::weak_ptr<Gateway> weak = weak_from_this();
    AdmitSuper(agent, {shared_from_this(), &_adm_conn}, *tasks_, keepAlivePeriod_,
               [weak, limit = std::make_shared<MalformedLogLimit>()](const std::string& payload) {
                   if (auto self = weak.lock()) self->adminPingHandler(payload, limit.get());
               },
               [agent] {
                   util::InfoLog("support connection for Server Agent Id#" + agent->Options->Id + " has been deleted.");
               });
}

void Gateway::admitClient(const AgentPtr& agent) {
    CountConnection();
    agent->Conn->SetPingHandler(clientPingHandler());
    // The hand-over is in place before the client can be found in the pool.
    auto bindId = _client_pool.InsertFresh(
        [&] {
            std::string id = util::RandStringRunes(kIdLength);
            agent->HandOver = std::make_shared<SessionHandOver>(id, pendingUnpairedOnly_);
            return id;
        },
        agent);
    if (!bindId) return agent->Conn->Close();  // the gateway is stopping
    ClientPiping(agent, *bindId);
    SendControl(agent->Conn, ctl::B1(*bindId));
}

// The slot becomes the session, or is given back on the way out.
void Gateway::admitServer(const AgentPtr& agent, SessionSlots::Reservation slot) {
    CountConnection();
    const conf::Config& o = *agent->Options;
    util::InfoLog("received server# " + o.Id + " request");
    if (o.BindId.empty()) throw std::runtime_error("server tried connecting without a bindId.");
    auto super = _adm_conn.Get(SuperKeyOf(o).MapKey());
    if (!super) throw std::runtime_error("super connection does not exist. server#" + o.Id);
    auto client = _client_pool.Get(o.BindId);
    // A client that is gone (or was paired already) takes no second session.
    if (!client || !pairSession(agent, *client, *super, slot)) {
        SendControl((*super)->Conn, ctl::B6(o.BindId, GatewayKey(_conf->GatewayID, _conf->ReferenceID)));
        frame_.Linger(agent->Conn);
    }
}

// Pairs the data connection with the pending client and tells the server
// agent; false when the client takes no session (or the gateway is stopping).
bool Gateway::pairSession(const AgentPtr& server, const AgentPtr& client, const AgentPtr& super,
                          SessionSlots::Reservation& slot) {
    const conf::Config& o = *server->Options;
    const conf::Config& co = *client->Options;
    const std::string& bindId = o.BindId;
    const auto filed = registerSession(server, client, slot);
    if (!filed) return false;
    const std::string& sessionId = *filed;
    const std::string b5 = ctl::B5({sessionId, co.Id, bindId, _conf->GatewayID, co.ResourceAddress});
    if (!ControlFits("b5", b5, bindId)) {
        // The server agent would never hear of the session: end it now.
        DeleteSession(sessionId, bindId);
        return true;
    }
    // Before b5 goes out, so that every client message after its b3 (and
    // any it sent before) reaches the server side. It writes nothing: the
    // server agent reads its data connection only after b5.
    if (!client->HandOver->Pair(sessionId, server)) {
        _session.Delete(sessionId);
        return false;
    }
    util::InfoLog("piping server# " + o.Id + " request");
    ServerPiping(server, client, sessionId, bindId);
    SendControl(super->Conn, b5);
    util::InfoLog("ping server# " + o.Id + " via super conn.");
    return true;
}

// Registered before either pipe starts, so a pipe that ends at once still
// finds the session to delete; none once the gateway is stopping.
std::optional<std::string> Gateway::registerSession(const AgentPtr& server, const AgentPtr& client,
                                                    SessionSlots::Reservation& slot) {
    std::optional<std::string> id;
    slot.Fill([&] {
        id = _session.InsertFresh([] { return util::RandStringRunes(kIdLength); },
                                  GatewaySession{server, client, std::chrono::system_clock::now()});
    });
    return id;
}

}  // namespace tq::core
