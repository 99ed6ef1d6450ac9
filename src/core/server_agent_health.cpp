// The server agent's "/health" and "/metrics" handlers, on the HTTP
// connection's thread, and the gauges it registers at Hire.
#include "core/health_access.h"
#include "core/health_copies.h"
#include "core/metrics_handler.h"
#include "core/server.h"
#include "util/panic.h"

namespace tq::core {

void Server::HealthHandler(net::ResponseWriter& w, net::Request& r) {
    try {
        // On false the handler adds nothing to the response and takes no copies.
        if (!core::HealthAccessGranted(core::HealthRole::Server, w, r, *_conf)) return;
        // The pool and the super connections are read one after the other, so the two lists can
        // show slightly different moments.
        auto pool = ServerPoolList(_poolLocker);
        auto supers = ServerSConnLists(_super_list);
        _api(w, r, *_conf->Report, pool, supers, _conf->Version, _conf->Id, _conf->GatewayHost.String());
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "HealthHandler");
    }
}

void Server::MetricsHandler(net::ResponseWriter& w, net::Request& r) {
    ServeMetrics(HealthRole::Server, w, r, *_conf);
}

void Server::registerGauges() {
    // shared_from_this needs a Server already owned by a shared_ptr, so this can't run from the
    // constructor.
    RoleGauge(shared_from_this(), "tq_sessions", "Sessions: data connections with their resource.",
              [](Server& s) { return s._session.Len(); });
    RoleGauge(shared_from_this(), "tq_super_connections", "Super connections to gateway instances.",
              [](Server& s) { return s._super_list.Len(); });
    // sessionSetup files the session before it deletes the pool entry, so a data connection can
    // briefly count both here and in tq_sessions.
    RoleGauge(shared_from_this(), "tq_pooled_data_connections", "Data connections waiting for their b5.",
              [](Server& s) { return s._poolLocker.Len(); });
}

}  // namespace tq::core
