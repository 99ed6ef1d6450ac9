// The answer of an OAuth2 token endpoint. A value type: any thread, one
// writer at a time.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tq::schema {

struct Token {
    std::string AccessToken;
    std::string TokenType;
    int64_t ExpiresIn = 0;  // seconds
    std::string Scope;
    std::string JTI;

    // "access_token", "token_type", "expires_in", "scope", "jti" in this order.
    nlohmann::ordered_json ToJSON() const;
    template <typename J>
    static Token FromJSON(const J& j);
    // A body that is not a JSON object gives an empty record.
    static Token Parse(const std::string& body);
};

}  // namespace tq::schema
