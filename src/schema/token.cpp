/*
 * Converts a token endpoint's answer between its record and JSON.
 */
#include "schema/token.h"

#include "schema/json_fold.h"

namespace tq::schema {

nlohmann::ordered_json Token::ToJSON() const {
    nlohmann::ordered_json j;
    j["access_token"] = AccessToken;
    j["token_type"] = TokenType;
    j["expires_in"] = ExpiresIn;
    j["scope"] = Scope;
    j["jti"] = JTI;
    return j;
}

// Wrong-typed members keep their defaults: "expires_in" sent as the text "3600" leaves ExpiresIn
// at 0.
template <typename J>
Token Token::FromJSON(const J& j) {
    Token t;
    VisitMembers(j, {"access_token", "token_type", "expires_in", "scope", "jti"}, [&](size_t i, const auto& v) {
        // The cases follow the order of the names passed to VisitMembers, and `default` takes the
        // last, "jti"; both must change together.
        switch (i) {
            case 0: ReadText(v, t.AccessToken); break;
            case 1: ReadText(v, t.TokenType); break;
            case 2: ReadInt(v, t.ExpiresIn); break;
            case 3: ReadText(v, t.Scope); break;
            default: ReadText(v, t.JTI); break;
        }
    });
    return t;
}
template Token Token::FromJSON(const nlohmann::json&);
template Token Token::FromJSON(const nlohmann::ordered_json&);

Token Token::Parse(const std::string& body) {
    auto j = ParseJSON(body);
    // JSON that is not an object, such as an array, parses but has no members to visit, so it too
    // gives an empty record.
    return j ? FromJSON(*j) : Token{};
}

}  // namespace tq::schema
