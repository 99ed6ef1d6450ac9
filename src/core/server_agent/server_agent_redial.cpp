/*
 * Keeps one record per key under a mutex: TryStart claims the attempt, and Ended must follow it,
 * or the key stays refused.
 */
#include "core/server_agent/server_agent_redial.h"

#include <algorithm>

namespace tq::core {

bool SuperRedial::TryStart(const std::string& key, Clock::time_point now) {
    std::lock_guard lk(mu_);
    State& s = m_[key];
    if (s.running || now < s.notBefore) return false;
    s.running = true;
    return true;
}

void SuperRedial::Ended(const std::string& key, bool connected, Clock::time_point now) {
    std::lock_guard lk(mu_);
    State& s = m_[key];
    s.running = false;
    s.failures = connected ? 0 : s.failures + 1;
    s.notBefore = now + Backoff(s.failures);
}

void SuperRedial::Forget(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return;
    // A running attempt keeps its mark, so TryStart can't begin a second one before Ended; only
    // the count and the wait are cleared.
    if (it->second.running) it->second = State{true, 0, {}};
    else m_.erase(it);
}

bool SuperRedial::Running(const std::string& key) const {
    std::lock_guard lk(mu_);
    auto it = m_.find(key);
    return it != m_.end() && it->second.running;
}

SuperRedial::Clock::duration SuperRedial::Backoff(int failures) {
    if (failures <= 2) return Clock::duration::zero();
    // Three failures give 20 s, four give 40 s cut to 30 s; the limit of 8 bounds the shift
    // however high the count goes.
    const int doublings = std::min(failures - 3, 8);
    return std::min<Clock::duration>(std::chrono::seconds(20) * (1 << doublings), MAX_BACKOFF);
}

}  // namespace tq::core
