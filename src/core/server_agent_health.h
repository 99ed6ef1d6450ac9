// The "/health" listener that both agents start when HealthPort is set:
// the route on the process-wide table and one serving task. Any thread.
#pragma once

#include "conf/config.h"
#include "net/http_response.h"

namespace tq::core {

// Registers "/health" -> `handler` and starts the listener task on
// ":" + HealthPort, over TLS when TLSCrtDir and TLSKeyDir are both set. A
// serving failure ends only that task.
void ServeAgentHealth(const conf::Config& c, net::Handler handler);

}  // namespace tq::core
