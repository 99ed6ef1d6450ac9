// Tasks: the listener task, serving the gateway's own route table ("/agent"
// and "/health", "/metrics") until Fire. Fire shares the handler gate and the lingering
// connections with the handlers, and joins the gateway's task group.
#include <stdexcept>

#include "core/gateway.h"
#include "core/gateway_listener.h"
#include "core/keepalive.h"
#include "net/http_server.h"
#include "util/build_settings.h"
#include "util/log.h"
#include "util/panic.h"

namespace tq::core {

Gateway::Gateway(std::shared_ptr<conf::Config> conf, HealthCheckGwyType api)
    : _conf(std::move(conf)),
      _api(std::move(api)),
      keepAlivePeriod_(KEEPALIVE_PERIOD),
      pendingUnpairedOnly_(util::PendingTimerUnpairedOnly()),
      tasks_(util::TaskGroup::Make("gateway")) {}

// Only a ListenerFailure leaves this method. Other failures, invalid settings among them, are
// passed to PanicRecovery and Hire returns normally.
void Gateway::Hire() {
    try {
        if (!_conf->IsValidSettings()) throw std::runtime_error("agent config was unsuccessful.");
        routes_.handle("/agent", GuardedRoute(weak_from_this(), gate_, &Gateway::TQRequest));
        routes_.handle("/health", GuardedRoute(weak_from_this(), gate_, &Gateway::HealthHandler));
        routes_.handle("/metrics", GuardedRoute(weak_from_this(), gate_, &Gateway::MetricsHandler));
        registerGauges();
        std::weak_ptr<Gateway> weak = weak_from_this();
        // With TLS the listener takes LocalPort, without it FuseModePort. The gateway owns the
        // server through listener_, so a strong pointer in the handler would form a cycle and
        // neither would be freed.
        auto server = BindListener(*_conf, ServesTls(*_conf) ? _conf->LocalPort : _conf->FuseModePort,
                                   [weak](net::ResponseWriter& w, net::Request& r) {
                                       if (auto self = weak.lock()) self->routes_.serve(w, r);
                                   });
        {
            // The listener is stored before it starts serving, so a Fire that comes right after
            // can already take and stop it.
            std::lock_guard lk(mu_);
            listener_ = server;
        }
        ServeListener(*tasks_, server, "gateway");
        util::InfoLog("gateway is listening on the port#", server->port());
    } catch (const ListenerFailure&) {
        util::PanicRecovery(std::current_exception(), "Hire");
        throw;
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "Hire");
    }
}

// Closes connections but leaves the map entries alone. A null agent or connection is skipped,
// since a session may have just one side.
void Gateway::closeEverything() {
    auto close = [](const AgentPtr& agent) {
        if (agent && agent->Conn) agent->Conn->Close();
    };
    for (const auto& [id, session] : _session.Entries()) {
        close(session.server);
        close(session.client);
    }
    for (const auto& [key, agent] : _adm_conn.Entries()) close(agent);
    for (const auto& [bindId, agent] : _client_pool.Entries()) close(agent);
    linger_.CloseAll();
}

void Gateway::Fire(const FireDeadline& deadline) {
    try {
        std::shared_ptr<net::HttpServer> server;
        {
            std::lock_guard lk(mu_);
            // Moving leaves listener_ null, so of two concurrent calls only one gets the server.
            // The lock is released before the stop, which may wait for tasks.
            server = std::move(listener_);
        }
        // Their readers end and tear the sessions down as for any lost peer.
        StopGatewayKind(deadline, *gate_, server, *tasks_, [this] { closeEverything(); });
        // The maps are emptied only after the stop, because closeEverything finds the connections
        // to close through them.
        for (const auto& e : _session.Entries()) _session.Delete(e.first);
        for (const auto& e : _adm_conn.Entries()) _adm_conn.Delete(e.first);
        for (const auto& e : _client_pool.Entries()) _client_pool.Delete(e.first);
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "Fire");
    }
}

}  // namespace tq::core
