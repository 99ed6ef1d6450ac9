/*
 * Carries out what the endpoints decide: sends browsers on, issues codes and writes token answers.
 * A login's code is stored with its client and redirect address; the later exchange looks it up,
 * judges its state and hands out the token only when the code is live. The token itself is made by
 * the caller and passed through as it is.
 */
#include "api/oauth2_ops.h"

#include "api/oauth2_redirect.h"
#include "core/run/health_access.h"
#include "schema/token.h"
#include "util/log.h"

namespace tq::api {

void OAuth2::Authorization(net::ResponseWriter& w, const net::Request& r, const std::string& clientId,
                           const std::string& scope, const std::string& target) {
    util::InfoLog("authorised.");
    util::InfoLog(clientId, scope, target);
    net::redirect(w, r, target, 301);
}

// CheckTokenEndpoint has accepted the caller and the token by now; this logs the id and writes
// nothing to the response.
void OAuth2::CheckToken(net::ResponseWriter&, const net::Request&, const std::string& clientId) {
    util::InfoLog(clientId);
}

void OAuth2::CreateAuthCode(net::ResponseWriter& w, const net::Request& r, const std::string& clientId,
                            const std::string& userId, const std::string&, const util::Url& target,
                            const std::string& redirectUri) {
    // Stored with the address as the login gave it, not the parsed `target`, because StateOf
    // compares the exchange's text with it exactly.
    std::string code = OAuthList_.Issue(clientId, userId, redirectUri);
    util::DbgLog("callbackURL", redirectUri);
    net::redirect(w, r, WithAuthCode(target, code), 301);
}

void OAuth2::CreateToken(net::ResponseWriter& w, const net::Request&, const std::string&, const std::string& token) {
    util::InfoLog("token fetched.");
    schema::Token t;
    t.AccessToken = token;
    t.TokenType = "Bearer";
    // At clock second 1000000 this gives 1001200.
    t.ExpiresIn = std::chrono::duration_cast<std::chrono::seconds>((now_() + TOKEN_EXPIRY).time_since_epoch()).count();
    t.Scope = "app.auth";
    t.JTI = "MOLTR-ENC";
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    w.write(t.ToJSON().dump());
}

CodeState OAuth2::StateOf(const std::string& clientId, const std::string& code, const std::string& redirectUri) {
    auto ops = OAuthList_.Get(code);
    if (!ops || ops->ClientID != clientId) return CodeState::Unknown;
    if (!redirectUri.empty() && redirectUri != ops->RedirectURI) return CodeState::Unknown;
    // At exactly one hour the code is still live; after that it is expired, until a sweep removes
    // it and the answer becomes Unknown.
    return ops->TimeStamp + AUTH_CODE_LIFETIME < now_() ? CodeState::Expired : CodeState::Live;
}

void OAuth2::CreateTokenByAuthCode(net::ResponseWriter& w, const net::Request& r, const std::string& clientId,
                                   const std::string& code, const std::string& token) {
    switch (StateOf(clientId, code, r.form().get("redirect_uri"))) {
    case CodeState::Unknown: return core::ErrResponse(w, 401, "operation unauthorised.", "operation unauthorised.");
    case CodeState::Expired: return core::ErrResponse(w, 401, "auth_code expired.", "request unauthorised.");
    case CodeState::Live: return CreateToken(w, r, clientId, token);
    }
}

}  // namespace tq::api
