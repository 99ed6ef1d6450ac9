// The narrow view tests take of a gateway kind's frame: its slots, linger,
// routes, tasks and listeners. The test thread uses it.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/gateways/frame.h"
#include "net/http_server.h"

namespace tq::core::test {

struct FrameView {
    GatewayFrame& f;

    SessionSlots& Slots() const { return f.slots_; }
    void SetLinger(std::chrono::milliseconds d) const { f.linger_time_ = d; }
    bool Routed(const std::string& pattern) const { return f.routes_->registered(pattern); }
    // The "/agent" listener's port ("" without one), then the further ones in order.
    std::string Port() const {
        std::lock_guard lk(f.mu_);
        return f.listener_ ? f.listener_->port() : "";
    }
    std::vector<std::string> MorePorts() const {
        std::lock_guard lk(f.mu_);
        std::vector<std::string> out;
        for (const auto& l : f.more_) out.push_back(l->port());
        return out;
    }
};

}  // namespace tq::core::test
