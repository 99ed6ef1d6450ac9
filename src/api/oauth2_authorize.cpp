// "/oauth/authorize": the login page, the logins it sends, and the shortcut
// for a browser that already holds a token of this provider.
#include "api/oauth2_mode.h"
#include "api/oauth2_redirect.h"
#include "core/run/health_access.h"
#include "net/file_server.h"
#include "util/log.h"

namespace tq::api {

void OAuth2Mode::AuthorizeEndpoint(net::ResponseWriter& w, net::Request& r) {
    const net::Values form = r.form();
    if (!form.get("usr_pwd").empty()) return login(w, r, form);
    const std::string clientId = form.get("client_id");
    const std::string redirectUri = form.get("redirect_uri");
    if (bearerShortcut(r, clientId)) {
        if (!redirectTarget(w, r, redirectUri)) return;
        return ops_.Authorization(w, r, clientId, form.get("scope"), redirectUri);
    }
    // The page takes a password: no other site may frame it.
    w.header().set("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
    w.header().set("X-Frame-Options", "DENY");
    net::serveFile(w, r, assets_ + "/login.html");
}

void OAuth2Mode::login(net::ResponseWriter& w, net::Request& r, const net::Values& form) {
    const std::string userId = form.get("usr_id");
    if (!credentialsAccepted(r, userId, form.get("usr_pwd"), Proof::SignIn)) {
        const bool https = tls_ || !r.header.get("X-Forwarded-For").empty();
        const std::string back =
            std::string(https ? "https" : "http") + "://" + r.host + r.path + "?" + r.rawQuery + "&err_code=csc_invalid";
        util::DbgLog(back);
        return net::redirect(w, r, back, 301);
    }
    const std::string redirectUri = form.get("redirect_uri");
    auto target = redirectTarget(w, r, redirectUri);
    if (!target) return;
    ops_.CreateAuthCode(w, r, form.get("client_id"), userId, form.get("scope"), *target, redirectUri);
}

std::optional<util::Url> OAuth2Mode::redirectTarget(net::ResponseWriter& w, const net::Request& r,
                                                    const std::string& uri) {
    auto target = AllowedRedirect(uri, r.host, redirectHosts_);
    if (!target) core::ErrResponse(w, 400, "invalid redirect_uri", "redirect address not allowed.");
    return target;
}

// Exactly two Authorization fields, the second a token of this provider
// made within its hour.
bool OAuth2Mode::bearerShortcut(const net::Request& r, const std::string& clientId) const {
    auto fields = r.header.values("Authorization");
    if (fields.size() != 2 || clientId.empty()) return false;
    auto pieces = SplitDots(fields[1]);
    if (pieces.size() != 2) return false;
    try {
        cert_->ValidateToken(pieces[0], pieces[1], TOKEN_LIFETIME_MINUTES);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace tq::api
