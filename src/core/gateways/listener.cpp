/*
 * Splits a listener's start in two: binding on the caller's thread, where a standard exception
 * comes back as ListenerFailure, and serving on a task that holds its own reference to the server.
 */
#include "core/gateways/listener.h"

#include "net/tls.h"
#include "net/conn.h"
#include "util/build_settings.h"
#include "util/log.h"

namespace tq::core {

std::shared_ptr<net::HttpServer> BindListener(const conf::Config& c, const std::string& port, net::Handler handler) {
    try {
        // The header time-out ends at the upgrade; neither route takes a body.
        net::HttpServerOptions options;
        options.maxBodyBytes = 0;
        // The files are loaded before the bind, so a bad pair ends the start without taking the
        // port.
        if (ServesTls(c)) options.tls = net::TlsContext::serverFromFiles(c.TLSCrtDir, c.TLSKeyDir);
        auto server = std::make_shared<net::HttpServer>(std::move(handler), options);
        server->listen(util::BindAddress(), port);
        return server;
    } catch (const std::exception& e) {
        throw ListenerFailure(e.what());
    }
}

void ServeListener(util::TaskGroup& tasks, const std::shared_ptr<net::HttpServer>& server, const std::string& kind) {
    tasks.Start("listener", [server, kind] {
        try {
            // Blocks this task; a NetError is logged here, any other exception leaves the task
            // body.
            server->serve();
        } catch (const net::NetError& e) {
            util::ErrLog(kind + " listener ended. err:", e);
        }
    });
}

}  // namespace tq::core
