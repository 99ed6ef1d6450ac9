// Tasks: the start of one hired operation (a task of the API's group), and
// the usage report and token refresh jobs, timers of the operation's own
// group, sharing the role's settings record (its token and usage counter
// are safe to replace and update concurrently).
#include "api/agent_api_run.h"

#include <algorithm>
#include <chrono>

#include "core/run/operation.h"
#include "util/panic.h"

namespace tq::api {

namespace {

// Far beyond any run and far from the clock's overflow, as the run loop caps it.
std::chrono::milliseconds period(int64_t seconds) {
    return std::chrono::seconds(std::clamp<int64_t>(seconds, 1, int64_t{1} << 32));
}

}  // namespace

RunningRole::RunningRole(Maker make)
    : make_(std::move(make)), jobs_(util::TaskGroup::Make("api-operation")), role_(make_()) {}

RunningRole::View RunningRole::Hire(util::TaskGroup& tasks, std::chrono::milliseconds bound) {
    std::unique_lock lk(stateMu_);
    if (state_ == State::Configured) {
        state_ = State::Starting;
        lk.unlock();
        auto start = tasks.Start("main.AgentOps.Start", [self = shared_from_this()] { self->Start(); });
        lk.lock();
        // A start that ran has settled; a group that has been joined ran nothing.
        if (start.Done() && state_ == State::Starting) {
            state_ = State::Configured;
            failure_ = "the API mode is stopping.";
        }
    }
    settled_.wait_for(lk, bound, [&] { return state_ != State::Starting; });
    return {state_, failure_};
}

void RunningRole::Start() {
    std::lock_guard lk(mu_);
    if (started_ || stopped_) return;
    // The process goes on: what the role started is released, and the
    // operation is configured and keeps why it did not start.
    auto failed = [this](std::string why) {
        if (started_) {
            role_->Fire(core::FireDeadline{});
            fired_ = true;
            started_ = false;
        }
        settle(State::Configured, std::move(why));
    };
    try {
        if (fired_) {
            auto fresh = make_();
            std::lock_guard state(stateMu_);
            role_ = std::move(fresh);
            fired_ = false;
        }
        started_ = true;
        role_->Hire();
        auto c = role_->Config();
        util::Every(*jobs_, period(core::UsageReportPeriodSeconds(*c)), "core.UsageReportTask",
                    [c] { core::UsageReportTask(c); });
        // A period of zero or less makes no refresh job, as it makes no ticker.
        if (c->Duration > 0)
            util::Every(*jobs_, period(c->Duration), "core.TokenRefreshTask", [c] { core::TokenRefreshTask(c); });
        settle(State::Running, "");
    } catch (const core::StartFailure& f) {
        failed(f.what());  // logged by Hire
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "main.AgentOps.Start");
        failed(util::FailureText(std::current_exception()));
    }
}

void RunningRole::settle(State state, std::string failure) {
    {
        std::lock_guard lk(stateMu_);
        state_ = state;
        failure_ = std::move(failure);
    }
    settled_.notify_all();
}

void RunningRole::Stop(const core::FireDeadline& deadline) {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    settle(State::Stopped, "");
    // The role first, so its listeners close without waiting for a job (a
    // usage report may take the service's time-out); the last report after
    // the jobs, so it never races a periodic one.
    try {
        if (started_) role_->Fire(deadline);
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "main.AgentOps.Stop");
    }
    jobs_->Join(deadline.Left());  // cancels the jobs' timers too
    if (!started_) return;
    try {
        core::LastReport(role_->Config(), deadline);
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "main.AgentOps.Stop");
    }
}

RunningRole::View RunningRole::Now() const {
    std::lock_guard lk(stateMu_);
    return {state_, failure_};
}

bool RunningRole::Running() const {
    return Now().state == State::Running;
}

std::shared_ptr<core::AgentIntr> RunningRole::Role() const {
    std::lock_guard lk(stateMu_);
    return role_;
}

}  // namespace tq::api
