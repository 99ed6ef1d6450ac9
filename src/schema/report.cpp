/*
 * Keeps the time of the last usage report in one atomic integer, with a reserved value for
 * "never", and converts the counter and that time to and from JSON.
 */
#include "schema/report.h"

#include <algorithm>
#include <cctype>

namespace tq::schema {

namespace {
std::string lower(std::string s) {
    // Taking the character as unsigned matters: std::tolower is undefined for negative values
    // other than EOF.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}
}  // namespace

std::optional<util::TimePoint> Report::LastReport() const {
    int64_t ns = lastReportNs_.load();
    if (ns == kZeroTime) return std::nullopt;
    return util::TimePoint(std::chrono::duration_cast<util::TimePoint::duration>(std::chrono::nanoseconds(ns)));
}

void Report::SetLastReport(std::optional<util::TimePoint> t) {
    lastReportNs_ = t ? std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count() : kZeroTime;
}

// Sets the counter to zero outright, whereas Granted subtracts only the reported figure. The two
// stores are separate, so another thread may see the cleared counter with the old time.
void Report::MarkReported() {
    LastUsage = 0;
    SetLastReport(std::chrono::system_clock::now());
}

nlohmann::ordered_json Report::ToJSON() const {
    nlohmann::ordered_json j;
    j["lastUsage"] = LastUsage.load();
    j["lastReport"] = util::FormatRFC3339Nano(LastReport());
    return j;
}

void Report::FromJSON(const nlohmann::json& j) {
    if (!j.is_object()) return;
    // Absent or wrong-typed members keep what the record held before. A fractional number is cut,
    // so 12.7 is stored as 12.
    for (auto it = j.begin(); it != j.end(); ++it) {
        std::string k = lower(it.key());
        if (k == "lastusage" && it->is_number()) LastUsage = it->get<int64_t>();
        if (k == "lastreport" && it->is_string()) SetLastReport(util::ParseRFC3339(it->get<std::string>()));
    }
}

}  // namespace tq::schema
