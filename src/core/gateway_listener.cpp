/*
 * Builds and binds the HTTP or HTTPS server of a gateway, leaving the serving to the caller.
 */
#include "core/gateway_listener.h"

#include "net/tls.h"
#include "util/build_settings.h"

namespace tq::core {

std::shared_ptr<net::HttpServer> BindListener(const conf::Config& c, const std::string& port, net::Handler handler) {
    try {
        net::HttpServerOptions options;
        options.maxBodyBytes = 0;  // neither "/agent" nor "/health" takes a body
        if (ServesTls(c)) options.tls = net::TlsContext::serverFromFiles(c.TLSCrtDir, c.TLSKeyDir);
        auto server = std::make_shared<net::HttpServer>(std::move(handler), options);
        server->listen(util::BindAddress(), port);
        return server;
    } catch (const std::exception& e) {
        // Certificate and bind errors end up as one type with their text kept, which lets Hire
        // rethrow them and recover from the rest.
        throw ListenerFailure(e.what());
    }
}

}  // namespace tq::core
