// What a gateway kind's Fire waits for: the "/agent" and "/health" calls in
// progress. A call counts itself in for its whole run; Close marks the role
// stopping, after which calls refuse their work. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tq::core {

class HandlerGate {
public:
    // Counts one call in until the pass is destroyed.
    class Pass {
    public:
        explicit Pass(HandlerGate& g) : g_(g) {
            std::lock_guard lk(g_.mu_);
            ++g_.inProgress_;
        }
        ~Pass() {
            std::lock_guard lk(g_.mu_);
            if (--g_.inProgress_ == 0) g_.idle_.notify_all();
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

    private:
        HandlerGate& g_;
    };

    void Close() {
        std::lock_guard lk(mu_);
        closed_ = true;
    }
    bool Closed() const {
        std::lock_guard lk(mu_);
        return closed_;
    }
    // Waits up to `bound` for the calls in progress to end.
    void WaitIdle(std::chrono::milliseconds bound) {
        std::unique_lock lk(mu_);
        idle_.wait_for(lk, bound, [&] { return inProgress_ == 0; });
    }

private:
    mutable std::mutex mu_;
    std::condition_variable idle_;
    int inProgress_ = 0;
    bool closed_ = false;
};

}  // namespace tq::core
