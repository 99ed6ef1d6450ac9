// SessionSlots: the session limit of the gateway with built-in client, held
// under bursts. A data connection takes its slot at admission, before it is
// upgraded, in one step with the check; the slot goes back when that
// admission fails, or later when the session it became is deleted. So many
// data connections arriving at once never register more sessions than the
// limit. Any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>

namespace tq::core {

class SessionSlots {
public:
    explicit SessionSlots(size_t limit) : limit_(limit) {}

    // One slot, given back when the reservation ends unless a session kept it.
    class Reservation {
    public:
        Reservation() = default;
        Reservation(Reservation&& o) noexcept : slots_(std::exchange(o.slots_, nullptr)) {}
        Reservation& operator=(Reservation&& o) noexcept {
            if (this != &o) {
                release();
                slots_ = std::exchange(o.slots_, nullptr);
            }
            return *this;
        }
        ~Reservation() { release(); }
        bool Held() const { return slots_ != nullptr; }
        // A registered session holds the slot now; SessionSlots::Give returns it.
        void Keep() { slots_ = nullptr; }

    private:
        friend class SessionSlots;
        explicit Reservation(SessionSlots* s) : slots_(s) {}
        void release() {
            if (slots_) std::exchange(slots_, nullptr)->Give();
        }
        SessionSlots* slots_ = nullptr;
    };

    // A slot, or an empty reservation when every slot is taken.
    Reservation Take() {
        std::lock_guard lk(mu_);
        if (taken_ >= limit_) return {};
        ++taken_;
        return Reservation(this);
    }
    bool Full() const {
        std::lock_guard lk(mu_);
        return taken_ >= limit_;
    }
    // The session that kept a slot has ended.
    void Give() {
        std::lock_guard lk(mu_);
        if (taken_ > 0) --taken_;
    }
    size_t Taken() const {
        std::lock_guard lk(mu_);
        return taken_;
    }

private:
    const size_t limit_;
    mutable std::mutex mu_;
    size_t taken_ = 0;
};

}  // namespace tq::core
