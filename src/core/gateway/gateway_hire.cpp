// The gateway's start and stop through its frame: the listener serving
// "/agent", "/health" and "/metrics" until Fire, which closes the maps and
// what they hold and joins the frame's task group.
#include "core/gateway/gateway.h"
#include "core/gateways/listener.h"
#include "core/gateways/session_teardown.h"
#include "core/tunnel/keepalive.h"
#include "util/build_settings.h"

namespace tq::core {

Gateway::Gateway(std::shared_ptr<conf::Config> conf, HealthCheckGwyType api)
    : _conf(std::move(conf)), _api(std::move(api)), pendingUnpairedOnly_(util::PendingTimerUnpairedOnly()) {}

void Gateway::Hire() {
    frame_.Hire(*_conf, KindRoutes(weak_from_this()),
                {ServesTls(*_conf) ? _conf->LocalPort : _conf->FuseModePort, "agent config was unsuccessful.",
                 "gateway is listening on the port#", "", [this] { registerGauges(); }, nullptr});
}

void Gateway::closeEverything() {
    auto close = [](const AgentPtr& agent) {
        if (agent && agent->Conn) agent->Conn->Close();
    };
    for (const auto& [id, session] : _session.Close()) CloseEnds(session);
    for (const auto& [key, agent] : _adm_conn.Close()) close(agent);
    for (const auto& [bindId, agent] : _client_pool.Close()) close(agent);
}

void Gateway::Fire(const FireDeadline& deadline) {
    // Their readers end and tear the sessions down as for any lost peer.
    frame_.Stop(deadline, [this] { closeEverything(); });
    _session.Clear();
    _adm_conn.Clear();
    _client_pool.Clear();
}

}  // namespace tq::core
