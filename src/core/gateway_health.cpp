// The "/health" handler, on the HTTP connection's thread: copies of the maps
// handed to the health function.
#include "core/health_access.h"
#include "core/metrics_handler.h"
#include "core/conn_counter.h"
#include "core/gateway.h"
#include "core/health_copies.h"
#include "util/panic.h"

namespace tq::core {

void Gateway::HealthHandler(net::ResponseWriter& w, net::Request& r) {
    try {
        // Access is decided before any map is read, so a refused request costs no copying.
        if (!core::HealthAccessGranted(core::HealthRole::Gateway, w, r, *_conf)) return;
        // The three lists are taken one after another, so a connection that moves meanwhile can
        // show in two of them or in none.
        auto sessions = GatewaySessionDetails(_session);
        auto supers = SuperConnsList(_adm_conn);
        auto pool = GatewayClientPool(_client_pool);
        _api(w, r, *_conf->Report, sessions, supers, pool, _conf->Version, _conf->GatewayID, _conf->ReferenceID,
             ConnectionsSinceLaunch());
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "HealthHandler");
    }
}

void Gateway::MetricsHandler(net::ResponseWriter& w, net::Request& r) {
    ServeMetrics(HealthRole::Gateway, w, r, *_conf);
}

// shared_from_this needs an owning shared_ptr, so this is called from Hire and cannot move into
// the constructor. The callbacks ask for Len() when they run, which makes each gauge show the
// current size.
void Gateway::registerGauges() {
    RoleGauge(shared_from_this(), "tq_sessions", "Sessions: client and server connections paired.",
              [](Gateway& g) { return g._session.Len(); });
    RoleGauge(shared_from_this(), "tq_super_connections", "Super connections of server agents.",
              [](Gateway& g) { return g._adm_conn.Len(); });
    RoleGauge(shared_from_this(), "tq_pooled_clients", "Client connections waiting for their server.",
              [](Gateway& g) { return g._client_pool.Len(); });
}

}  // namespace tq::core
