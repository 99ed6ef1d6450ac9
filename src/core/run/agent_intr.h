// The role interface the driver and the run loop hold a role by. Hire runs
// on the starting thread; Fire on the thread that stops the role; Config
// from any thread.
#pragma once

#include <memory>
#include <stdexcept>

#include "conf/config.h"
#include "core/run/fire_deadline.h"
#include "net/http_request.h"
#include "net/http_response.h"

namespace tq::core {

// A role that cannot start: a listener it was asked to serve cannot bind,
// or its settings were refused. Hire logs why, then throws it; a process
// running that one role ends with status 1, the API mode answers with it.
// Setting() names the flag behind it when one is (the port that cannot be
// bound), else it is empty.
class StartFailure : public std::runtime_error {
public:
    explicit StartFailure(const std::string& what, std::string setting = {})
        : std::runtime_error(what), setting_(std::move(setting)) {}
    const std::string& Setting() const { return setting_; }

private:
    std::string setting_;
};

class AgentIntr {
public:
    virtual ~AgentIntr() = default;
    virtual std::shared_ptr<conf::Config> Config() = 0;  // the role's settings record
    // Stops listeners, dials and connections; every wait of it ends by
    // `deadline`, which the caller makes where its stop begins.
    virtual void Fire(const FireDeadline& deadline) = 0;
    // Starts listeners and tasks, then returns; throws StartFailure. What it
    // started before the failure is released by Fire.
    virtual void Hire() = 0;
    // The role's "/health" answer, access control included, on the calling
    // thread (the API mode shows it); a role without one answers 404.
    virtual void HealthHandler(net::ResponseWriter& w, net::Request& r) { net::notFound(w, r); }
    // The status the process ends with when the run loop stops the role: 0,
    // or 1 when work the role was asked to do once has failed.
    virtual int ExitStatus() { return 0; }
};

}  // namespace tq::core
