/*
 * Both served endpoints hand their answer as a callback to one guard, which runs the access check
 * first and catches what either throws.
 */
#include "core/run/health_endpoint.h"

#include "util/metrics.h"
#include "util/panic.h"

namespace tq::core {

namespace {

void guarded(const char* handler, HealthRole role, net::ResponseWriter& w, const net::Request& r,
             const conf::Config& c, const std::function<void()>& answer) {
    try {
        // A refused request gets nothing more from here; the check holds the writer itself.
        if (HealthAccessGranted(role, w, r, c)) answer();
    } catch (...) {
        util::PanicRecovery(std::current_exception(), handler);
    }
}

}  // namespace

void ServeHealth(HealthRole role, net::ResponseWriter& w, const net::Request& r, const conf::Config& c,
                 const std::function<void()>& answer) {
    guarded("HealthHandler", role, w, r, c, answer);
}

void ServeMetrics(HealthRole role, net::ResponseWriter& w, const net::Request& r, const conf::Config& c) {
    guarded("MetricsHandler", role, w, r, c, [&] { WriteMetrics(w, c); });
}

void WriteMetrics(net::ResponseWriter& w, const conf::Config& c) {
    // The text is built before the header and status are set, so a throw here leaves the response
    // untouched by this function.
    const std::string text = util::metrics::Exposition(*c.Metrics);
    w.header().set("Content-Type", util::metrics::CONTENT_TYPE);
    w.writeHeader(200);
    w.write(text);
}

}  // namespace tq::core
