// The server agent's own part of "/health" and "/metrics"
// (health_endpoint.h, served by agent_health_listener.h): copies of its pool
// and super connections for the health function, and its figures.
#include "core/run/health_copies.h"
#include "core/run/health_endpoint.h"
#include "core/run/role_gauges.h"
#include "core/server_agent/server_agent.h"

namespace tq::core {

void Server::MetricsHandler(net::ResponseWriter& w, net::Request& r) {
    ServeMetrics(HealthRole::Server, w, r, *_conf);
}

void Server::HealthHandler(net::ResponseWriter& w, net::Request& r) {
    ServeHealth(HealthRole::Server, w, r, *_conf, [&] {
        _api(w, r, *_conf->Report, ServerPoolList(_poolLocker), ServerSConnLists(_super_list), _conf->Version,
             _conf->Id, _conf->GatewayHost.String());
    });
}

void Server::registerGauges() {
    RoleGauges(shared_from_this(), HealthRole::Server, +[](Server& s) {
        return std::array{s._session.Len(), s._super_list.Len(), s._poolLocker.Len()};
    });
}

}  // namespace tq::core
