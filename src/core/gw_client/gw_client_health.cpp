// The gw:client's own part of "/health" and "/metrics" (health_endpoint.h):
// copies of its three maps, the local side named by its own settings, for
// the health function, and its figures.
#include "core/gateways/health_answer.h"
#include "core/gw_client/gw_client.h"
#include "core/run/health_copies.h"
#include "core/run/health_endpoint.h"
#include "core/run/role_gauges.h"

namespace tq::core {

void GWClient::MetricsHandler(net::ResponseWriter& w, net::Request& r) {
    ServeMetrics(HealthRole::GWClient, w, r, *_conf);
}

void GWClient::HealthHandler(net::ResponseWriter& w, net::Request& r) {
    ServeHealth(HealthRole::GWClient, w, r, *_conf, [&] {
        const conf::Config& own = *_conf;
        AnswerGatewayHealth(_api, w, r, own, GWClientSessionDetails(_session, own), SuperConnsList(_adm_conn),
                            GWClientClientPool(_client_pool, own));
    });
}

void GWClient::registerGauges() {
    RoleGauges(shared_from_this(), HealthRole::GWClient, +[](GWClient& g) {
        return std::array{g._session.Len(), g._adm_conn.Len(), g._client_pool.Len()};
    });
}

}  // namespace tq::core
