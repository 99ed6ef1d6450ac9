// The role's figures of its service calls: the latency of every call by
// kind (tq_service_call_seconds) and the calls that failed
// (tq_service_call_failures_total: a failure thrown, or no answer). Runs on
// the call's own task; the registry is shared with the role's record.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include "conf/config.h"
#include "util/metrics.h"

namespace tq::conf::detail {

// `work` as it is, measured under `kind`.
template <typename Work>
auto Metered(const ConfigPtr& c, const char* kind, Work work) {
    return [metrics = c->Metrics, kind, work = std::move(work)]() mutable {
        auto& seconds = metrics->HistogramOf("tq_service_call_seconds", "Service calls, by kind: their latency.",
                                             {{"kind", kind}});
        auto& failures =
            metrics->CounterOf("tq_service_call_failures_total", "Service calls that failed, by kind.", {{"kind", kind}});
        const auto start = std::chrono::steady_clock::now();
        const auto observe = [&] {
            seconds.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        };
        try {
            auto value = work();
            observe();
            if (!value) failures.Add();
            return value;
        } catch (...) {
            observe();
            failures.Add();
            throw;
        }
    };
}

}  // namespace tq::conf::detail
