// The "/health" handler, on the HTTP connection's thread: copies of the maps
// handed to the health function.
#include "core/conn_counter.h"
#include "core/gw_server.h"
#include "core/health_access.h"
#include "core/metrics_handler.h"
#include "core/health_copies.h"
#include "util/panic.h"

namespace tq::core {

// Access is settled first: on a refusal the 401 has already been written, so the handler returns
// without touching the response. The two copies are taken one after the other, each under its own
// map's lock, so they need not show the same instant.
void GWServer::HealthHandler(net::ResponseWriter& w, net::Request& r) {
    try {
        if (!HealthAccessGranted(HealthRole::GWServer, w, r, *_conf)) return;
        auto sessions = GWServerSessionDetails(_session);
        auto pool = GWServerClientPool(_client_pool);
        _api(w, r, *_conf->Report, sessions, pool, _conf->Version, _conf->GatewayID, _conf->ReferenceID,
             ConnectionsSinceLaunch());
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "HealthHandler");
    }
}

void GWServer::MetricsHandler(net::ResponseWriter& w, net::Request& r) {
    ServeMetrics(HealthRole::GWServer, w, r, *_conf);
}

// Needs the record to be owned by a shared_ptr already, since shared_from_this throws otherwise.
// Each callback reads the live map's length when the gauge is evaluated.
void GWServer::registerGauges() {
    RoleGauge(shared_from_this(), "tq_sessions", "Sessions: client connections with their resource.",
              [](GWServer& g) { return g._session.Len(); });
    RoleGauge(shared_from_this(), "tq_pooled_clients", "Client connections without a resource yet.",
              [](GWServer& g) { return g._client_pool.Len(); });
}

}  // namespace tq::core
