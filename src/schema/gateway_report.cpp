/*
 * Converts the gateway-list body between its record and JSON text, leaving the single instances to
 * GatewayInfo.
 */
#include "schema/gateway_report.h"

#include "schema/json_fold.h"
#include "util/base64.h"

namespace tq::schema {

nlohmann::ordered_json GatewayReport::ToJSON() const {
    nlohmann::ordered_json list = nlohmann::ordered_json::object();
    for (const auto& [key, info] : GatewayList) list[key] = info.ToJSON();
    nlohmann::ordered_json j;
    j["glist"] = std::move(list);
    // Base64 lets arbitrary bytes through; dump() throws on a string that is not valid UTF-8.
    j["data"] = util::Base64Encode(EncryptedData);
    return j;
}

std::string GatewayReport::JSONText() const { return ToJSON().dump(); }

template <typename J>
GatewayReport GatewayReport::FromJSON(const J& j) {
    GatewayReport r;
    VisitMembers(j, {"glist", "data"}, [&](size_t i, const auto& v) {
        if (i == 1) {
            if (!v.is_string()) return;
            try {
                r.EncryptedData = util::Base64Decode(v.template get<std::string>());
            } catch (const std::exception&) {
                // Also drops bytes taken from an earlier duplicate of "data", so the last text
                // decides even when it cannot be decoded.
                r.EncryptedData.clear();
            }
            return;
        }
        if (!v.is_object()) return;
        // A later duplicate list replaces the earlier one instead of merging: "glist" with key a,
        // then "GLIST" with key b, leaves only b. Entries that are not objects are left out.
        r.GatewayList.clear();
        for (auto it = v.begin(); it != v.end(); ++it)
            if (it.value().is_object()) r.GatewayList[it.key()] = GatewayInfo::FromJSON(it.value());
    });
    return r;
}
template GatewayReport GatewayReport::FromJSON(const nlohmann::json&);
template GatewayReport GatewayReport::FromJSON(const nlohmann::ordered_json&);

GatewayReport GatewayReport::Parse(const std::string& body) {
    auto j = ParseJSON(body);
    return j ? FromJSON(*j) : GatewayReport{};
}

}  // namespace tq::schema
