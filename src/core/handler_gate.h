// HandlerGate: the "/agent" and "/health" calls of a gateway kind in
// progress, counted so that Fire can wait for them, and the mark that the
// role is stopping, which they look at before they file a connection. Any
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "net/http_request.h"
#include "net/http_response.h"
#include "net/serve_mux.h"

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

// A route of the role `R` served while counted by its gate; nothing once
// the role is gone.
template <typename R>
net::Handler GuardedRoute(std::weak_ptr<R> role, std::shared_ptr<HandlerGate> gate,
                          void (R::*handler)(net::ResponseWriter&, net::Request&)) {
    return [role = std::move(role), gate = std::move(gate), handler](net::ResponseWriter& w, net::Request& r) {
        auto self = role.lock();
        if (!self) return;
        auto pass = gate->Enter();
        ((*self).*handler)(w, r);
    };
}

}  // namespace tq::core
