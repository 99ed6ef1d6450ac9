// The pool behind every task: a thread that ends a task waits a while for
// the next one before it ends itself, so a tunnel's tasks reuse threads.
// Tasks block for as long as their connection lives, so a task never queues
// behind another: without an idle thread a new one is made.
#include "util/tasks.h"

#include <deque>
#include <thread>
#include <vector>

#include "util/log.h"
#include "util/panic.h"
#include "util/timers.h"

namespace tq::util {

struct TaskHandle::State {
    std::string name;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
};

bool TaskHandle::Done() const {
    if (!s_) return true;
    std::lock_guard lk(s_->mu);
    return s_->done;
}

void TaskHandle::Wait() const {
    if (!s_) return;
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->done; });
}

bool TaskHandle::WaitFor(std::chrono::milliseconds bound) const {
    if (!s_) return true;
    std::unique_lock lk(s_->mu);
    return s_->cv.wait_for(lk, bound, [&] { return s_->done; });
}

namespace {

constexpr auto kIdleThreadLife = std::chrono::seconds(20);

thread_local const TaskHandle::State* currentTask = nullptr;

class Pool {
public:
    void Run(std::function<void()> job) {
        std::unique_lock lk(mu_);
        jobs_.push_back(std::move(job));
        if (jobs_.size() <= idle_) {
            // Told after the unlock, the woken thread finds the lock free
            // instead of sleeping on it once more.
            lk.unlock();
            cv_.notify_one();
            return;
        }
        try {
            ++busy_;
            std::thread([this] { work(); }).detach();
        } catch (...) {
            --busy_;
            jobs_.pop_back();
            throw;
        }
    }

    PoolCounts Counts() {
        std::lock_guard lk(mu_);
        return {busy_, idle_};
    }

private:
    // Starts busy: it was made for a job that is queued already.
    void work() {
        std::unique_lock lk(mu_);
        for (;;) {
            if (jobs_.empty()) {
                --busy_;
                ++idle_;
                const bool got = cv_.wait_for(lk, kIdleThreadLife, [&] { return !jobs_.empty(); });
                --idle_;
                if (!got) return;
                ++busy_;
            }
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lk.unlock();
            job();
            job = nullptr;  // the task's captures go before the thread waits again
            lk.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    size_t busy_ = 0;
    size_t idle_ = 0;
};

// Never destroyed: idle threads may still wait on it while the process ends.
Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

}  // namespace

std::shared_ptr<TaskGroup> TaskGroup::Make(std::string name) {
    return std::shared_ptr<TaskGroup>(new TaskGroup(std::move(name)));
}

TaskHandle TaskGroup::Start(std::string name, std::function<void()> fn) {
    auto state = std::make_shared<TaskHandle::State>();
    state->name = std::move(name);
    {
        std::lock_guard lk(mu_);
        if (joined_) {
            state->done = true;
            return TaskHandle(state);
        }
        running_.insert(state);
    }
    // The group is kept alive by its running tasks.
    auto self = shared_from_this();
    try {
        pool().Run([self, state, fn = std::move(fn)]() mutable {
            currentTask = state.get();
            try {
                fn();
            } catch (...) {
                PanicRecovery(std::current_exception(), state->name);
            }
            fn = nullptr;
            currentTask = nullptr;
            self->finished(state);
        });
    } catch (...) {
        finished(state);
        throw;
    }
    return TaskHandle(state);
}

void TaskGroup::finished(const std::shared_ptr<TaskHandle::State>& s) {
    {
        std::lock_guard lk(s->mu);
        s->done = true;
        s->cv.notify_all();
    }
    std::lock_guard lk(mu_);
    running_.erase(s);
    cv_.notify_all();
}

size_t TaskGroup::Join(std::chrono::milliseconds bound) {
    const auto* self = currentTask;
    auto othersEnded = [&] {
        return running_.empty() || (running_.size() == 1 && running_.begin()->get() == self);
    };
    std::vector<std::string> left;
    Stop();
    // Timers of the group would start tasks or hold what they capture.
    CancelTimersOf(*this);
    {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, bound, othersEnded);
        joined_ = true;
        for (const auto& s : running_)
            if (s.get() != self) left.push_back(s->name);
    }
    CancelTimersOf(*this);
    for (const auto& name : left) ErrLog("task", name, "of", name_, "did not end within", bound.count(), "ms.");
    return left.size();
}

size_t TaskGroup::Running() const {
    std::lock_guard lk(mu_);
    return running_.size();
}

TaskGroup& ProcessTasks() {
    static std::shared_ptr<TaskGroup>* g = new std::shared_ptr<TaskGroup>(TaskGroup::Make("process"));
    return **g;
}

PoolCounts TaskPoolCounts() { return pool().Counts(); }

}  // namespace tq::util
