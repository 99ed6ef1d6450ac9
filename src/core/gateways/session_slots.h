// SessionSlots: the session limit of the gateway kinds, held under bursts.
// An admission that leads to a session takes its slot before the upgrade,
// in one step with the check; the reservation becomes the session when it is
// put into the map (Fill, under the same lock, so a session never counts
// twice) or ends when the admission came to nothing. Counting the map and
// the reservations under one lock means simultaneous admissions can never
// pass the limit together, nor be refused below it. Any thread; a Reservation
// is used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include "core/gateways/limits.h"
#include "core/tunnel/locker.h"

namespace tq::core {

class SessionSlots {
    struct State {
        std::mutex mu;
        size_t reserved = 0;
    };

public:
    // One slot, given back when released or destroyed.
    class Reservation {
    public:
        Reservation() = default;
        Reservation(Reservation&& o) noexcept : s_(std::move(o.s_)) {}
        Reservation& operator=(Reservation&& o) noexcept {
            if (this != &o) {
                Release();
                s_ = std::move(o.s_);
            }
            return *this;
        }
        ~Reservation() { Release(); }
        bool Held() const { return s_ != nullptr; }
        // Runs `insert`, which puts the session into the map, and ends the
        // reservation in the same step.
        template <typename F>
        void Fill(F&& insert) {
            if (!s_) return insert();
            std::lock_guard lk(s_->mu);
            insert();
            --s_->reserved;
            s_.reset();
        }
        void Release() {
            if (!s_) return;
            std::lock_guard lk(s_->mu);
            --s_->reserved;
            s_.reset();
        }

    private:
        friend class SessionSlots;
        explicit Reservation(std::shared_ptr<State> s) : s_(std::move(s)) {}
        std::shared_ptr<State> s_;
    };

    explicit SessionSlots(size_t max = MAX_SESSIONS) : max_(max) {}

    // A slot, or an empty reservation when the sessions and reservations
    // fill the limit.
    template <typename V>
    Reservation Take(const Locker<V>& sessions) {
        std::lock_guard lk(s_->mu);
        if (sessions.Len() + s_->reserved >= max_) return {};
        ++s_->reserved;
        return Reservation(s_);
    }
    // True when no further session may begin (for admissions that make none).
    template <typename V>
    bool Full(const Locker<V>& sessions) const {
        return Taken(sessions) >= max_;
    }
    // The sessions and the reservations together.
    template <typename V>
    size_t Taken(const Locker<V>& sessions) const {
        std::lock_guard lk(s_->mu);
        return sessions.Len() + s_->reserved;
    }

private:
    const size_t max_;
    const std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace tq::core
