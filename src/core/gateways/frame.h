// GatewayFrame: what the three gateway kinds (gateway, gw:client, gw:server)
// hold and do alike, so that each keeps only its own maps and checks: the
// task group, the gate of the calls in progress, the connections left to
// linger, the session slots, the route table and the listeners. A kind
// starts through Hire, admits every "/agent" call through Admit and stops
// through Stop, with its own sweep. Any thread; Hire on the starting thread,
// Stop on the one that fires.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "conf/config.h"
#include "core/gateways/admission_checks.h"
#include "core/gateways/handler_gate.h"
#include "core/gateways/limits.h"
#include "core/gateways/linger_set.h"
#include "core/gateways/session_slots.h"
#include "core/run/fire_deadline.h"
#include "core/tunnel/locker.h"
#include "core/tunnel/wsocket.h"
#include "net/http_request.h"
#include "net/http_response.h"
#include "net/listener.h"
#include "net/serve_mux.h"
#include "util/tasks.h"

namespace tq::net {
class HttpServer;
}

namespace tq::core {

namespace test {
struct FrameView;
}

// One route of a kind: its pattern and handler, served while the frame's
// gate counts the call.
using FrameRoute = std::pair<std::string, net::Handler>;

// "/agent", "/health" and "/metrics" of the kind `K`, which is held weakly:
// a call that comes after the kind is gone does nothing. K::TQRequest admits
// an agent's WebSocket connection through Admit or answers 401;
// K::HealthHandler answers with the kind's maps, behind optional basic auth;
// K::MetricsHandler with the record's figures, behind the same access
// control.
template <typename K>
std::vector<FrameRoute> KindRoutes(std::weak_ptr<K> kind) {
    auto route = [kind](void (K::*handler)(net::ResponseWriter&, net::Request&)) -> net::Handler {
        return [kind, handler](net::ResponseWriter& w, net::Request& r) {
            if (auto self = kind.lock()) ((*self).*handler)(w, r);
        };
    };
    return {{"/agent", route(&K::TQRequest)},
            {"/health", route(&K::HealthHandler)},
            {"/metrics", route(&K::MetricsHandler)}};
}

// What a kind's start does and says of its own.
struct FrameStart {
    std::string port;                 // the "/agent" listener's
    const char* invalidSettings;      // the failure logged for settings that are not valid
    const char* listening;            // the start line, before the port
    const char* listeningTail = "";   // and after it, when there is more to say
    std::function<void()> prepare;    // after the routes, before the bind: gauges, own checks
    std::function<void()> more;       // once the listener serves: further listeners
};

class GatewayFrame {
public:
    // `kind` names the task group and the listener in the logs; `stopping`
    // is the refusal's text while the kind stops.
    GatewayFrame(std::string kind, std::string stopping);

    // The routes served on a listener bound to `start.port`, then the start
    // line. A failure is logged; a listener that cannot start (ListenerFailure)
    // is thrown on, any other failure leaves the kind without listeners.
    void Hire(const conf::Config& c, std::vector<FrameRoute> routes, const FrameStart& start);
    // Further listeners of the kind, closed first by Stop.
    void KeepListeners(std::vector<std::shared_ptr<net::Listener>> listeners);

    // One "/agent" call: refused while stopping, else `admit` runs the
    // kind's own checks, the upgrade (which sets `upgraded` as soon as there
    // is a connection) and the filing. Every call is counted; a failure is
    // logged and answered as a refusal, and the upgraded connection lingers.
    void Admit(net::ResponseWriter& w, const conf::Config& own, const std::function<void(WSocketPtr& upgraded)>& admit);

    // The slot of an admission: taken when it makes a session, else only
    // seen free. A full limit runs `full`, then is refused.
    template <typename V>
    SessionSlots::Reservation Slot(const Locker<V>& sessions, bool makesSession,
                                   const std::function<void()>& full = nullptr) {
        SessionSlots::Reservation slot;
        if (makesSession) slot = slots_.Take(sessions);
        if (makesSession ? !slot.Held() : slots_.Full(sessions)) {
            if (full) full();
            RefuseSessionLimit();
        }
        return slot;
    }

    // Closes `conn` once its peer had the linger to read what it was sent;
    // at once when the kind is stopping.
    void Linger(const WSocketPtr& conn) const { linger_.Add(conn, *tasks_, linger_time_); }
    std::chrono::milliseconds LingerTime() const { return linger_time_; }

    // The kind's stop, within `deadline`: new calls refused, dials in
    // progress given up, the listeners stopped, the calls in progress waited
    // for, then `sweep` (it closes the kind's maps and what they hold, so
    // that its readers end) and the lingering connections, the tasks joined,
    // and the sweep again for what a task that outlived the bound held.
    void Stop(const FireDeadline& deadline, const std::function<void()>& sweep);
    // From the start of Stop on.
    bool Stopping() const { return gate_->Closed(); }

    const std::shared_ptr<util::TaskGroup>& Tasks() const { return tasks_; }

private:
    friend struct test::FrameView;

    const std::string kind_;
    const std::string stopping_;
    const std::shared_ptr<util::TaskGroup> tasks_;
    const std::shared_ptr<HandlerGate> gate_ = std::make_shared<HandlerGate>();
    const std::shared_ptr<net::ServeMux> routes_ = std::make_shared<net::ServeMux>();
    const LingerSet linger_;
    SessionSlots slots_;
    std::chrono::milliseconds linger_time_ = UNUSED_CONN_LINGER;  // shorter in tests

    mutable std::mutex mu_;  // guards the listeners
    std::shared_ptr<net::HttpServer> listener_;
    std::vector<std::shared_ptr<net::Listener>> more_;
};

}  // namespace tq::core
