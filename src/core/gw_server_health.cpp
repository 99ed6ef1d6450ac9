// The "/health" handler, on the HTTP connection's thread: copies of the maps
// handed to the health function.
#include "core/conn_counter.h"
#include "core/gw_server.h"
#include "core/health_access.h"
#include "core/health_copies.h"
#include "util/panic.h"

namespace tq::core {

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

}  // namespace tq::core
