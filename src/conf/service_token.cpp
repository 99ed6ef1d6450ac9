// Tasks: one per call (TokenRefresh, TokenValidation, GroupValidation); each
// shares the caller's record and writes only its OAuthToken.
#include "conf/service_calls.h"
#include "conf/service_metrics.h"
#include "conf/service_request.h"
#include "net/url_values.h"

namespace tq::conf {

using detail::Auth;

Answer<schema::Token> TokenRefresh(ConfigPtr c) {
    return detail::startCall<schema::Token>(
        "TokenRefresh", std::nullopt, detail::Metered(c, "token_refresh", [c]() -> std::optional<schema::Token> {
        net::Values form;
        form.set("grant_type", "client_credentials");
        form.set("client_id", c->ClientId);
        form.set("client_secret", c->ClientSecret);
        form.set("response_type", "token");
        HttpRequest req = NewRequest("POST", c->OAuthURL.String(), form.encode());
        req.Header.set("Content-Type", "application/x-www-form-urlencoded");
        std::string body = detail::requestOrFail(*c, req, "token refresh failed.");
        schema::Token token = schema::Token::Parse(body);
        if (token.AccessToken.empty()) detail::fail(body);
        c->SetOAuthToken(token.AccessToken);
        return token;
    }));
}

Answer<schema::TokenStatus> TokenValidation(ConfigPtr c) {
    return detail::startCall<schema::TokenStatus>(
        "TokenValidation", std::nullopt,
        detail::Metered(c, "token_validation", [c]() -> std::optional<schema::TokenStatus> {
            auto req = detail::serviceRequest(*c, "POST", "/api/token/validate", Auth::Bearer, c->OAuthToken());
            req.Header.set(HEADER_AGENT_ID, c->Id);
            req.Header.set(HEADER_AGENT_KIND, c->ClientType);
            return schema::TokenStatus::Parse(detail::requestOrFail(*c, req, "token validation call failed."));
        }));
}

Answer<schema::GroupList> GroupValidation(ConfigPtr c) {
    return detail::startCall<schema::GroupList>(
        "GroupValidation", std::nullopt,
        detail::Metered(c, "group_validation", [c]() -> std::optional<schema::GroupList> {
            const std::string path = "/admin/accounts/validate?agtId1=" + util::QueryEscape(c->Id) +
                                     "&agtId2=" + util::QueryEscape(c->TargetServerId);
            auto req = detail::serviceRequest(*c, "GET", path, Auth::Basic, c->BasicToken);
            return schema::GroupList::Parse(detail::requestOrFail(*c, req, "group validation call failed."));
        }));
}

}  // namespace tq::conf
