#include "api/oauth2_cookie.h"

#include "net/http_request.h"
#include "util/log.h"

namespace tq::api {

std::string TokenCookieText(const std::string& token, bool tls, std::chrono::system_clock::time_point now) {
    net::Cookie c;
    c.name = util::brand().HEADER_CONFIG;
    c.value = token;
    c.expires = now + TOKEN_COOKIE_LIFETIME;
    c.httpOnly = true;
    c.secure = tls;
    return net::cookieText(c) + "; SameSite=Lax";
}

void SetTokenCookie(net::ResponseWriter& w, const std::string& token, bool tls,
                    std::chrono::system_clock::time_point now) {
    w.header().add("Set-Cookie", TokenCookieText(token, tls, now));
}

}  // namespace tq::api
