// The run loop that keeps a started role alive until the process is
// interrupted. Operation runs on the main thread; each periodic job runs in
// a task of its own.
#pragma once

#include <functional>
#include <memory>

#include "conf/config.h"
#include "core/run/agent_intr.h"
#include "core/run/fire_deadline.h"

namespace tq::core {

// Every 60 s for a gateway (util::UsageReportSeconds); for the other roles
// a period that never comes due in practice.
int64_t UsageReportPeriodSeconds(const conf::Config& c);

// Runs the usage report and token refresh jobs until SIGINT or SIGTERM,
// then stops the role and sends the last report, the two within one
// STOP_BOUND, and ends the process with status 0. A refresh period of zero
// or less ends it at once the same way.
[[noreturn]] void Operation(const std::shared_ptr<AgentIntr>& role);

// Blocks the calling thread until SIGINT or SIGTERM, for front ends that
// run until interrupted. `armed` runs once the signal is caught, so an
// interrupt sent right after what it announces is never missed.
void WaitForInterrupt(const std::function<void()>& armed = {});

// One periodic usage report: what it carried leaves the counter only when
// the service grants it.
void UsageReportTask(const std::shared_ptr<conf::Config>& c);
// One token refresh: the record's token is replaced when a token arrives.
void TokenRefreshTask(const std::shared_ptr<conf::Config>& c);
// A gateway's report of what it counted since the last report, waited for
// only until `deadline` (none is sent once it has passed); then, for every
// role, the report time stamped and what was not reported cleared.
void LastReport(const std::shared_ptr<conf::Config>& c, const FireDeadline& deadline);

}  // namespace tq::core
