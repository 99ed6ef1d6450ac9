// The cookie in which the API mode keeps a browser's token of this
// provider. Pure functions, any thread.
#pragma once

#include <chrono>
#include <string>

#include "net/http_response.h"

namespace tq::api {

inline constexpr std::chrono::hours TOKEN_COOKIE_LIFETIME{1};

// Set-Cookie value: name HEADER_CONFIG of the brand in force, the token as
// value, expiring an hour after `now`; HttpOnly (no script may read the
// token), SameSite=Lax (other sites' requests do not carry it) and, when
// served over TLS, Secure.
std::string TokenCookieText(const std::string& token, bool tls, std::chrono::system_clock::time_point now);
void SetTokenCookie(net::ResponseWriter& w, const std::string& token, bool tls,
                    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace tq::api
