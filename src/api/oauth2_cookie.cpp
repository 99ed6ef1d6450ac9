/*
 * Builds the Set-Cookie text that stores or removes a browser's token; both go through one helper,
 * so name, path and flags agree.
 */
#include "api/oauth2_cookie.h"

#include "net/http_request.h"
#include "util/log.h"

namespace tq::api {

namespace {

std::string cookieText(net::Cookie c, bool tls, const std::string& path) {
    c.name = util::brand().HEADER_CONFIG;
    c.path = path;
    c.httpOnly = true;
    c.secure = tls;
    return net::cookieText(c) + "; SameSite=Strict";
}

}  // namespace

std::string TokenCookieText(const std::string& token, bool tls, const std::string& path,
                            std::chrono::system_clock::time_point now) {
    net::Cookie c;
    c.value = token;
    c.expires = now + TOKEN_COOKIE_LIFETIME;
    return cookieText(c, tls, path);
}

void ClearTokenCookie(net::ResponseWriter& w, bool tls, const std::string& path) {
    net::Cookie c;
    // An expiry at the epoch has long passed, so the browser drops the cookie. It matches cookies
    // by name and path, so `path` must equal the one used when setting.
    c.expires = std::chrono::system_clock::time_point{};
    c.maxAge = -1;
    w.header().del("Set-Cookie");
    w.header().add("Set-Cookie", cookieText(c, tls, path));
}

void SetTokenCookie(net::ResponseWriter& w, const std::string& token, bool tls, const std::string& path,
                    std::chrono::system_clock::time_point now) {
    // Added rather than set, so other cookies on the response stay.
    w.header().add("Set-Cookie", TokenCookieText(token, tls, path, now));
}

}  // namespace tq::api
