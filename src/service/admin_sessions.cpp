/*
 * Keeps the open sessions and the times of recent wrong credentials in memory, so a restart ends
 * every session. Open returns the plain value once and stores its hash, which Valid and Close
 * compute again to find it.
 */
#include "admin_sessions.h"

#include <algorithm>

#include "secrets.h"
#include "store.h"

namespace tq::service {

std::string AdminSessions::Open() {
    const std::string value = RandomHex(32);
    const int64_t now = UnixNow();
    std::lock_guard lk(mu_);
    std::erase_if(expires_, [now](const auto& e) { return e.second <= now; });
    // Expired sessions are gone by now. All get the same lifetime, so the earliest expiry marks
    // the oldest one.
    if (expires_.size() >= kMaxSessions)
        expires_.erase(std::min_element(expires_.begin(), expires_.end(),
                                        [](const auto& a, const auto& b) { return a.second < b.second; }));
    expires_[Sha256Hex(value)] = now + kLifetimeSeconds;
    return value;
}

// Looked up by hash: the map's comparisons reveal nothing of a value.
bool AdminSessions::Valid(const std::string& value) {
    if (value.empty()) return false;
    std::lock_guard lk(mu_);
    auto it = expires_.find(Sha256Hex(value));
    return it != expires_.end() && it->second > UnixNow();
}

void AdminSessions::Close(const std::string& value) {
    std::lock_guard lk(mu_);
    expires_.erase(Sha256Hex(value));
}

// Ten wrong tries at second 100 block further ones until second 160.
bool AdminSessions::MayTry() {
    std::lock_guard lk(mu_);
    const int64_t now = UnixNow();
    while (!wrong_.empty() && wrong_.front() <= now - 60) wrong_.pop_front();
    return wrong_.size() < kWrongPerMinute;
}

void AdminSessions::Wrong() {
    std::lock_guard lk(mu_);
    wrong_.push_back(UnixNow());
    if (wrong_.size() > kWrongPerMinute) wrong_.pop_front();
}

}  // namespace tq::service
