/*
 * Turns a role's metrics registry into the small JSON object shown for an operation. The condition
 * is decided from the last dial attempts and the super connections still held; the other figures
 * are sums or per-direction values, cut to whole numbers.
 */
#include "api/agent_api_summary.h"

namespace tq::api {

namespace {

std::string labelOf(const util::metrics::Labels& labels, const std::string& key) {
    for (const auto& [k, v] : labels)
        if (k == key) return v;
    return "";
}

const char* conditionOf(const util::metrics::Registry& figures, const util::metrics::Registry::Attempts& a,
                        std::chrono::system_clock::time_point now) {
    if (a.lastFailure.empty()) return "ok";
    if (a.lastFailed) return figures.Sum("tq_super_connections") > 0 ? "degraded" : "failed";
    // The last dial succeeded but an earlier one failed: with the 60 second window, a failure 59
    // seconds old still gives "degraded", one exactly 60 seconds old gives "ok".
    return now - a.failedAt < RECENT_FAILURE ? "degraded" : "ok";
}

}  // namespace

nlohmann::json Summary(const util::metrics::Registry& figures, std::chrono::system_clock::time_point now) {
    const auto attempts = figures.LastAttempts();
    auto bytes = nlohmann::json::object();
    // Values sharing a direction overwrite each other rather than add up.
    for (const auto& [labels, v] : figures.Values("tq_relayed_bytes_total"))
        bytes[labelOf(labels, "direction")] = static_cast<int64_t>(v);
    return {{"condition", conditionOf(figures, attempts, now)},
            {"reason", attempts.lastFailure},
            {"sessions", static_cast<int64_t>(figures.Sum("tq_sessions"))},
            {"bytes", bytes},
            {"refused", static_cast<int64_t>(figures.Sum("tq_admissions_total", {{"outcome", "refused"}}))}};
}

nlohmann::json FailedStart(const std::string& failure) {
    return {{"condition", "failed"}, {"reason", failure}};
}

}  // namespace tq::api
