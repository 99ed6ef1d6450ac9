/*
 * Pins the exact Set-Cookie text that carries the token, with and without Secure, and the text
 * that removes it again. Time is passed in as a value, so the expiry can be compared literally.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "api/oauth2_cookie.h"
#include "util/log.h"

namespace tq::api {
namespace {

TEST(OAuth2Cookie, TokenCookieIsHiddenFromScriptsAndOtherSites) {
    util::SetBrand(util::ProductBrand());
    // 10:00 on the day; the cookie is expected to expire one hour later, at 11:00 GMT.
    const auto at = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours(10);
    const std::string token = "c2ln+/==.bWVzc2FnZQ==";
    EXPECT_EQ(TokenCookieText(token, false, "/v1.1beta/", at),
              "tq-config=" + token +
                  "; Path=/v1.1beta/; Expires=Wed, 04 Mar 2026 11:00:00 GMT; HttpOnly; SameSite=Strict");
    EXPECT_EQ(TokenCookieText(token, true, "/v1.1beta/", at),
              "tq-config=" + token +
                  "; Path=/v1.1beta/; Expires=Wed, 04 Mar 2026 11:00:00 GMT; HttpOnly; Secure; SameSite=Strict");

    // The sign-out's cookie replaces the one the request renewed.
    net::ResponseWriter w(nullptr, nullptr);
    // Set first, then clear: the whole list of Set-Cookie values is compared, so a leftover first
    // cookie would fail the test.
    SetTokenCookie(w, token, false, "/v1.1beta/", at);
    ClearTokenCookie(w, false, "/v1.1beta/");
    EXPECT_EQ(w.header().values("Set-Cookie"),
              std::vector<std::string>{"tq-config=; Path=/v1.1beta/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; "
                                       "Max-Age=0; HttpOnly; SameSite=Strict"});
}

}  // namespace
}  // namespace tq::api
