// What a b5 waiting for its pooled data connection is woken by: a pool entry
// filed, a super connection ended, the role fired. A count of such changes
// under its own mutex, so a waiter that looked at the maps before a change
// never misses it and never holds a map lock while it waits. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tq::core {

class PoolSignal {
public:
    using Clock = std::chrono::steady_clock;

    // The changes so far; take it before looking at the maps.
    uint64_t Seen() const {
        std::lock_guard lk(mu_);
        return changes_;
    }
    void Notify() {
        std::lock_guard lk(mu_);
        ++changes_;
        cv_.notify_all();
    }
    // Waits until a change after `seen`, or `until`.
    void WaitPast(uint64_t seen, Clock::time_point until) {
        std::unique_lock lk(mu_);
        cv_.wait_until(lk, until, [&] { return changes_ != seen; });
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    uint64_t changes_ = 0;
};

}  // namespace tq::core
