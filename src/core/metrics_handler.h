// The "/metrics" answer of every role: the role's figures and the build
// information in the text exposition format, behind the same access control
// as its "/health" (on the HTTP connection's thread); and the gauges a role
// registers at Hire.
#pragma once

#include <memory>

#include "conf/config.h"
#include "core/health_access.h"
#include "net/http_request.h"
#include "net/http_response.h"

namespace tq::core {

void ServeMetrics(HealthRole role, net::ResponseWriter& w, const net::Request& r, const conf::Config& c);
// The same answer without the access control, for a caller that has
// already admitted the request (the API mode's sign-in).
void WriteMetrics(net::ResponseWriter& w, const conf::Config& c);

// A gauge of `role`'s record read through a weak pointer, so the registry
// never keeps the role alive; a role that is gone reads 0.
template <typename R, typename Read>
void RoleGauge(const std::shared_ptr<R>& role, const char* name, const char* help, Read read) {
    std::weak_ptr<R> weak = role;
    role->Config()->Metrics->Gauge(name, help, {}, [weak, read] {
        auto r = weak.lock();
        return r ? static_cast<double>(read(*r)) : 0.0;
    });
}

}  // namespace tq::core
