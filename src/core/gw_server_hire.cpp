// Tasks: the listener task, serving the record's own route table ("/agent"
// and "/health", "/metrics") until Fire, and the linger timers of connections nothing
// reads. Fire shares `listener_` and the tunnels with the handlers, under
// `mu_`, the handler gate and the lingering connections, and joins the
// record's task group.
#include <stdexcept>

#include "core/gateway_listener.h"
#include "core/gw_server.h"
#include "core/keepalive.h"
#include "net/http_server.h"
#include "util/log.h"
#include "util/panic.h"

namespace tq::core {

GWServer::GWServer(std::shared_ptr<conf::Config> conf, HealthCheckGWServerType api)
    : _conf(std::move(conf)),
      _api(std::move(api)),
      keepAlivePeriod_(KEEPALIVE_PERIOD),
      tasks_(util::TaskGroup::Make("gw:server")) {}

void GWServer::Hire() {
    try {
        if (!_conf->IsValidSettings()) throw std::runtime_error("agent config was unsuccessful.");
        routes_.handle("/agent", GuardedRoute(weak_from_this(), gate_, &GWServer::TQRequest));
        routes_.handle("/health", GuardedRoute(weak_from_this(), gate_, &GWServer::HealthHandler));
        routes_.handle("/metrics", GuardedRoute(weak_from_this(), gate_, &GWServer::MetricsHandler));
        registerGauges();
        std::weak_ptr<GWServer> weak = weak_from_this();
        auto server = BindListener(*_conf, _conf->FuseModePort, [weak](net::ResponseWriter& w, net::Request& r) {
            if (auto self = weak.lock()) self->routes_.serve(w, r);
        });
        {
            std::lock_guard lk(mu_);
            listener_ = server;
        }
        ServeListener(*tasks_, server, "gw:server");
        util::InfoLog("gw:server is listening on the fuse-mode port#", server->port());
    } catch (const ListenerFailure&) {
        util::PanicRecovery(std::current_exception(), "Hire");
        throw;
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "Hire");
    }
}

// Another kind than "client", or an unknown operation type: nothing reads it.
void GWServer::lingerAndClose(const WSocketPtr& conn) { linger_.Add(conn, *tasks_, unusedConnLinger_); }

void GWServer::closeEverything() {
    std::set<TunnelPtr> tunnels;
    {
        std::lock_guard lk(mu_);
        tunnels = tunnels_;
    }
    // Their readers end and tear the tunnels down as for any lost peer.
    for (const auto& t : tunnels) t->agent->Conn->Close();
    linger_.CloseAll();
}

void GWServer::Fire(const FireDeadline& deadline) {
    try {
        std::shared_ptr<net::HttpServer> server;
        {
            std::lock_guard lk(mu_);
            server = std::move(listener_);
        }
        StopGatewayKind(deadline, *gate_, server, *tasks_, [this] { closeEverything(); });
        for (const auto& [id, session] : _session.Entries()) DeleteSession(id, session.client ? session.client->BindId.Get() : "");
        for (const auto& e : _client_pool.Entries()) _client_pool.Delete(e.first);
        std::lock_guard lk(mu_);
        tunnels_.clear();
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "Fire");
    }
}

}  // namespace tq::core
