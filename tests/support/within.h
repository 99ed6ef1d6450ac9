// Polls a condition that other threads (or the kernel) make true, every
// `step`; false after `bound`.
#pragma once

#include <chrono>
#include <thread>

namespace tq::test {

template <typename F>
bool Within(std::chrono::milliseconds bound, F&& cond, std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace tq::test
