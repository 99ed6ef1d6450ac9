// The role interface the driver and the run loop hold a role by. Hire runs
// on the starting thread; Fire on the thread that stops the role; Config
// from any thread.
#pragma once

#include <memory>

#include "conf/config.h"
#include "net/http_request.h"
#include "net/http_response.h"

namespace tq::core {

class AgentIntr {
public:
    virtual ~AgentIntr() = default;
    virtual std::shared_ptr<conf::Config> Config() = 0;  // the role's settings record
    virtual void Fire() = 0;  // stops listeners and connections
    virtual void Hire() = 0;  // starts listeners and tasks, then returns
    // The role's "/health" answer, access control included, on the calling
    // thread (the API mode shows it); a role without one answers 404.
    virtual void HealthHandler(net::ResponseWriter& w, net::Request& r) { net::notFound(w, r); }
};

}  // namespace tq::core
