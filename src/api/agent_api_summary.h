// What the operations list tells of each hired operation, read from the
// role's own figures: its condition, live sessions, bytes relayed each way
// and the last failure of its dials; and of one whose start failed. Any
// thread.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "util/metrics.h"

namespace tq::api {

// A failure this recent, even after a success, keeps a role "degraded".
inline constexpr std::chrono::seconds RECENT_FAILURE{60};

// {"condition", "reason", "sessions", "bytes": {direction: n}, "refused"}:
// condition "ok"; "failed" when the role's last dial failed and it holds no
// super connection; "degraded" when it failed while super connections
// remain, or failed within RECENT_FAILURE before a later success. "reason"
// is the last failure's text ("" when none); "refused" counts the agent
// connections the role refused at admission.
nlohmann::json Summary(const util::metrics::Registry& figures,
                       std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// {"condition": "failed", "reason": the start's failure}: an operation whose
// role did not start (a port it cannot bind) shows why, as a running one
// shows why its dials fail.
nlohmann::json FailedStart(const std::string& failure);

}  // namespace tq::api
