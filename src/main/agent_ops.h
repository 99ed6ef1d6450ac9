// One agent operation: a role built from a settings map, started and
// stopped. Start runs on the thread that then waits in the run loop; Stop
// and Config may be called from another thread.
#pragma once

#include <memory>

#include "conf/config.h"
#include "conf/settings_map.h"
#include "core/run/agent_intr.h"

namespace tq::main {

class AgentOps {
public:
    explicit AgentOps(std::shared_ptr<core::AgentIntr> agent) : Agent(std::move(agent)) {}

    // Hires the role and runs the run loop; a failure is logged and Start returns.
    void Start();
    // Fires the role within `deadline`; a failure is logged.
    void Stop(const core::FireDeadline& deadline);
    std::shared_ptr<conf::Config> Config() { return Agent->Config(); }

    std::shared_ptr<core::AgentIntr> Agent;
};

// Builds the settings record and the role settings, then the role record.
// One-shot commands end the process inside; failures throw std::runtime_error.
AgentOps NewAgentOps(const conf::SettingsMap& m);

}  // namespace tq::main
