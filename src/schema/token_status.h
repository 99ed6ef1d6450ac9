// The answer of a token validation ("code" "192001" means accepted). A value
// type: any thread, one writer at a time.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tq::schema {

struct TokenStatus {
    std::string Status;
    std::string Code;
    bool Accepted() const { return Code == "192001"; }
    std::string Plan;

    // "status", "code", "Plan" in this order.
    nlohmann::ordered_json ToJSON() const;
    template <typename J>
    static TokenStatus FromJSON(const J& j);
    // A body that is not a JSON object gives an empty record.
    static TokenStatus Parse(const std::string& body);
};

}  // namespace tq::schema
