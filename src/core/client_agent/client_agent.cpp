// Tasks, all of the record's group: per local port one accepting task at a
// time, which becomes the connection task of what it accepted (it dials the
// gateway and runs the pipe) once the next one accepts, and the health
// listener. They share the
// settings record, read only, and the listeners and open tunnels that Fire
// closes.
#include <chrono>
#include <stdexcept>

#include "core/agents/accept_loop.h"
#include "core/agents/dial_failure.h"
#include "core/agents/health_listener.h"
#include "core/client_agent/client_agent.h"
#include "core/run/fire_deadline.h"
#include "core/tunnel/refusal_reason.h"
#include "net/ws/error.h"
#include "util/build_settings.h"
#include "util/log.h"
#include "util/panic.h"
#include "util/trim.h"

namespace tq::core {

namespace {

// What a refused upgrade's body may add to its log line.
constexpr size_t kLoggedBody = 512;

// A refused upgrade carries the answer; "bad handshake" alone does not say
// why. A gateway's refusal is told as what it means for these settings.
void logRefusal(const std::exception_ptr& failure, const conf::Config& own) {
    try {
        std::rethrow_exception(failure);
    } catch (const net::ws::HandshakeError& e) {
        if (e.status() == 0) return;
        util::ErrLog("the upgrade was refused with status", e.status(),
                     "and body:", util::TrimSpace(e.body().substr(0, kLoggedBody)));
        const std::string reason = e.headers().get(HEADER_REFUSAL);
        if (e.status() == 401 && (!reason.empty() || e.body() == GATEWAY_REFUSAL_BODY))
            util::ErrLog(RefusalSentence(reason, own));
    } catch (...) {
    }
}

}  // namespace

void Client::Hire() {
    try {
        if (!_conf->IsValidSettings()) throw std::runtime_error("agent config was unsuccessful.");
        auto self = shared_from_this();
        registerGauges();
        runFileTransfers();
        if (!_conf->HealthPort.empty()) {
            std::shared_ptr<net::HttpServer> health;
            try {
                health = ServeAgentHealth(self, *tasks_);
            } catch (const std::exception& e) {
                // Asked for and not served: the agent does not start, as for its ports.
                util::ErrLog("health api cannot listen on the local port#", _conf->HealthPort, "err:", e);
                throw StartFailure(e.what(), "-hca");
            }
            std::lock_guard lk(mu_);
            health_ = std::move(health);
        }
        auto ports = util::CommaItems(_conf->ResourcePorts);
        ports.push_back(_conf->LocalPort);
        util::DbgLog(ports);
        // Every port is bound before any serves: a client that cannot serve
        // one of its ports does not start.
        std::vector<std::pair<std::string, std::shared_ptr<net::Listener>>> bound;
        for (const auto& item : ports) {
            const std::string port = util::TrimSpace(item);
            if (port.empty()) continue;
            try {
                bound.emplace_back(port, net::Listener::listen(util::BindAddress(), port));
            } catch (const std::exception& e) {
                util::ErrLog("[VLAN] client cannot listen on port#", port, "err:", e);
                throw StartFailure(e.what(), port == _conf->LocalPort ? "-lpt" : "-rpt");
            }
        }
        for (const auto& [port, listener] : bound) {
            {
                std::lock_guard lk(mu_);
                if (fired_) {
                    listener->close();
                    continue;
                }
                listeners_.push_back(listener);
            }
            util::InfoLog("[VLAN] client is listening on port#", port);
            tasks_->Start("listenOn", [self, l = listener] { self->listenOn(l); });
        }
    } catch (const StartFailure&) {
        throw;
    } catch (...) {
        // Logged as ever, then told: a start that failed is no start.
        util::ErrLog("error while accepting the TCP request.");
        util::PanicRecovery(std::current_exception(), "Hire");
        throw StartFailure(util::FailureText(std::current_exception()));
    }
}

void Client::Fire(const FireDeadline& deadline) {
    std::vector<std::shared_ptr<net::Listener>> listeners;
    std::set<std::shared_ptr<TunnelEnds>> open;
    std::shared_ptr<net::HttpServer> health;
    {
        std::lock_guard lk(mu_);
        fired_ = true;
        listeners.swap(listeners_);
        open.swap(open_);
        health.swap(health_);
    }
    if (health) health->stop(deadline.Left());
    for (const auto& l : listeners) l->close();
    for (const auto& t : open) t->End(false);
    tasks_->Join(deadline.Left());
}

size_t Client::OpenTunnels() {
    std::lock_guard lk(mu_);
    return open_.size();
}

bool Client::admit(const std::shared_ptr<TunnelEnds>& ends) {
    std::lock_guard lk(mu_);
    if (fired_) return false;
    open_.insert(ends);
    return true;
}

void Client::endTunnel(const std::shared_ptr<TunnelEnds>& ends, bool normal) {
    if (!ends->End(normal)) return;
    std::lock_guard lk(mu_);
    open_.erase(ends);
}

void Client::listenOn(const std::shared_ptr<net::Listener>& listener) {
    auto self = shared_from_this();
    AcceptLoop(listener, tasks_, "listenOn", "serveConnection",
               [self](const net::ConnPtr& c) { self->serveConnection(c); });
}

void Client::serveConnection(const net::ConnPtr& accepted) {
    auto ends = std::make_shared<TunnelEnds>(std::make_shared<TcpStream>(accepted));
    if (!admit(ends)) {
        ends->End(false);
        return;
    }
    conf::Config dial = *_conf;
    dial.ResourceAddress = accepted->localAddr();
    dial.ResourceNetwork = "tcp";
    ClientTunnel tunnel;
    try {
        tunnel = xaddClientInst(dial, OP_TCP);
    } catch (...) {
        util::ErrLog("error while adding the client inst.");
        logRefusal(std::current_exception(), *_conf);
        _conf->Metrics->NoteFailure(DialFailureText(std::current_exception(), "tunnel"));
        // No tunnel will carry it: the application learns at once.
        endTunnel(ends, false);
        throw;
    }
    _conf->Metrics->NoteSuccess();
    xpipeTwoWay(tunnel, ends, OP_TCP);
}

}  // namespace tq::core
