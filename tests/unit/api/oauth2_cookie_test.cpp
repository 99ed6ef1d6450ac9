#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "api/oauth2_cookie.h"
#include "util/log.h"

namespace tq::api {
namespace {

TEST(OAuth2Cookie, TokenCookieIsHiddenFromScriptsAndOtherSites) {
    util::SetBrand(util::ProductBrand());
    const auto at = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours(10);
    const std::string token = "c2ln+/==.bWVzc2FnZQ==";
    EXPECT_EQ(TokenCookieText(token, false, at),
              "tq-config=" + token + "; Expires=Wed, 04 Mar 2026 11:00:00 GMT; HttpOnly; SameSite=Lax");
    EXPECT_EQ(TokenCookieText(token, true, at),
              "tq-config=" + token + "; Expires=Wed, 04 Mar 2026 11:00:00 GMT; HttpOnly; Secure; SameSite=Lax");
}

}  // namespace
}  // namespace tq::api
