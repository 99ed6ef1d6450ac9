// The "/agent" handler, on the HTTP connection's thread: the admission
// steps, the upgrade, and the start of a client connection's pipe (its
// reader task and keepalive, tasks and timers of the record's group).
#include <stdexcept>

#include "core/gateways/admission_checks.h"
#include "core/gateways/conn_counter.h"
#include "core/gateways/control_send.h"
#include "core/gw_server/gw_server.h"
#include "core/tunnel/keepalive.h"
#include "util/log.h"
#include "util/rand.h"

namespace tq::core {

namespace {

constexpr int kIdLength = 10;

bool knownOperation(const std::string& op) { return op == OP_TCP || op == OP_UPLOAD || op == OP_DOWNLOAD; }

}  // namespace

void GWServer::TQRequest(net::ResponseWriter& w, net::Request& r) {
    frame_.Admit(w, *_conf, [&](WSocketPtr& upgraded) {
        auto rconf = RequestSettings(*_conf, r);
        CheckToken(*_conf, rconf);
        const bool client = rconf->ClientType == "client";
        if (client) CheckClientGroup(*_conf, rconf);
        // A client that may have a session takes its slot now, so a burst of
        // admissions cannot pass the limit together.
        auto slot = frame_.Slot(_session, client && knownOperation(rconf->OperationType));
        auto agent = UpgradeAgent(w, r, rconf, "compression level#", upgraded);
        // Other kinds are upgraded and told nothing.
        if (client) admitClient(agent, std::move(slot));
        else frame_.Linger(upgraded);
    });
}

void GWServer::admitClient(const AgentPtr& agent, SessionSlots::Reservation slot) {
    CountConnection();
    const std::string op = agent->Options->OperationType;
    // Filed nowhere once the gw:server is stopping.
    const auto filed = _client_pool.InsertFresh([] { return util::RandStringRunes(kIdLength); }, agent);
    if (!filed) return agent->Conn->Close();
    const std::string& bindId = *filed;
    auto t = std::make_shared<GWServerTunnel>(agent, bindId, op);
    t->HoldSlot(std::move(slot));
    if (!tunnels_.Insert(bindId, t)) {
        _client_pool.Delete(bindId);
        return agent->Conn->Close();
    }
    std::weak_ptr<GWServer> weak = weak_from_this();
    agent->Conn->SetPingHandler([weak, wt = std::weak_ptr<GWServerTunnel>(t)](const std::string& payload) {
        auto self = weak.lock();
        auto tunnel = wt.lock();
        if (self && tunnel) self->clientPingHandler(tunnel, payload);
    });
    xpipeTwoWay(t);
    const bool transfer = op == OP_UPLOAD || op == OP_DOWNLOAD;
    SendControl(agent->Conn, transfer ? ctl::C2(bindId) : ctl::B1(bindId));
}

}  // namespace tq::core
