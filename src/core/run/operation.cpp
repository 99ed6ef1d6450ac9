// Tasks: the run loop on the main thread; one task per usage report and one
// per token refresh, each sharing the role's settings record (its token and
// usage counter are safe to replace and update concurrently). A signal
// handler, on whichever thread takes SIGINT or SIGTERM, writes one byte into
// the pipe of every waiting loop.
#include "core/run/operation.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "conf/role_settings.h"
#include "conf/service_calls.h"
#include "util/build_settings.h"
#include "util/log.h"
#include "util/panic.h"
#include "util/tasks.h"

namespace tq::core {

namespace {

using Clock = std::chrono::steady_clock;

// Write ends of the pipes of the run loops waiting for an interrupt, kept as
// fd + 1 so that 0 marks a free slot; the signal handler only reads them.
std::atomic<int> waiters[64];
// Handlers running right now. A loop closes its pipe only once none runs,
// so a handler never writes to a closed descriptor or to a file that has
// taken its number since.
std::atomic<int> handlersRunning{0};

void onInterrupt(int) {
    int saved = errno;
    handlersRunning.fetch_add(1);
    for (auto& w : waiters) {
        char b = 1;
        if (int fd = w.load() - 1; fd >= 0) [[maybe_unused]] auto n = ::write(fd, &b, 1);
    }
    handlersRunning.fetch_sub(1);
    errno = saved;
}

void catchInterrupts() {
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;  // other threads' blocking calls go on undisturbed
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// One run loop's wait for SIGINT or SIGTERM, used by that loop's thread;
// every waiting loop is told.
class Interrupt {
public:
    Interrupt() {
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0)
            throw std::system_error(errno, std::generic_category(), "interrupt pipe");
        for (auto& w : waiters) {
            int none = 0;
            if (w.compare_exchange_strong(none, fds_[1] + 1)) {
                slot_ = &w;
                break;
            }
        }
        if (!slot_) throw std::runtime_error("too many run loops wait for the interrupt.");
        catchInterrupts();
    }
    ~Interrupt() {
        if (slot_) slot_->store(0);
        // A handler that read the slot before it was cleared finishes its
        // one non-blocking write; later ones no longer see this pipe.
        while (handlersRunning.load() != 0) std::this_thread::yield();
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    Interrupt(const Interrupt&) = delete;
    Interrupt& operator=(const Interrupt&) = delete;

    // True when an interrupt arrives before `deadline`.
    bool before(Clock::time_point deadline) {
        for (;;) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fds_[0], POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 3600 * 1000)));
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
        }
    }

private:
    int fds_[2] = {-1, -1};
    std::atomic<int>* slot_ = nullptr;
};

// A job that comes due every `seconds`, used by the loop's thread; late
// ticks are dropped, not queued.
class Periodic {
public:
    explicit Periodic(int64_t seconds) : period_(capped(seconds)), next_(Clock::now() + period_) {}
    Clock::time_point next() const { return next_; }
    bool due() {
        auto now = Clock::now();
        if (now < next_) return false;
        next_ += period_;
        if (next_ <= now) next_ = now + period_;
        return true;
    }

private:
    // Far beyond any run, and far from the clock's overflow.
    static std::chrono::seconds capped(int64_t s) { return std::chrono::seconds(std::min<int64_t>(s, int64_t{1} << 32)); }
    Clock::duration period_;
    Clock::time_point next_;
};

void runUntilInterrupt(const std::shared_ptr<conf::Config>& c) {
    Interrupt interrupt;
    if (c->Duration <= 0) throw std::runtime_error("non-positive interval for the token refresh ticker.");
    Periodic report(UsageReportPeriodSeconds(*c));
    Periodic refresh(c->Duration);
    while (!interrupt.before(std::min(report.next(), refresh.next()))) {
        if (report.due()) util::ProcessTasks().Start("core.UsageReportTask", [c] { UsageReportTask(c); });
        if (refresh.due()) util::ProcessTasks().Start("core.TokenRefreshTask", [c] { TokenRefreshTask(c); });
    }
}

}  // namespace

int64_t UsageReportPeriodSeconds(const conf::Config& c) {
    return c.ClientType == "gateway" ? util::UsageReportSeconds() : conf::DEFAULT_DURATION;
}

void Operation(const std::shared_ptr<AgentIntr>& role) {
    std::exception_ptr failure;
    std::shared_ptr<conf::Config> c;
    // Made when the stop begins, at the interrupt or at the failure that
    // ends the loop; the role's Fire and the last report share it.
    std::optional<FireDeadline> stop;
    try {
        c = role->Config();
        runUntilInterrupt(c);
        role->Fire(stop.emplace(STOP_BOUND));
        throw std::runtime_error("system interrupted.");
    } catch (...) {
        failure = std::current_exception();
    }
    if (!stop) stop.emplace(STOP_BOUND);
    try {
        if (c) LastReport(c, *stop);
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "core.LastReport");
    }
    util::PanicRecovery(failure, "core.Operation");
    util::Exit(role ? role->ExitStatus() : 0);
}

void WaitForInterrupt(const std::function<void()>& armed) {
    Interrupt interrupt;
    if (armed) armed();
    while (!interrupt.before(Clock::now() + std::chrono::hours(1))) {
    }
}

void UsageReportTask(const std::shared_ptr<conf::Config>& c) {
    util::InfoLog("reporting usage..");
    // A granted report has taken what it carried off the counter.
    if (conf::AwaitUsageReport(c) == "TQ_GRANT") {
        util::InfoLog("usage reported.");
        return;
    }
    util::ErrLog("service is invalid. Contact your TQ Service administrator for more detail. agent reporting will re-try in next",
                 60, "sec");
}

void TokenRefreshTask(const std::shared_ptr<conf::Config>& c) {
    util::InfoLog("Triggering token Auto-Refresh..");
    auto token = conf::Await(conf::TokenRefresh(c));
    if (!token) return;  // the failed call has logged why; the old token stays
    c->SetOAuthToken(token->AccessToken);
    util::InfoLog(conf::TokenRefreshedText(token->ExpiresIn, c->Duration));
}

void LastReport(const std::shared_ptr<conf::Config>& c, const FireDeadline& deadline) {
    const auto left = deadline.Left();
    const bool granted = c->ClientType == "gateway" && c->Report->LastUsage.load() > 0 && left.count() > 0 &&
                         conf::AwaitUsageReport(c, left) == "TQ_GRANT";
    // A granted report has taken what it carried off the counter; what a
    // stopping role could not report is dropped.
    if (granted) c->Report->SetLastReport(std::chrono::system_clock::now());
    else c->Report->MarkReported();
}

}  // namespace tq::core
