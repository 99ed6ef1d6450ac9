// Tasks and their owners. A task is a function run on a pooled thread; it
// belongs to a TaskGroup (one per role record, one per process for the
// rest), which can wait for all of its tasks to end. The top frame of every
// task reports a failure through PanicRecovery, so a fault ends only that
// task. Any thread may use any of these.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>

namespace tq::util {

// The end of one task; copies share it. An empty handle counts as ended.
class TaskHandle {
public:
    TaskHandle() = default;
    bool Done() const;
    void Wait() const;
    // True when the task ended within `bound`.
    bool WaitFor(std::chrono::milliseconds bound) const;

    struct State;  // shared with the running task

private:
    friend class TaskGroup;
    explicit TaskHandle(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
};

class TaskGroup : public std::enable_shared_from_this<TaskGroup> {
public:
    static std::shared_ptr<TaskGroup> Make(std::string name);
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Runs `fn` as a task of this group; `name` is what a failure report
    // names as the catching function. A group that has been joined runs
    // nothing more: the handle it returns is already done.
    TaskHandle Start(std::string name, std::function<void()> fn);

    // Trips the group's stop: every wait bound to StopToken() (a dial in
    // progress) gives up. Idempotent; Join does it first.
    void Stop() { stop_.request_stop(); }
    std::stop_token StopToken() const { return stop_.get_token(); }

    // Stops the group, then waits up to `bound` for every task of the group
    // (those started while waiting too) to end; a task calling this does not
    // wait for itself. Afterwards the group refuses new tasks. Logs one line
    // per task that did not end and returns their count.
    size_t Join(std::chrono::milliseconds bound);

    // Tasks started and not yet ended.
    size_t Running() const;
    const std::string& Name() const { return name_; }

private:
    explicit TaskGroup(std::string name) : name_(std::move(name)) {}
    void finished(const std::shared_ptr<TaskHandle::State>& s);

    const std::string name_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::set<std::shared_ptr<TaskHandle::State>> running_;
    bool joined_ = false;
    std::stop_source stop_;
};

// What belongs to no role: the run loop's jobs, one-shot work.
TaskGroup& ProcessTasks();

// Threads that are running a task or waiting idle for the next one, for
// checks that tasks leave nothing behind. Idle threads end after a while.
struct PoolCounts {
    size_t busy = 0;
    size_t idle = 0;
};
PoolCounts TaskPoolCounts();

}  // namespace tq::util
