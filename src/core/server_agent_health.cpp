// Tasks: the health listener (ServeAgentHealth), and the server agent's
// "/health" handler on the HTTP connection's thread.
#include "core/server_agent_health.h"

#include "core/health_access.h"
#include "core/metrics_handler.h"
#include "core/health_copies.h"
#include "core/server.h"
#include "net/http_server.h"
#include "net/serve_mux.h"
#include "net/tls.h"
#include "util/log.h"
#include "util/panic.h"
#include "util/build_settings.h"

namespace tq::core {

std::shared_ptr<net::HttpServer> ServeAgentHealth(const conf::Config& c, net::Handler health, net::Handler metrics,
                                                  util::TaskGroup& tasks) {
    auto routes = std::make_shared<net::ServeMux>();
    routes->handle("/health", std::move(health));
    routes->handle("/metrics", std::move(metrics));
    net::HttpServerOptions options;
    options.maxBodyBytes = 0;  // neither route takes a body
    if (!c.TLSKeyDir.empty() && !c.TLSCrtDir.empty())
        options.tls = net::TlsContext::serverFromFiles(c.TLSCrtDir, c.TLSKeyDir);
    // The route table lives as long as the server's handler.
    auto server = std::make_shared<net::HttpServer>(
        [routes](net::ResponseWriter& w, net::Request& r) { routes->serve(w, r); }, options);
    server->listen(util::BindAddress(), c.HealthPort);
    util::InfoLog("health api will be available on the local port#" + c.HealthPort);
    tasks.Start("healthListener", [server] { server->serve(); });
    return server;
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

void Server::MetricsHandler(net::ResponseWriter& w, net::Request& r) {
    ServeMetrics(HealthRole::Server, w, r, *_conf);
}

void Server::registerGauges() {
    RoleGauge(shared_from_this(), "tq_sessions", "Sessions: data connections with their resource.",
              [](Server& s) { return s._session.Len(); });
    RoleGauge(shared_from_this(), "tq_super_connections", "Super connections to gateway instances.",
              [](Server& s) { return s._super_list.Len(); });
    RoleGauge(shared_from_this(), "tq_pooled_data_connections", "Data connections waiting for their b5.",
              [](Server& s) { return s._poolLocker.Len(); });
}

}  // namespace tq::core
