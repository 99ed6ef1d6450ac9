// One timer queue for the process: linger closes, pending timers, sweeps,
// keepalive ticks and time-outs are entries, served by one thread. A due
// entry runs its function as a task of the entry's group, so a slow action
// (a write that blocks) never delays another timer. A task that cannot be
// started (no thread to be had) is logged and the entry tried again. Any
// thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "util/tasks.h"

namespace tq::util {

// A scheduled entry; copies share it. Cancelling is final.
class Timer {
public:
    Timer() = default;
    // True when the entry had not run yet (for a repeating one: it runs no
    // more, and a run in progress finishes).
    bool Cancel() const;
    bool Active() const;

    struct Entry;

private:
    friend Timer After(TaskGroup&, std::chrono::milliseconds, std::string, std::function<void()>);
    friend Timer Every(TaskGroup&, std::chrono::milliseconds, std::string, std::function<void()>);
    explicit Timer(std::shared_ptr<Entry> e) : e_(std::move(e)) {}
    std::shared_ptr<Entry> e_;
};

// Runs `fn` once, `delay` from now, as a task named `name` of `group`.
Timer After(TaskGroup& group, std::chrono::milliseconds delay, std::string name, std::function<void()> fn);

// Runs `fn` every `period` until cancelled, each time as a task of `group`.
// A run never overlaps the previous one; ticks missed meanwhile are dropped,
// not queued.
Timer Every(TaskGroup& group, std::chrono::milliseconds period, std::string name, std::function<void()> fn);

// Entries scheduled or running and not yet over, for checks.
size_t PendingTimers();

// Cancels every entry of `group`; TaskGroup::Join does it.
void CancelTimersOf(const TaskGroup& group);

}  // namespace tq::util
