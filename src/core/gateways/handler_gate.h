// HandlerGate: the "/agent", "/health" and "/metrics" calls of a gateway
// kind in progress, counted so that its stop can wait for them, and the mark
// that the kind is stopping, which refuses new admissions. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tq::core {

class HandlerGate {
public:
    // A handler in progress while it lives.
    class Pass {
    public:
        explicit Pass(HandlerGate& g) : g_(g) {}
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        ~Pass() { g_.leave(); }

    private:
        HandlerGate& g_;
    };

    // Counts a handler in, also once closed (it then refuses by itself).
    [[nodiscard]] std::unique_ptr<Pass> Enter() {
        std::lock_guard lk(mu_);
        ++inProgress_;
        return std::make_unique<Pass>(*this);
    }
    bool Closed() const {
        std::lock_guard lk(mu_);
        return closed_;
    }
    void Close() {
        std::lock_guard lk(mu_);
        closed_ = true;
    }
    // Waits, at most `bound`, until no handler is in progress.
    void Wait(std::chrono::milliseconds bound) {
        std::unique_lock lk(mu_);
        done_.wait_for(lk, bound, [&] { return inProgress_ == 0; });
    }

private:
    void leave() {
        std::lock_guard lk(mu_);
        if (--inProgress_ == 0) done_.notify_all();
    }

    mutable std::mutex mu_;
    std::condition_variable done_;
    int inProgress_ = 0;
    bool closed_ = false;
};

}  // namespace tq::core
