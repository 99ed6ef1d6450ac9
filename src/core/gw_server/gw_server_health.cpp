// The gw:server's own part of "/health" and "/metrics" (health_endpoint.h):
// copies of its sessions and of the clients without one for the health
// function, and its figures.
#include "core/gateways/health_answer.h"
#include "core/gw_server/gw_server.h"
#include "core/run/health_copies.h"
#include "core/run/health_endpoint.h"
#include "core/run/role_gauges.h"

namespace tq::core {

void GWServer::MetricsHandler(net::ResponseWriter& w, net::Request& r) {
    ServeMetrics(HealthRole::GWServer, w, r, *_conf);
}

void GWServer::HealthHandler(net::ResponseWriter& w, net::Request& r) {
    ServeHealth(HealthRole::GWServer, w, r, *_conf, [&] {
        AnswerGatewayHealth(_api, w, r, *_conf, GWServerSessionDetails(_session), GWServerClientPool(_client_pool));
    });
}

void GWServer::registerGauges() {
    RoleGauges(shared_from_this(), HealthRole::GWServer,
               +[](GWServer& g) { return std::array{g._session.Len(), g._client_pool.Len()}; });
}

}  // namespace tq::core
