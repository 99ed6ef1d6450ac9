// Tasks: the listener task, serving the record's own route table ("/agent"
// and "/health") until Fire, and the linger timers of connections nothing
// reads. Fire shares `listener_`, the lingering connections and the tunnels
// with the handlers, under `mu_`, and joins the record's task group.
#include <stdexcept>

#include "core/gateway_listener.h"
#include "core/gw_server.h"
#include "core/keepalive.h"
#include "net/conn.h"
#include "net/http_server.h"
#include "util/log.h"
#include "util/panic.h"
#include "util/timers.h"

namespace tq::core {

namespace {

// How long Fire waits for the calls in progress and for the tasks.
constexpr std::chrono::seconds kFireBound{5};
// An upgraded connection nothing will read (another kind than "client", an
// unknown operation type) is given this long to read what it was sent.
constexpr std::chrono::seconds kUnusedConnLinger{30};

}  // namespace

GWServer::GWServer(std::shared_ptr<conf::Config> conf, HealthCheckGWServerType api)
    : _conf(std::move(conf)),
      _api(std::move(api)),
      unusedConnLinger_(kUnusedConnLinger),
      keepAlivePeriod_(KEEPALIVE_PERIOD),
      tasks_(util::TaskGroup::Make("gw:server")) {}

void GWServer::Hire() {
    try {
        if (!_conf->IsValidSettings()) throw std::runtime_error("agent config was unsuccessful.");
        routes_.handle("/agent", guarded(&GWServer::TQRequest));
        routes_.handle("/health", guarded(&GWServer::HealthHandler));
        std::weak_ptr<GWServer> weak = weak_from_this();
        auto server = BindListener(*_conf, _conf->FuseModePort, [weak](net::ResponseWriter& w, net::Request& r) {
            if (auto self = weak.lock()) self->routes_.serve(w, r);
        });
        {
            std::lock_guard lk(mu_);
            listener_ = server;
        }
        tasks_->Start("listener", [server] {
            try {
                server->serve();
            } catch (const net::NetError& e) {
                util::ErrLog("gw:server listener ended. err:", e);
            }
        });
        util::InfoLog("gw:server is listening on the fuse-mode port#", server->port());
    } catch (const ListenerFailure&) {
        util::PanicRecovery(std::current_exception(), "Hire");
        util::Exit(1);
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "Hire");
    }
}

net::Handler GWServer::guarded(void (GWServer::*handler)(net::ResponseWriter&, net::Request&)) {
    std::weak_ptr<GWServer> weak = weak_from_this();
    return [weak, handler](net::ResponseWriter& w, net::Request& r) {
        auto self = weak.lock();
        if (!self) return;
        HandlerGate::Pass pass(self->gate_);
        ((*self).*handler)(w, r);
    };
}

void GWServer::lingerAndClose(const WSocketPtr& conn) {
    {
        std::lock_guard lk(mu_);
        if (!gate_.Closed()) lingering_.insert(conn);
    }
    if (gate_.Closed()) {
        conn->Close();
        return;
    }
    std::weak_ptr<GWServer> weak = weak_from_this();
    util::After(*tasks_, unusedConnLinger_, "lingerAndClose", [weak, conn] {
        conn->Close();
        if (auto self = weak.lock()) {
            std::lock_guard lk(self->mu_);
            self->lingering_.erase(conn);
        }
    });
}

void GWServer::closeEverything() {
    std::set<WSocketPtr> lingering;
    std::set<TunnelPtr> tunnels;
    {
        std::lock_guard lk(mu_);
        lingering.swap(lingering_);
        tunnels = tunnels_;
    }
    // Their readers end and tear the tunnels down as for any lost peer.
    for (const auto& t : tunnels) t->agent->Conn->Close();
    for (const auto& conn : lingering) conn->Close();
}

void GWServer::Fire() {
    try {
        std::shared_ptr<net::HttpServer> server;
        gate_.Close();
        {
            std::lock_guard lk(mu_);
            server = std::move(listener_);
        }
        if (server) server->stop();
        // A call in progress may still file a connection; it sees the role
        // stopping before it does, or is waited for here.
        gate_.WaitIdle(kFireBound);
        closeEverything();
        tasks_->Join(kFireBound);
        // What a task that outlived the bound left behind.
        closeEverything();
        for (const auto& [id, session] : _session.Entries()) DeleteSession(id, session.client ? session.client->BindId.Get() : "");
        for (const auto& e : _client_pool.Entries()) _client_pool.Delete(e.first);
        std::lock_guard lk(mu_);
        tunnels_.clear();
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "Fire");
    }
}

}  // namespace tq::core
