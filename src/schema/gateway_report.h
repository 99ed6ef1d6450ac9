// The body of the gateway-list exchange, both directions: gateway key
// ("gtwId:refId") -> instance, and the handshake bytes. A value type: any
// thread, one writer at a time.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "schema/gateway_info.h"

namespace tq::schema {

using GatewayMap = std::map<std::string, GatewayInfo>;

struct GatewayReport {
    GatewayMap GatewayList;
    std::string EncryptedData;  // raw bytes; base64 in JSON

    // {"glist":{key:info,...},"data":"<base64>"}, keys in byte order.
    nlohmann::ordered_json ToJSON() const;
    std::string JSONText() const;
    // Unknown or wrong-typed members are skipped; "data" that is not base64
    // leaves the bytes empty.
    template <typename J>
    static GatewayReport FromJSON(const J& j);
    // A body that is not a JSON object gives an empty report.
    static GatewayReport Parse(const std::string& body);

    // Log text: the JSON form.
    std::string String() const { return JSONText(); }
};

}  // namespace tq::schema
