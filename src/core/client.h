// Client: the agent beside the consumer; each accepted application
// connection becomes one tunnel. Fields are set before Hire and then read
// by any thread.
#pragma once

#include <memory>

#include "conf/config.h"
#include "core/agent_intr.h"
#include "core/health_kinds.h"

namespace tq::core {

class Client : public AgentIntr {
public:
    Client(std::shared_ptr<conf::Config> conf, HealthCheckType api) : _conf(std::move(conf)), _api(std::move(api)) {}

    std::shared_ptr<conf::Config> Config() override { return _conf; }

    std::shared_ptr<conf::Config> _conf;
    HealthCheckType _api;
};

}  // namespace tq::core
