// An opt-in short busy wait before a read blocks, for latency-critical
// deployments: a message that arrives within it is read without the sleep
// and wake-up of a poll, at the price of a busy CPU while a connection is
// quiet. Any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace tq::net {

// $TQ_RELAY_SPIN_MICROSECONDS (a whole number up to 10000), read once;
// default 0 (no spin).
int64_t ReadSpinMicroseconds();

// Looks at `fd` without blocking until it is readable (true), `closed` is
// set or `microseconds` are over (false). False at once for 0.
bool SpinUntilReadable(int fd, const std::atomic<bool>& closed, int64_t microseconds);

}  // namespace tq::net
