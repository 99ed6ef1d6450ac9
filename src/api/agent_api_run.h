// One configured operation of the API mode: its role, hired and kept by the
// run loop's two jobs (usage report, token refresh) inside the process until
// it is stopped. Hire and Stop from any thread (the start itself runs on a
// task of the API); Now, Running and Role from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/run/agent_intr.h"
#include "core/run/fire_deadline.h"
#include "util/tasks.h"
#include "util/timers.h"

namespace tq::api {

class RunningRole : public std::enable_shared_from_this<RunningRole> {
public:
    // Makes the operation's role record from its settings; throws.
    using Maker = std::function<std::shared_ptr<core::AgentIntr>()>;
    // Makes the first role at once, so a refused configuration throws here.
    explicit RunningRole(Maker make);

    enum class State { Configured, Starting, Running, Stopped };
    struct View {
        State state = State::Configured;
        std::string failure;  // why the last start failed; "" when none did or a later one ran
    };

    // Starts the role on a task of `tasks` unless it is starting, running
    // or stopped, then waits up to `bound` for the start to end: the role's
    // Hire, then the jobs as timers of the operation's own group. A role
    // that cannot start is fired and the operation keeps why; the next
    // start makes a fresh role, since a fired one cannot be hired again.
    // What the operation came to (still Starting past the bound).
    View Hire(util::TaskGroup& tasks, std::chrono::milliseconds bound);
    // Fires the role, then cancels and joins the jobs and sends the last
    // usage report, every wait of the three ending by `deadline`; failures
    // are logged. Waits for a Start in progress first. Idempotent.
    void Stop(const core::FireDeadline& deadline);

    View Now() const;
    bool Running() const;
    std::shared_ptr<core::AgentIntr> Role() const;

private:
    // The start's task: Hire and the jobs; records what it came to.
    void Start();
    void settle(State state, std::string failure);

    const Maker make_;
    const std::shared_ptr<util::TaskGroup> jobs_;
    std::mutex mu_;  // held across Hire and Fire, so the two never overlap
    std::atomic<bool> started_{false};
    std::atomic<bool> stopped_{false};
    bool fired_ = false;  // under mu_: role_ was fired after a failed start

    // Never held across a role's call. role_ is replaced under both locks,
    // so either one is enough to read it.
    mutable std::mutex stateMu_;
    std::condition_variable settled_;
    std::shared_ptr<core::AgentIntr> role_;
    State state_ = State::Configured;
    std::string failure_;
};

}  // namespace tq::api
