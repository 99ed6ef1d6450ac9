// The API mode's sign-in: the token cookie, the authorisation code of the
// provider's login, or two "Authorization" fields; anything else sends the
// browser to the provider.
#include <nlohmann/json.hpp>

#include "api/agent_api_mode.h"
#include "api/oauth2_cookie.h"
#include "api/oauth2_mode.h"
#include "conf/http_client.h"
#include "net/url_values.h"
#include "util/base64.h"
#include "util/log.h"

namespace tq::api {

namespace {

// The query is left out, so the address sent to the login and the one named when the code comes
// back in the query are the same text. An X-Forwarded-For field selects https even when this
// server itself runs without TLS.
std::string originOf(const net::Request& r, bool tls) {
    const bool https = tls || !r.header.get("X-Forwarded-For").empty();
    return std::string(https ? "https" : "http") + "://" + r.host + r.path;
}

}  // namespace

// Tries the cookie, then the code, then the header fields, and assigns token only after
// EnforceToken has accepted it. On nullopt the redirect is already written, so the caller must not
// write another answer.
std::optional<APIMode::SignIn> APIMode::Authenticate(net::ResponseWriter& w, net::Request& r) {
    const std::string origin = originOf(r, p_.TLS);
    std::optional<std::string> token;
    bool byHeader = false;
    // A refused cookie is only logged: token stays empty and the request can still sign in by code
    // or by header fields.
    if (auto cookie = r.cookie(util::brand().HEADER_CONFIG)) {
        util::DbgLog("verify cookie.");
        try {
            EnforceToken(cookie->value);
            token = cookie->value;
        } catch (const std::exception& e) {
            util::DbgLog("token enforcement failed.", e.what());
        }
    }
    // Unlike a bad cookie, a failed code ends the attempt with a new redirect; the Authorization
    // fields are not tried after it.
    if (!token && r.rawQuery.find("auth_code") != std::string::npos) {
        util::DbgLog("validate auth_code.");
        try {
            auto t = FetchTokenByAuthCode(r.form().get("auth_code"), origin);
            util::DbgLog("tjn", t.TokenType, t.ExpiresIn, t.Scope, t.JTI);
            // A token that the next request would refuse is no sign-in.
            EnforceToken(t.AccessToken);
            token = t.AccessToken;
        } catch (const std::exception&) {
            RedirectAuthForm(w, origin);
            return std::nullopt;
        }
    }
    if (!token) {
        auto fields = r.header.values("Authorization");
        // Exactly two fields are required and only the second is read, as the token. None, one or
        // three lead to the login.
        if (fields.size() != 2) {
            util::DbgLog("Unauthorised access.");
            RedirectAuthForm(w, origin);
            return std::nullopt;
        }
        util::DbgLog("validate auth header.");
        try {
            EnforceToken(fields[1]);
        } catch (const std::exception& e) {
            util::DbgLog("token enforcement failed.", e.what());
            RedirectAuthForm(w, origin);
            return std::nullopt;
        }
        util::DbgLog("auth header validated. set cookie.");
        token = fields[1];
        byHeader = true;
    }
    util::DbgLog("authenticated. reset the cookie.");
    // Runs for all three ways in, so a sign-in by code or by header fields also leaves a cookie
    // for the next request.
    SetTokenCookie(w, *token, p_.TLS, prefix_);
    return SignIn{*token, !byHeader};
}

void APIMode::RedirectAuthForm(net::ResponseWriter& w, const std::string& origin) const {
    util::Url target = util::Url::Parse(p_.OAuth2URL);
    // Checked before any header is set, so the exception leaves the response untouched. It passes
    // through Authenticate to that method's caller.
    if (target.Scheme.empty() || target.Host.empty())
        throw util::UrlError("parse \"" + p_.OAuth2URL + "\": not an absolute address");
    util::DbgLog(origin);
    // Parameters already in the configured address are kept, except those that the set calls below
    // replace.
    net::Values q = net::parseQuery(target.RawQuery);
    q.set("client_id", p_.ClientID);
    q.set("redirect_uri", origin);
    q.set("response_type", "code");
    q.set("login_hint", nlohmann::json{{"origin", util::brand().HEADER_CONFIG}}.dump());
    std::string scope;
    try {
        // Scopes are joined by commas, "a" and "b" giving "a,b". If loading throws, the fallback
        // below overwrites whatever was joined so far.
        for (const auto& s : p_.Cert->GetScopeList()) scope += (scope.empty() ? "" : ",") + s;
    } catch (const std::exception& e) {
        util::DbgLog("scope loading error:", e.what(), "will continie without specifying a scope");
        scope = "app.auth";
    }
    q.set("scope", scope);
    target.Path = "/oauth/authorize";
    target.RawPath.clear();
    target.RawQuery = q.encode();
    const std::string location = target.String();
    util::DbgLog(location);
    w.header().set("Location", location);
    // A 301 is kept by browsers for good: the page's own address would
    // lead to the login ever after, signed in or not.
    w.header().set("Cache-Control", "no-store");
    w.writeHeader(301);
}

// Uses only the provider's scheme and host from the configured address: path and query are
// replaced or cleared, and the parameters travel in the form body.
schema::Token APIMode::FetchTokenByAuthCode(const std::string& code, const std::string& origin) const {
    util::Url target = util::Url::Parse(p_.OAuth2URL);
    target.Path = "/oauth/token";
    target.RawPath.clear();
    target.RawQuery.clear();
    net::Values form;
    form.set("grant_type", "authorization_code");
    form.set("code", code);
    // A code the provider sent elsewhere (the login named another target)
    // is no sign-in here.
    form.set("redirect_uri", origin);
    auto req = conf::NewRequest("POST", target.String(), form.encode());
    req.Header.set("Content-Type", "application/x-www-form-urlencoded");
    // HTTP Basic credentials are the Base64 form of "id:secret", which authenticates this client
    // to the provider apart from the code itself.
    req.Header.set("Authorization", "Basic " + util::Base64Encode(p_.ClientID + ":" + p_.ClientSecret));
    auto body = conf::ServiceReq(req, p_.Proxy);
    if (!body) throw std::runtime_error("empty auth response.");
    return schema::Token::Parse(*body);
}

// Returns normally only for a token of exactly two pieces that the certificate validates. The
// certificate's own reason is replaced by a fixed message, so callers log no more than that.
void APIMode::EnforceToken(const std::string& token) const {
    auto pieces = SplitDots(token);
    if (pieces.size() != 2) throw std::runtime_error("invalid bearer token format.");
    try {
        p_.Cert->ValidateToken(pieces[0], pieces[1], TOKEN_LIFETIME_MINUTES);
    } catch (const std::exception&) {
        throw std::runtime_error("invalid bearer token.");
    }
}

}  // namespace tq::api
