// The cookie in which the API mode keeps a browser's token of this
// provider. Pure functions, any thread.
#pragma once

#include <chrono>
#include <string>

#include "net/http_response.h"

namespace tq::api {

inline constexpr std::chrono::hours TOKEN_COOKIE_LIFETIME{1};

// Set-Cookie value: name HEADER_CONFIG of the brand in force, the token as
// value, expiring an hour after `now`, for the paths below `path` (one
// cookie for the whole API, whichever path set it); HttpOnly (no script may read the
// token), SameSite=Strict (no request another site starts carries it, not
// even a followed link) and, when
// served over TLS, Secure.
std::string TokenCookieText(const std::string& token, bool tls, const std::string& path,
                            std::chrono::system_clock::time_point now);
void SetTokenCookie(net::ResponseWriter& w, const std::string& token, bool tls, const std::string& path,
                    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// Replaces any cookie set on `w` by one that removes the token (sign-out).
void ClearTokenCookie(net::ResponseWriter& w, bool tls, const std::string& path);

}  // namespace tq::api
