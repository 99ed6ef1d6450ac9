// The role interface the driver and the run loop hold a role by. Hire runs
// on the starting thread; Fire on the thread that stops the role; Config
// from any thread.
#pragma once

#include <memory>

#include "conf/config.h"

namespace tq::core {

class AgentIntr {
public:
    virtual ~AgentIntr() = default;
    virtual std::shared_ptr<conf::Config> Config() = 0;  // the role's settings record
    virtual void Fire() = 0;  // stops listeners and connections
    virtual void Hire() = 0;  // starts listeners and tasks, then returns
};

}  // namespace tq::core
