// Tasks: the usage report and token refresh jobs of one hired operation,
// timers of the operation's own group, sharing the role's settings record
// (its token and usage counter are safe to replace and update concurrently).
#include "api/agent_api_run.h"

#include <algorithm>
#include <chrono>

#include "core/operation.h"
#include "util/panic.h"

namespace tq::api {

namespace {

constexpr std::chrono::seconds JOBS_JOIN_BOUND{10};

// Far beyond any run and far from the clock's overflow, as the run loop caps it.
std::chrono::milliseconds period(int64_t seconds) {
    return std::chrono::seconds(std::clamp<int64_t>(seconds, 1, int64_t{1} << 32));
}

}  // namespace

RunningRole::RunningRole(std::shared_ptr<core::AgentIntr> role)
    : role_(std::move(role)), jobs_(util::TaskGroup::Make("api-operation")) {}

void RunningRole::Start() {
    std::lock_guard lk(mu_);
    if (started_ || stopped_) return;
    started_ = true;
    try {
        role_->Hire();
        auto c = role_->Config();
        util::Every(*jobs_, period(core::UsageReportPeriodSeconds(*c)), "core.UsageReportTask",
                    [c] { core::UsageReportTask(c); });
        // A period of zero or less makes no refresh job, as it makes no ticker.
        if (c->Duration > 0)
            util::Every(*jobs_, period(c->Duration), "core.TokenRefreshTask", [c] { core::TokenRefreshTask(c); });
    } catch (const core::StartFailure&) {
        // Logged by Hire. The process goes on: what the role started is
        // released, and the operation is configured, not running.
        role_->Fire();
        started_ = false;
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "main.AgentOps.Start");
    }
}

void RunningRole::Stop() {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    // The role first, so its listeners close without waiting for a job (a
    // usage report may take the service's time-out); the last report after
    // the jobs, so it never races a periodic one.
    try {
        if (started_) role_->Fire();
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "main.AgentOps.Stop");
    }
    jobs_->Join(JOBS_JOIN_BOUND);  // cancels the jobs' timers too
    if (!started_) return;
    try {
        core::LastReport(role_->Config());
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "main.AgentOps.Stop");
    }
}

bool RunningRole::Running() const {
    return started_ && !stopped_;
}

}  // namespace tq::api
