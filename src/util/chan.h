// Chan<T>: a queue with room for one value, the hand-over point between tasks.
// Any number of threads may send, receive and close concurrently.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace tq::util {

template <typename T>
class Chan {
public:
    // Blocks while the slot is full. Returns false when the channel is closed.
    bool send(T value) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !slot_ || closed_; });
        if (closed_) return false;
        slot_ = std::move(value);
        cv_.notify_all();
        return true;
    }

    // Puts the value only when the slot is free; never blocks.
    bool trySend(T value) {
        std::lock_guard lk(mu_);
        if (closed_ || slot_) return false;
        slot_ = std::move(value);
        cv_.notify_all();
        return true;
    }

    // Blocks while empty. An empty optional means closed and drained.
    std::optional<T> recv() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return slot_ || closed_; });
        return take(lk);
    }

    // Empty optional on time-out or on a closed, drained channel.
    template <typename Rep, typename Period>
    std::optional<T> recvFor(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, timeout, [&] { return slot_ || closed_; });
        return take(lk);
    }

    std::optional<T> tryRecv() {
        std::unique_lock lk(mu_);
        return take(lk);
    }

    // Wakes every waiter; a value already in the slot can still be received.
    void close() {
        std::lock_guard lk(mu_);
        closed_ = true;
        cv_.notify_all();
    }

    bool closed() const {
        std::lock_guard lk(mu_);
        return closed_;
    }

private:
    std::optional<T> take(std::unique_lock<std::mutex>&) {
        if (!slot_) return std::nullopt;
        std::optional<T> v = std::move(slot_);
        slot_.reset();
        cv_.notify_all();
        return v;
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::optional<T> slot_;
    bool closed_ = false;
};

}  // namespace tq::util
