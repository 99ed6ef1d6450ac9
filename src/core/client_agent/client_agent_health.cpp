// The client agent's own part of "/health" and "/metrics"
// (health_endpoint.h, served by agent_health_listener.h): usage, version
// and id for the health function, and its figure.
#include "core/client_agent/client_agent.h"
#include "core/run/health_endpoint.h"
#include "core/run/role_gauges.h"

namespace tq::core {

void Client::MetricsHandler(net::ResponseWriter& w, net::Request& r) {
    ServeMetrics(HealthRole::Client, w, r, *_conf);
}

void Client::HealthHandler(net::ResponseWriter& w, net::Request& r) {
    ServeHealth(HealthRole::Client, w, r, *_conf, [&] { _api(w, r, *_conf->Report, _conf->Version, _conf->Id); });
}

void Client::registerGauges() {
    RoleGauges(shared_from_this(), HealthRole::Client, +[](Client& c) { return std::array{c.OpenTunnels()}; });
}

}  // namespace tq::core
