// The guarded "/health" and "/metrics" answers of every role, in one place:
// the role's access control (health_access.h), then the answer; a failure on
// the way is caught and logged under the handler's name, and what was written
// until then stands. A role supplies only what is its own: the body of its
// health answer (copies of its maps for its health function) and its figures
// (role_gauges.h). On the HTTP connection's thread.
#pragma once

#include <functional>

#include "conf/config.h"
#include "core/run/health_access.h"
#include "net/http_request.h"
#include "net/http_response.h"

namespace tq::core {

// "/health": `answer` writes the role's body once the request is admitted.
void ServeHealth(HealthRole role, net::ResponseWriter& w, const net::Request& r, const conf::Config& c,
                 const std::function<void()>& answer);
// "/metrics": the role's figures and the build information in the text
// exposition format.
void ServeMetrics(HealthRole role, net::ResponseWriter& w, const net::Request& r, const conf::Config& c);
// The same answer without the access control, for a caller that has
// already admitted the request (the API mode's sign-in).
void WriteMetrics(net::ResponseWriter& w, const conf::Config& c);

}  // namespace tq::core
