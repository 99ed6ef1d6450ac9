// One gateway instance known to the management service. A value type: any
// thread, one writer at a time.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tq::schema {

struct GatewayInfo {
    std::string GatewayID;
    std::string Zone;
    std::string ReferenceID;
    int64_t TimeCreated = 0;
    bool Active = false;
    std::string CFRoutingURL;
    std::string CFURL;

    // "gtwId", "zone", "refId", "timeCreated", "active", "CFRoutingURL", "CFURL".
    nlohmann::ordered_json ToJSON() const;
    template <typename J>
    static GatewayInfo FromJSON(const J& j);

    bool operator==(const GatewayInfo&) const = default;
};

}  // namespace tq::schema
