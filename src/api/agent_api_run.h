// One configured operation of the API mode: its role, hired and kept by the
// run loop's two jobs (usage report, token refresh) inside the process until
// it is stopped. Start runs on a task of the API; Stop, Running and Role
// from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "core/agent_intr.h"
#include "util/tasks.h"
#include "util/timers.h"

namespace tq::api {

class RunningRole {
public:
    explicit RunningRole(std::shared_ptr<core::AgentIntr> role);

    // Hires the role, then schedules the jobs as timers of the operation's
    // own group; a failure of Hire is logged, and a role that cannot start
    // is fired and counts as not started. Does nothing once stopped or when
    // already started.
    void Start();
    // Cancels the jobs, fires the role and sends the last usage report;
    // failures are logged. Waits for a Start in progress. Idempotent.
    void Stop();

    bool Running() const;
    const std::shared_ptr<core::AgentIntr>& Role() const { return role_; }

private:
    const std::shared_ptr<core::AgentIntr> role_;
    const std::shared_ptr<util::TaskGroup> jobs_;
    std::mutex mu_;  // held across Hire and Fire, so the two never overlap
    std::atomic<bool> started_{false};
    std::atomic<bool> stopped_{false};
};

}  // namespace tq::api
