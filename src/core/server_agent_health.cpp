// Tasks: the health listener (ServeAgentHealth), and the server agent's
// "/health" handler on the HTTP connection's thread.
#include "core/server_agent_health.h"

#include "core/health_access.h"
#include "core/health_copies.h"
#include "core/server.h"
#include "net/http_server.h"
#include "net/serve_mux.h"
#include "net/tls.h"
#include "util/log.h"
#include "util/panic.h"
#include "util/spawn.h"

namespace tq::core {

void ServeAgentHealth(const conf::Config& c, net::Handler handler) {
    net::defaultServeMux().handle("/health", std::move(handler));
    util::spawn("healthListener", [port = c.HealthPort, crt = c.TLSCrtDir, key = c.TLSKeyDir] {
        util::InfoLog("health api will be available on the local port#" + port);
        net::HttpServerOptions options;
        if (!key.empty() && !crt.empty()) options.tls = net::TlsContext::serverFromFiles(crt, key);
        net::listenAndServe(":" + port, nullptr, options);
    });
}

void Server::HealthHandler(net::ResponseWriter& w, net::Request& r) {
    try {
        if (!core::HealthAccessGranted(core::HealthRole::Server, w, r, *_conf)) return;
        auto pool = ServerPoolList(_poolLocker);
        auto supers = ServerSConnLists(_super_list);
        _api(w, r, *_conf->Report, pool, supers, _conf->Version, _conf->Id, _conf->GatewayHost.String());
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "HealthHandler");
    }
}

}  // namespace tq::core
