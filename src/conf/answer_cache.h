// Positive service answers kept for a short time, keyed by everything their
// request was made of, so that a burst of connections of the same agent asks
// the service once. Off unless ServiceAnswerCache() is set; only the caller
// decides what is positive, and nothing else is kept. Any thread.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "util/build_settings.h"

namespace tq::conf {

template <typename T>
class AnswerCache {
public:
    // The kept answer for `key` while it is younger than the setting.
    std::optional<T> Find(const std::string& key) {
        const auto keep = util::ServiceAnswerCache();
        if (keep.count() <= 0) return std::nullopt;
        std::lock_guard lk(mu_);
        auto it = kept_.find(key);
        if (it == kept_.end()) return std::nullopt;
        if (Clock::now() >= it->second.at + keep) {
            kept_.erase(it);
            return std::nullopt;
        }
        return it->second.value;
    }

    void Keep(const std::string& key, const T& value) {
        const auto keep = util::ServiceAnswerCache();
        if (keep.count() <= 0) return;
        const auto now = Clock::now();
        std::lock_guard lk(mu_);
        // Expired entries go before the map grows past its bound.
        if (kept_.size() >= kBound)
            std::erase_if(kept_, [&](const auto& e) { return now >= e.second.at + keep; });
        if (kept_.size() >= kBound) kept_.clear();
        kept_.insert_or_assign(key, Entry{value, now});
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kBound = 4096;
    struct Entry {
        T value;
        Clock::time_point at;
    };
    std::mutex mu_;
    std::map<std::string, Entry> kept_;
};

}  // namespace tq::conf
