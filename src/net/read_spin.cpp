/*
 * Polls a descriptor in a tight loop for a limited time, with the limit taken from the
 * environment.
 */
#include "net/read_spin.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

namespace tq::net {

int64_t ReadSpinMicroseconds() {
    static const int64_t spin = [] {
        constexpr int64_t kMost = 10000;
        const char* v = std::getenv("TQ_RELAY_SPIN_MICROSECONDS");
        if (!v || !*v) return int64_t{0};
        const std::string s = v;
        // The length check keeps stoll within range: "20000" is cut to 10000, while "100000", "-5"
        // and "5us" give 0.
        if (s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return int64_t{0};
        return std::min<int64_t>(std::stoll(s), kMost);
    }();
    return spin;
}

bool SpinUntilReadable(int fd, const std::atomic<bool>& closed, int64_t microseconds) {
    if (microseconds <= 0) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
    do {
        pollfd p{fd, POLLIN, 0};
        // A hang-up or error also ends the spin with true.
        if (::poll(&p, 1, 0) > 0) return true;
    } while (!closed.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < until);
    return false;
}

}  // namespace tq::net
