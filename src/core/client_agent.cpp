// Tasks: one listener task per local port, one connection task per
// accepted application connection (it dials the gateway and runs the
// pipe), and the health listener. They share the settings record, read
// only, and the list of listeners that Fire closes.
#include <stdexcept>

#include "core/health_access.h"
#include "core/client.h"
#include "core/server_agent_health.h"
#include "util/log.h"
#include "util/panic.h"
#include "util/spawn.h"
#include "util/tasks.h"
#include "util/trim.h"

namespace tq::core {

namespace {

// Keeps empty items and trims nothing: "80,,90" gives "80", "" and "90", and an empty string gives
// one empty item. Callers must skip blanks themselves.
std::vector<std::string> splitComma(const std::string& s) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t at; (at = s.find(',', from)) != std::string::npos; from = at + 1) out.push_back(s.substr(from, at - from));
    out.push_back(s.substr(from));
    return out;
}

}  // namespace

void Client::Hire() {
    try {
        // The throw lands in this method's own catch, so refused settings are logged and the
        // caller sees a normal return.
        if (!_conf->IsValidSettings()) throw std::runtime_error("agent config was unsuccessful.");
        // Each task and the health route hold this pointer, which keeps the record alive while
        // they run.
        auto self = shared_from_this();
        if (!_conf->HealthPort.empty())
            health_ = ServeAgentHealth(
                *_conf, [self](net::ResponseWriter& w, net::Request& r) { self->HealthHandler(w, r); }, util::ProcessTasks());
        auto ports = splitComma(_conf->ResourcePorts);
        // With ResourcePorts empty the list is "" and LocalPort; listenOn returns at once for the
        // blank one.
        ports.push_back(_conf->LocalPort);
        util::DbgLog(ports);
        for (const auto& item : ports)
            util::spawn("listenOn", [self, port = util::TrimSpace(item)] { self->listenOn(port); });
    } catch (...) {
        util::ErrLog("error while accepting the TCP request.");
        util::PanicRecovery(std::current_exception(), "Hire");
    }
}

void Client::Fire() {
    std::vector<std::shared_ptr<net::Listener>> open;
    {
        // The flag and the swap share one lock with listenOn, so a listener is either in the list
        // taken here or finds fired_ set and closes itself. Closing happens after the lock is
        // released.
        std::lock_guard lk(listenersMu_);
        fired_ = true;
        open.swap(listeners_);
    }
    for (const auto& l : open) l->close();
    if (health_) health_->stop();
}

void Client::listenOn(const std::string& port) {
    if (port.empty()) return;
    auto listener = net::Listener::listen("", port);
    {
        std::lock_guard lk(listenersMu_);
        // Fire may have run between the bind and this lock; a listener added now would never be
        // closed by it.
        if (fired_) return listener->close();
        listeners_.push_back(listener);
    }
    util::InfoLog("[VLAN] client is listening on port#", port);
    auto self = shared_from_this();
    for (;;) {
        net::ConnPtr accepted;
        try {
            accepted = listener->accept();
        } catch (const net::NetError& e) {
            // A closed listener is the normal end of the loop; another accept failure leaves the
            // loop and ends the serving of this port alone.
            if (e.closed()) return;  // closed by Fire
            throw;
        }
        util::DbgLog(accepted->localAddr());
        // Dialling and piping run in their own task, so a slow gateway does not hold up the next
        // accept.
        util::spawn("serveConnection", [self, accepted] { self->serveConnection(accepted); });
    }
}

void Client::serveConnection(const net::ConnPtr& accepted) {
    auto local = std::make_shared<TcpStream>(accepted);
    // A copy, because the address differs per connection while the shared settings are only read.
    conf::Config dial = *_conf;
    dial.ResourceAddress = accepted->localAddr();
    dial.ResourceNetwork = "tcp";
    ClientTunnel tunnel;
    try {
        tunnel = xaddClientInst(dial, OP_TCP);
    } catch (...) {
        util::ErrLog("error while adding the client inst.");
        // No tunnel will carry it: the application learns at once.
        local->Close();
        // Passed on to the task that runs this connection; the pipe below is never reached without
        // a tunnel.
        throw;
    }
    xpipeTwoWay(tunnel, local, OP_TCP);
}

void Client::HealthHandler(net::ResponseWriter& w, net::Request& r) {
    try {
        // Without access the usage, version and id are not handed to _api.
        if (!core::HealthAccessGranted(core::HealthRole::Client, w, r, *_conf)) return;
        _api(w, r, *_conf->Report, _conf->Version, _conf->Id);
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "HealthHandler");
    }
}

}  // namespace tq::core
