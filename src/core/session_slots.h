// The session limit of the gateway kinds, held under bursts. An admission
// that leads to a session reserves its slot before the upgrade; the slot is
// given back once the session is in the map (which then counts it) or the
// admission came to nothing. Counting the map and the reservations in one
// lock hold means simultaneous admissions can never pass the limit
// together. Any thread; a Slot is used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "core/locker.h"

namespace tq::core {

inline constexpr size_t MAX_SESSIONS = 50;

class SessionSlots {
    struct State {
        std::mutex mu;
        size_t reserved = 0;
    };

public:
    // A reservation; given back when released or destroyed.
    class Slot {
    public:
        Slot(Slot&& o) noexcept : s_(std::move(o.s_)) {}
        Slot& operator=(Slot&& o) noexcept {
            if (this != &o) {
                Release();
                s_ = std::move(o.s_);
            }
            return *this;
        }
        ~Slot() { Release(); }
        void Release() {
            if (!s_) return;
            std::lock_guard lk(s_->mu);
            --s_->reserved;
            s_.reset();
        }

    private:
        friend class SessionSlots;
        explicit Slot(std::shared_ptr<State> s) : s_(std::move(s)) {}
        std::shared_ptr<State> s_;
    };

    explicit SessionSlots(size_t max = MAX_SESSIONS) : max_(max) {}

    // True when no further session may begin (for admissions that make none).
    template <typename V>
    bool Full(const Locker<V>& sessions) const {
        std::lock_guard lk(s_->mu);
        return sessions.Len() + s_->reserved >= max_;
    }
    // A slot, or none when the sessions and reservations fill the limit.
    template <typename V>
    std::optional<Slot> Reserve(const Locker<V>& sessions) {
        std::lock_guard lk(s_->mu);
        if (sessions.Len() + s_->reserved >= max_) return std::nullopt;
        ++s_->reserved;
        return Slot(s_);
    }
    size_t Reserved() const {
        std::lock_guard lk(s_->mu);
        return s_->reserved;
    }

private:
    const size_t max_;
    const std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace tq::core
