/*
 * Converts a gateway record to JSON and back, writing members in a fixed order and reading them in
 * whatever order they come.
 */
#include "schema/gateway_info.h"

#include "schema/json_fold.h"

namespace tq::schema {

nlohmann::ordered_json GatewayInfo::ToJSON() const {
    nlohmann::ordered_json j;
    j["gtwId"] = GatewayID;
    j["zone"] = Zone;
    j["refId"] = ReferenceID;
    j["timeCreated"] = TimeCreated;
    j["active"] = Active;
    j["CFRoutingURL"] = CFRoutingURL;
    j["CFURL"] = CFURL;
    return j;
}

// Starts from a default record, so a member that is absent or of the wrong type keeps its default,
// such as 0 for the time.
template <typename J>
GatewayInfo GatewayInfo::FromJSON(const J& j) {
    GatewayInfo g;
    VisitMembers(j, {"gtwId", "zone", "refId", "timeCreated", "active", "CFRoutingURL", "CFURL"},
                 [&](size_t i, const auto& v) {
                     // The case numbers are positions in the name list above, so a name added or
                     // moved there needs the same change here; `default` stands for index 6,
                     // "CFURL".
                     switch (i) {
                         case 0: ReadText(v, g.GatewayID); break;
                         case 1: ReadText(v, g.Zone); break;
                         case 2: ReadText(v, g.ReferenceID); break;
                         case 3: ReadInt(v, g.TimeCreated); break;
                         case 4: ReadBool(v, g.Active); break;
                         case 5: ReadText(v, g.CFRoutingURL); break;
                         default: ReadText(v, g.CFURL); break;
                     }
                 });
    return g;
}
// The template's body is visible only in this source file, so both JSON types that callers may
// pass are instantiated here.
template GatewayInfo GatewayInfo::FromJSON(const nlohmann::json&);
template GatewayInfo GatewayInfo::FromJSON(const nlohmann::ordered_json&);

}  // namespace tq::schema
