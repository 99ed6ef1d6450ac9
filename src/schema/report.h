// The usage counter of a settings record: bytes relayed since the last
// accepted usage report, and when that report was made. Any thread; every
// member is atomic, and one usage report at a time holds Reporting().
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "util/timefmt.h"

namespace tq::schema {

class Report {
public:
    std::atomic<int64_t> LastUsage{0};

    std::optional<util::TimePoint> LastReport() const;  // nullopt: never reported
    void SetLastReport(std::optional<util::TimePoint> t);

    // Clears the counter and stamps the report time with now.
    void MarkReported();

    // Held by a usage report from reading the counter until its verdict, so
    // that reports of one record never carry the same bytes twice.
    std::mutex& Reporting() { return reporting_; }
    // A granted report's figure taken off the counter; what was counted
    // while the report was on its way stays for the next one.
    void Granted(int64_t reported) { LastUsage.fetch_sub(reported); }

    // {"lastUsage":n,"lastReport":"<RFC 3339>"}
    nlohmann::ordered_json ToJSON() const;
    // Members matched without regard to case; absent members leave zero.
    void FromJSON(const nlohmann::json& j);

private:
    static constexpr int64_t kZeroTime = INT64_MIN;
    std::atomic<int64_t> lastReportNs_{kZeroTime};  // ns since 1970, or kZeroTime
    std::mutex reporting_;
};

}  // namespace tq::schema
