// Tasks: the health listener of an agent, serving until Fire stops it.
#include "core/agents/health_listener.h"

#include "net/serve_mux.h"
#include "net/tls.h"
#include "util/build_settings.h"
#include "util/log.h"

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

}  // namespace tq::core
