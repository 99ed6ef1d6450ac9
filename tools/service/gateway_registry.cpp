/*
 * Keeps one record per gateway instance under a mutex: Register writes a record from each accepted
 * usage report, and InZone returns copies, so a caller can go on using its result after the lock
 * is released.
 */
#include "gateway_registry.h"

#include <chrono>

namespace tq::service {

void GatewayRegistry::Register(const std::string& gatewayId, const std::string& referenceId, const std::string& zone,
                               const std::string& routingUrl) {
    const std::string key = gatewayId + ":" + referenceId;
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    std::lock_guard lk(mu_);
    // try_emplace leaves an existing record in place, so a second report for "g1:r1" keeps
    // TimeCreated and overwrites only the fields assigned below.
    auto [it, fresh] = instances_.try_emplace(key);
    schema::GatewayInfo& g = it->second;
    if (fresh) g.TimeCreated = now;
    g.GatewayID = gatewayId;
    g.ReferenceID = referenceId;
    g.Zone = zone;
    g.Active = true;
    g.CFRoutingURL = routingUrl;
    g.CFURL = routingUrl;
}

schema::GatewayMap GatewayRegistry::InZone(const std::string& zone) const {
    schema::GatewayMap out;
    std::lock_guard lk(mu_);
    for (const auto& [key, g] : instances_)
        if (g.Zone == zone) out.emplace(key, g);
    return out;
}

}  // namespace tq::service
