// Tasks: the timer thread, made at the first entry and kept for the life of
// the process. It only moves due entries into their group's tasks; the
// queue and the entries' states are shared under one mutex.
#include "util/timers.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <vector>
#include <thread>

#include "util/log.h"
#include "util/panic.h"

namespace tq::util {

using Clock = std::chrono::steady_clock;

// A one-shot entry whose task could not be started is tried again this late.
constexpr auto kRetryAfter = std::chrono::seconds(1);

struct Timer::Entry {
    enum class Phase { Scheduled, Running, Over };
    std::weak_ptr<TaskGroup> group;
    const TaskGroup* owner = nullptr;
    std::string name;
    std::function<void()> fn;
    Clock::duration period{0};  // zero: runs once
    Clock::time_point due;
    Phase phase = Phase::Scheduled;
    std::multimap<Clock::time_point, std::shared_ptr<Entry>>::iterator at;
};

namespace {

class Queue {
public:
    using EntryPtr = std::shared_ptr<Timer::Entry>;

    void Schedule(const EntryPtr& e) {
        std::lock_guard lk(mu_);
        if (!thread_) {
            thread_ = true;
            std::thread([this] { serve(); }).detach();
        }
        live_.insert(e);
        insert(e);
    }

    bool Cancel(const EntryPtr& e) {
        std::function<void()> drop;  // the captures go outside the lock
        std::lock_guard lk(mu_);
        switch (e->phase) {
            case Timer::Entry::Phase::Scheduled:
                entries_.erase(e->at);
                e->phase = Timer::Entry::Phase::Over;
                live_.erase(e);
                drop = std::move(e->fn);
                return true;
            case Timer::Entry::Phase::Running:
                e->phase = Timer::Entry::Phase::Over;  // not rescheduled; the run drops fn
                return e->period != Clock::duration::zero();
            case Timer::Entry::Phase::Over:
                return false;
        }
        return false;
    }

    bool Active(const EntryPtr& e) {
        std::lock_guard lk(mu_);
        return e->phase != Timer::Entry::Phase::Over;
    }

    void CancelOf(const TaskGroup* g) {
        std::vector<EntryPtr> of;
        {
            std::lock_guard lk(mu_);
            for (const auto& e : live_)
                if (e->owner == g) of.push_back(e);
        }
        for (const auto& e : of) Cancel(e);
    }

    size_t Pending() {
        std::lock_guard lk(mu_);
        return live_.size();
    }

private:
    void insert(const EntryPtr& e) {
        e->phase = Timer::Entry::Phase::Scheduled;
        const bool first = entries_.empty() || e->due < entries_.begin()->first;
        e->at = entries_.emplace(e->due, e);
        if (first) cv_.notify_one();
    }

    void serve() {
        std::unique_lock lk(mu_);
        for (;;) {
            if (entries_.empty()) {
                cv_.wait(lk);
                continue;
            }
            auto first = entries_.begin();
            if (const auto due = first->first; Clock::now() < due) {
                // A copy: the entry may be cancelled, and its node freed, while we wait.
                cv_.wait_until(lk, due);
                continue;
            }
            EntryPtr e = first->second;
            entries_.erase(first);
            e->phase = Timer::Entry::Phase::Running;
            lk.unlock();
            launch(e);
            lk.lock();
        }
    }

    // A refused start (the group was joined) ends the entry. A handle that is
    // done is not enough to tell: a quick run may have ended already, and a
    // repeating entry is then scheduled again. A start that fails (no thread
    // could be made) is logged and the entry tried again, a repeating one at
    // its next tick: the timer thread and the process go on.
    void launch(const EntryPtr& e) {
        auto group = e->group.lock();
        auto started = std::make_shared<std::atomic<bool>>(false);
        if (!group) return finish(e);
        TaskHandle run;
        try {
            run = group->Start(e->name, [this, e, started] {
                started->store(true);
                this->run(e);
            });
        } catch (...) {
            ErrLog("timer", e->name, "of", group->Name(), "could not start:", FailureText(std::current_exception()));
            const auto wait = e->period != Clock::duration::zero() ? e->period : kRetryAfter;
            return again(e, [wait](Clock::time_point, Clock::time_point now) { return now + wait; });
        }
        if (run.Done() && !started->load()) finish(e);
    }

    void run(const EntryPtr& e) {
        e->fn();
        if (e->period == Clock::duration::zero()) return finish(e);
        again(e, [period = e->period](Clock::time_point due, Clock::time_point now) {
            due += period;
            return due <= now ? now + period : due;  // late ticks are dropped
        });
    }

    // Schedules a running entry again at next(its due time, now), unless it
    // was cancelled meanwhile.
    template <typename Next>
    void again(const EntryPtr& e, Next next) {
        std::unique_lock lk(mu_);
        if (e->phase != Timer::Entry::Phase::Running) {
            live_.erase(e);
            auto drop = std::move(e->fn);
            lk.unlock();
            return;
        }
        e->due = next(e->due, Clock::now());
        insert(e);
    }

    void finish(const EntryPtr& e) {
        std::function<void()> drop;
        std::lock_guard lk(mu_);
        e->phase = Timer::Entry::Phase::Over;
        live_.erase(e);
        drop = std::move(e->fn);
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::multimap<Clock::time_point, EntryPtr> entries_;  // scheduled, by due time
    std::set<EntryPtr> live_;                              // scheduled or running
    bool thread_ = false;
};

// Never destroyed: the timer thread waits on it while the process ends.
Queue& queue() {
    static Queue* q = new Queue;
    return *q;
}

std::shared_ptr<Timer::Entry> schedule(TaskGroup& group, std::chrono::milliseconds delay, std::chrono::milliseconds period, std::string name,
               std::function<void()> fn) {
    auto e = std::make_shared<Timer::Entry>();
    e->group = group.weak_from_this();
    e->owner = &group;
    e->name = std::move(name);
    e->fn = std::move(fn);
    e->period = period;
    e->due = Clock::now() + delay;
    queue().Schedule(e);
    return e;
}

}  // namespace

bool Timer::Cancel() const { return e_ && queue().Cancel(e_); }
bool Timer::Active() const { return e_ && queue().Active(e_); }

Timer After(TaskGroup& group, std::chrono::milliseconds delay, std::string name, std::function<void()> fn) {
    return Timer(schedule(group, delay, std::chrono::milliseconds::zero(), std::move(name), std::move(fn)));
}

Timer Every(TaskGroup& group, std::chrono::milliseconds period, std::string name, std::function<void()> fn) {
    return Timer(schedule(group, period, period, std::move(name), std::move(fn)));
}

size_t PendingTimers() { return queue().Pending(); }

void CancelTimersOf(const TaskGroup& group) { queue().CancelOf(&group); }

}  // namespace tq::util
