// Tasks: one per call (TokenRefresh, TokenValidation, GroupValidation), or
// none when AwaitHere makes it or a kept answer is reused; each shares the
// caller's record and writes only its OAuthToken, and the validations share
// the caches of their positive answers.
#include "conf/answer_cache.h"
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

namespace {

// The admission questions come in bursts and ask without changing anything,
// so they may share kept connections.
constexpr bool kKeepConnection = true;

AnswerCache<schema::TokenStatus>& acceptedTokens() {
    static AnswerCache<schema::TokenStatus> kept;
    return kept;
}

AnswerCache<schema::GroupList>& sharedGroups() {
    static AnswerCache<schema::GroupList> kept;
    return kept;
}

// Every part a request is made of, so that a kept answer is only reused for
// the very same question.
std::string keyOf(const Config& c, std::initializer_list<std::string> parts) {
    std::string key = c.ServiceURL.String() + '\n' + c.Zone + '\n' + c.Proxy.String();
    for (const auto& p : parts) key += '\n' + p;
    return key;
}

}  // namespace

Answer<schema::TokenStatus> TokenValidation(ConfigPtr c) {
    std::string key = keyOf(*c, {c->OAuthToken(), c->Id, c->ClientType});
    if (auto kept = acceptedTokens().Find(key)) return detail::answered(std::move(*kept));
    return detail::startCall<schema::TokenStatus>(
        "TokenValidation", std::nullopt,
        detail::Metered(c, "token_validation", [c, key = std::move(key)]() -> std::optional<schema::TokenStatus> {
            auto req = detail::serviceRequest(*c, "POST", "/api/token/validate", Auth::Bearer, c->OAuthToken());
            req.Header.set(HEADER_AGENT_ID, c->Id);
            req.Header.set(HEADER_AGENT_KIND, c->ClientType);
            auto status = schema::TokenStatus::Parse(
                detail::requestOrFail(*c, req, "token validation call failed.", kKeepConnection));
            if (status.Accepted()) acceptedTokens().Keep(key, status);
            return status;
        }));
}

Answer<schema::GroupList> GroupValidation(ConfigPtr c) {
    std::string key = keyOf(*c, {c->BasicToken, c->Id, c->TargetServerId});
    if (auto kept = sharedGroups().Find(key)) return detail::answered(std::move(*kept));
    return detail::startCall<schema::GroupList>(
        "GroupValidation", std::nullopt,
        detail::Metered(c, "group_validation", [c, key = std::move(key)]() -> std::optional<schema::GroupList> {
            const std::string path = "/admin/accounts/validate?agtId1=" + util::QueryEscape(c->Id) +
                                     "&agtId2=" + util::QueryEscape(c->TargetServerId);
            auto req = detail::serviceRequest(*c, "GET", path, Auth::Basic, c->BasicToken);
            auto groups = schema::GroupList::Parse(
                detail::requestOrFail(*c, req, "group validation call failed.", kKeepConnection));
            if (!groups.GroupIds.empty()) sharedGroups().Keep(key, groups);
            return groups;
        }));
}

}  // namespace tq::conf
