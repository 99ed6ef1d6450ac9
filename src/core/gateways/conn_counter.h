// The process-wide count of client and server data connections the gateway
// roles accepted since launch. Any thread.
#pragma once

#include <cstdint>

namespace tq::core {

void CountConnection();
int64_t ConnectionsSinceLaunch();

}  // namespace tq::core
