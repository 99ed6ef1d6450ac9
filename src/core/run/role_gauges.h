// The gauges of every role's "/metrics": their names and help texts in one
// table (role_gauges.cpp), the figures read from the role's record. Registered
// at Hire; read on the HTTP connection's thread.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <memory>
#include <vector>

#include "core/run/health_access.h"

namespace tq::core {

struct GaugeText {
    const char* name;
    const char* help;
};

// `role`'s gauges, in the order in which its figures come.
std::vector<GaugeText> GaugeTextsOf(HealthRole role);

// Registers `kind`'s gauges on the role's registry, each reading its place in
// `figures` through a weak pointer, so the registry never keeps the role
// alive; a role that is gone reads 0.
template <typename R, size_t N>
void RoleGauges(const std::shared_ptr<R>& role, HealthRole kind, std::array<size_t, N> (*figures)(R&)) {
    const auto texts = GaugeTextsOf(kind);
    assert(texts.size() == N);
    std::weak_ptr<R> weak = role;
    for (size_t i = 0; i < texts.size() && i < N; ++i)
        role->Config()->Metrics->Gauge(texts[i].name, texts[i].help, {}, [weak, figures, i] {
            auto r = weak.lock();
            return r ? static_cast<double>(figures(*r)[i]) : 0.0;
        });
}

}  // namespace tq::core
