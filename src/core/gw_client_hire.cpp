// Tasks: the fuse-mode listener task, serving the role's own route table
// ("/agent" and "/health", "/metrics"); per local port one accepting task at
// a time, which becomes the connection task of what it accepted (it runs
// ServerReq) once the next one accepts. Fire
// shares the listeners (under `mu_`), the handler gate and the lingering
// connections with them, and joins the role's task group.
#include <stdexcept>

#include "core/accept_loop.h"
#include "core/admission_checks.h"
#include "core/gateway_listener.h"
#include "core/gw_client.h"
#include "core/keepalive.h"
#include "net/conn.h"
#include "net/http_server.h"
#include "util/build_settings.h"
#include "util/log.h"
#include "util/panic.h"
#include "util/trim.h"

namespace tq::core {

GWClient::GWClient(std::shared_ptr<conf::Config> conf, HealthCheckGwyType api)
    : _conf(std::move(conf)),
      _api(std::move(api)),
      keepAlivePeriod_(KEEPALIVE_PERIOD),
      tasks_(util::TaskGroup::Make("gw:client")) {}

void GWClient::Hire() {
    try {
        if (!_conf->IsValidSettings()) throw std::runtime_error("agent config is invalid.");
        routes_.handle("/agent", GuardedRoute(weak_from_this(), gate_, &GWClient::TQRequest));
        routes_.handle("/health", GuardedRoute(weak_from_this(), gate_, &GWClient::HealthHandler));
        routes_.handle("/metrics", GuardedRoute(weak_from_this(), gate_, &GWClient::MetricsHandler));
        registerGauges();
        if (!checkOwnGroup()) return;
        auto server = bindFuseListener();
        ServeListener(*tasks_, server, "gw:client");
        util::InfoLog("gw:client is listening on the fuse-mode port#", server->port(), "to accept agent calls.");
        bindLocalListeners();
    } catch (const ListenerFailure&) {
        util::PanicRecovery(std::current_exception(), "Hire");
        throw;
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "Hire");
    }
}

// The role's own pair of agents, checked once: a failed check is logged and
// the role stays without listeners.
bool GWClient::checkOwnGroup() {
    try {
        CheckClientGroup(*_conf, _conf);
        return true;
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "Hire");
        return false;
    }
}

std::shared_ptr<net::HttpServer> GWClient::bindFuseListener() {
    std::weak_ptr<GWClient> weak = weak_from_this();
    auto server = BindListener(*_conf, _conf->FuseModePort, [weak](net::ResponseWriter& w, net::Request& r) {
        if (auto self = weak.lock()) self->routes_.serve(w, r);
    });
    std::lock_guard lk(mu_);
    listener_ = server;
    return server;
}

// Every port is bound before any accepts, so a port that is taken ends the
// start before an application is served.
void GWClient::bindLocalListeners() {
    auto ports = util::CommaItems(_conf->ResourcePorts);
    ports.push_back(_conf->LocalPort);
    util::DbgLog(ports);
    std::vector<std::shared_ptr<net::Listener>> bound;
    for (const auto& item : ports) {
        const std::string port = util::TrimSpace(item);
        if (port.empty()) continue;
        try {
            bound.push_back(net::Listener::listen(util::BindAddress(), port));
        } catch (const std::exception& e) {
            for (const auto& l : bound) l->close();
            throw ListenerFailure(e.what(), port == _conf->LocalPort ? "-lpt" : "-rpt");
        }
        util::InfoLog("[VLAN] client is listening on port#", port);
    }
    {
        std::lock_guard lk(mu_);
        locals_ = bound;
    }
    auto self = shared_from_this();
    for (const auto& l : bound) tasks_->Start("localListener", [self, l] { self->acceptLocal(l); });
}

void GWClient::acceptLocal(const std::shared_ptr<net::Listener>& listener) {
    auto self = shared_from_this();
    AcceptLoop(listener, tasks_, "localListener", "serveLocal",
               [self](const net::ConnPtr& c) { self->serveLocal(c); });
}

void GWClient::serveLocal(const net::ConnPtr& accepted) {
    // The connection's own copy: concurrent accepts never see each other's address.
    auto options = std::make_shared<conf::Config>(*_conf);
    options->ResourceAddress = accepted->localAddr();
    options->ResourceNetwork = "tcp";
    auto local = std::make_shared<FuseAgent>(_conf->Id, options, std::make_shared<TcpStream>(accepted));
    if (gate_->Closed()) return local->Conn->Close();
    ServerReq(local);
}

void GWClient::closeEverything() {
    for (const auto& [id, session] : _session.Entries()) {
        if (session.server) session.server->Conn->Close();
        if (session.client) session.client->Conn->Close();
    }
    for (const auto& [key, agent] : _adm_conn.Entries()) agent->Conn->Close();
    for (const auto& [bindId, local] : _client_pool.Entries()) local->Conn->Close();
    linger_.CloseAll();
}

void GWClient::Fire() {
    try {
        std::shared_ptr<net::HttpServer> server;
        std::vector<std::shared_ptr<net::Listener>> locals;
        {
            std::lock_guard lk(mu_);
            server = std::move(listener_);
            locals.swap(locals_);
        }
        for (const auto& l : locals) l->close();
        // Their pipes end and tear the sessions down as for any lost peer.
        StopGatewayKind(*gate_, server, *tasks_, [this] { closeEverything(); });
        for (const auto& e : _session.Entries()) _session.Delete(e.first);
        for (const auto& e : _adm_conn.Entries()) _adm_conn.Delete(e.first);
        for (const auto& e : _client_pool.Entries()) _client_pool.Delete(e.first);
        pending_.Clear();
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "Fire");
    }
}

}  // namespace tq::core
