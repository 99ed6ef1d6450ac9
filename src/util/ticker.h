// Ticker: delivers a tick every period until stopped; Stop wakes a waiter at
// once. One thread waits on it; any thread may stop it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tq::util {

class Ticker {
public:
    using clock = std::chrono::steady_clock;

    explicit Ticker(clock::duration period) : period_(period), next_(clock::now() + period) {}

    // Waits for the next tick; false once stopped.
    bool wait() {
        std::unique_lock lk(mu_);
        if (!cv_.wait_until(lk, next_, [&] { return stopped_; })) {
            next_ += period_;
            if (next_ < clock::now()) next_ = clock::now() + period_;  // ticks are dropped, not queued
            return true;
        }
        return false;
    }

    // Waits up to `deadline` for a tick; returns true if a tick came.
    bool waitUntil(clock::time_point deadline) {
        std::unique_lock lk(mu_);
        auto until = std::min(deadline, next_);
        cv_.wait_until(lk, until, [&] { return stopped_; });
        if (stopped_ || clock::now() < next_) return false;
        next_ += period_;
        if (next_ < clock::now()) next_ = clock::now() + period_;
        return true;
    }

    clock::time_point nextTick() const {
        std::lock_guard lk(mu_);
        return next_;
    }

    void stop() {
        std::lock_guard lk(mu_);
        stopped_ = true;
        cv_.notify_all();
    }

    bool stopped() const {
        std::lock_guard lk(mu_);
        return stopped_;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    clock::duration period_;
    clock::time_point next_;
    bool stopped_ = false;
};

}  // namespace tq::util
