/*
 * Answers a metrics request with the configuration's registry rendered as text, after the access
 * check for the given role.
 */
#include "core/metrics_handler.h"

#include "util/metrics.h"
#include "util/panic.h"

namespace tq::core {

void ServeMetrics(HealthRole role, net::ResponseWriter& w, const net::Request& r, const conf::Config& c) {
    try {
        if (HealthAccessGranted(role, w, r, c)) WriteMetrics(w, c);
    } catch (...) {
        util::PanicRecovery(std::current_exception(), "MetricsHandler");
    }
}

void WriteMetrics(net::ResponseWriter& w, const conf::Config& c) {
    // Rendered before the response is touched, so an exception here leaves no half-written 200
    // answer.
    const std::string text = util::metrics::Exposition(*c.Metrics);
    w.header().set("Content-Type", util::metrics::CONTENT_TYPE);
    w.writeHeader(200);
    w.write(text);
}

}  // namespace tq::core
