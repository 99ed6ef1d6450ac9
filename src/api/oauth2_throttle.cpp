/*
 * Decides whether a caller's secret may be checked at all, and keeps the record that decision
 * rests on. Allowed reads the failure table, the trust table and a shared bucket of checks; Failed
 * and SignedIn update the tables with the outcome. All of that state is guarded by mu_, and the
 * methods ending in Locked expect the lock to be held.
 */
#include "api/oauth2_throttle.h"

#include <algorithm>

#include "util/trim.h"

namespace tq::api {

namespace {

std::string keyOf(const Caller& c) { return c.Address + " " + util::TrimSpace(c.ClientID); }

// Callers sprayed at random must not grow a table without bound: those
// whose time ended more than `grace` ago go first, then the one whose time
// ends soonest.
template <typename Map, typename EndOf>
void makeRoom(Map& m, size_t max, Clock::time_point now, std::chrono::milliseconds grace, EndOf endOf) {
    if (m.size() < max) return;
    std::erase_if(m, [&](const auto& e) { return endOf(e.second) + grace < now; });
    // With a maximum of 0 and an empty table, min_element would return end(), which erase must not
    // be given.
    if (m.size() < max || m.empty()) return;
    m.erase(std::min_element(m.begin(), m.end(),
                             [&](const auto& a, const auto& b) { return endOf(a.second) < endOf(b.second); }));
}

}  // namespace

bool LoginThrottle::Allowed(const Caller& c, bool vouched) {
    const auto now = now_();
    const std::string key = keyOf(c);
    std::lock_guard lk(mu_);
    // The wait is tested first, so it binds trusted and vouched callers too.
    if (auto it = failing_.find(key); it != failing_.end() && it->second.waitUntil > now) return false;
    // The order matters: takeCheckLocked spends a check, so it runs only when neither other ground
    // holds.
    return vouched || trustedLocked(key, now) || takeCheckLocked(now);
}

int LoginThrottle::Failed(const Caller& c) {
    const auto now = now_();
    const std::string key = keyOf(c);
    std::lock_guard lk(mu_);
    auto it = failing_.find(key);
    if (it != failing_.end() && forgotten(it->second, now)) it->second = {};
    if (it == failing_.end()) {
        makeRoom(failing_, policy_.maxCallers, now, policy_.forgetAfter, [](const Record& r) { return r.waitUntil; });
        it = failing_.emplace(key, Record{}).first;
    }
    Record& r = it->second;
    ++r.failures;
    r.waitUntil = now;
    // With the default policy, failures 1 to 3 cost nothing, the 4th waits 1 s, the 5th 2 s, the
    // 12th 256 s, and from the 13th on the wait is cut to 300 s.
    if (r.failures > policy_.freeFailures) {
        auto wait = policy_.firstWait;
        for (int i = policy_.freeFailures + 1; i < r.failures && wait < policy_.longestWait; ++i) wait *= 2;
        r.waitUntil = now + std::min(wait, policy_.longestWait);
    }
    return r.failures;
}

void LoginThrottle::SignedIn(const Caller& c) {
    const auto now = now_();
    const std::string key = keyOf(c);
    std::lock_guard lk(mu_);
    failing_.erase(key);
    // Renewing a key already in the table adds no entry, so nobody is evicted for it.
    if (!trusted_.count(key))
        makeRoom(trusted_, policy_.maxCallers, now, std::chrono::milliseconds(0),
                 [](Clock::time_point until) { return until; });
    trusted_[key] = now + policy_.trustFor;
}

size_t LoginThrottle::Tracked() const {
    std::lock_guard lk(mu_);
    return failing_.size() + trusted_.size();
}

bool LoginThrottle::trustedLocked(const std::string& key, Clock::time_point now) const {
    auto it = trusted_.find(key);
    return it != trusted_.end() && it->second > now;
}

// The overall bound: a bucket of checks, refilled at the policy's rate.
bool LoginThrottle::takeCheckLocked(Clock::time_point now) {
    // A negative count marks the first use and fills the bucket. Later, at 5 checks per second, a
    // gap of 0.2 s adds one check, and fractions carry over.
    if (checks_ < 0)
        checks_ = policy_.checkBurst;
    else if (now > refilled_)
        checks_ = std::min(policy_.checkBurst,
                           checks_ + std::chrono::duration<double>(now - refilled_).count() * policy_.checksPerSecond);
    refilled_ = now;
    if (checks_ < 1) return false;
    checks_ -= 1;
    return true;
}

}  // namespace tq::api
