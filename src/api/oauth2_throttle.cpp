#include "api/oauth2_throttle.h"

#include <algorithm>

#include "util/trim.h"

namespace tq::api {

bool LoginThrottle::Allowed(const std::string& clientId) {
    const auto now = now_();
    std::lock_guard lk(mu_);
    auto it = clients_.find(util::TrimSpace(clientId));
    return it == clients_.end() || it->second.waitUntil <= now;
}

void LoginThrottle::Failed(const std::string& clientId) {
    const auto now = now_();
    const std::string id = util::TrimSpace(clientId);
    std::lock_guard lk(mu_);
    auto it = clients_.find(id);
    if (it != clients_.end() && forgotten(it->second, now)) it->second = {};
    if (it == clients_.end()) {
        makeRoomLocked(now);
        it = clients_.emplace(id, Record{}).first;
    }
    Record& r = it->second;
    ++r.failures;
    r.waitUntil = now;
    if (r.failures > policy_.freeFailures) {
        auto wait = policy_.firstWait;
        for (int i = policy_.freeFailures + 1; i < r.failures && wait < policy_.longestWait; ++i) wait *= 2;
        r.waitUntil = now + std::min(wait, policy_.longestWait);
    }
}

void LoginThrottle::Succeeded(const std::string& clientId) {
    std::lock_guard lk(mu_);
    clients_.erase(util::TrimSpace(clientId));
}

size_t LoginThrottle::Tracked() const {
    std::lock_guard lk(mu_);
    return clients_.size();
}

// Ids sprayed at random must not grow the table without bound: forgotten
// ones go first, then the one whose wait ends soonest.
void LoginThrottle::makeRoomLocked(Clock::time_point now) {
    if (clients_.size() < policy_.maxClients) return;
    std::erase_if(clients_, [&](const auto& e) { return forgotten(e.second, now); });
    if (clients_.size() < policy_.maxClients) return;
    auto soonest = std::min_element(clients_.begin(), clients_.end(),
                                    [](const auto& a, const auto& b) { return a.second.waitUntil < b.second.waitUntil; });
    clients_.erase(soonest);
}

}  // namespace tq::api
