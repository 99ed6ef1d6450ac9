// The gateway's own part of "/health" and "/metrics" (health_endpoint.h):
// copies of its three maps for the health function, and its figures.
#include "core/gateway/gateway.h"
#include "core/gateways/health_answer.h"
#include "core/run/health_copies.h"
#include "core/run/health_endpoint.h"
#include "core/run/role_gauges.h"

namespace tq::core {

void Gateway::MetricsHandler(net::ResponseWriter& w, net::Request& r) {
    ServeMetrics(HealthRole::Gateway, w, r, *_conf);
}

void Gateway::HealthHandler(net::ResponseWriter& w, net::Request& r) {
    ServeHealth(HealthRole::Gateway, w, r, *_conf, [&] {
        AnswerGatewayHealth(_api, w, r, *_conf, GatewaySessionDetails(_session), SuperConnsList(_adm_conn),
                            GatewayClientPool(_client_pool));
    });
}

void Gateway::registerGauges() {
    RoleGauges(shared_from_this(), HealthRole::Gateway, +[](Gateway& g) {
        return std::array{g._session.Len(), g._adm_conn.Len(), g._client_pool.Len()};
    });
}

}  // namespace tq::core
