// A time written by one thread while others read it; unset until stored.
// Any thread.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <optional>

#include "util/timefmt.h"

namespace tq::core {

class AtomicTime {
public:
    std::optional<util::TimePoint> Load() const {
        int64_t ns = ns_.load();
        if (ns == kUnset) return std::nullopt;
        return util::TimePoint(std::chrono::duration_cast<util::TimePoint::duration>(std::chrono::nanoseconds(ns)));
    }
    void Store(util::TimePoint t) {
        ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
    }

private:
    static constexpr int64_t kUnset = INT64_MIN;
    std::atomic<int64_t> ns_{kUnset};
};

}  // namespace tq::core
