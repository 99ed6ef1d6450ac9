/*
 * Converts a token validation's answer between its record and JSON.
 */
#include "schema/token_status.h"

#include "schema/json_fold.h"

namespace tq::schema {

nlohmann::ordered_json TokenStatus::ToJSON() const {
    nlohmann::ordered_json j;
    j["status"] = Status;
    j["code"] = Code;
    j["Plan"] = Plan;
    return j;
}

template <typename J>
TokenStatus TokenStatus::FromJSON(const J& j) {
    TokenStatus s;
    VisitMembers(j, {"status", "code", "Plan"}, [&](size_t i, const auto& v) {
        // The index follows the name list above. Only texts are taken: a "code" sent as the number
        // 192001 leaves Code empty, and Accepted() is then false.
        ReadText(v, i == 0 ? s.Status : i == 1 ? s.Code : s.Plan);
    });
    return s;
}
template TokenStatus TokenStatus::FromJSON(const nlohmann::json&);
template TokenStatus TokenStatus::FromJSON(const nlohmann::ordered_json&);

TokenStatus TokenStatus::Parse(const std::string& body) {
    auto j = ParseJSON(body);
    return j ? FromJSON(*j) : TokenStatus{};
}

}  // namespace tq::schema
