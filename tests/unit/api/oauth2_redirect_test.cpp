#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/oauth2_redirect.h"

namespace tq::api {
namespace {

TEST(OAuth2Redirect, OnlyPathsTheRequestsOwnHostAndAllowedHosts) {
    const std::vector<std::string> allowed = {"ok.example"};
    struct Case {
        const char* uri;
        const char* requestHost;
        bool followed;
    } cases[] = {
        {"/v1.1beta/webui", "a:17991", true},
        {"cb?x=1", "a", true},
        {"http://a:9999/cb", "a:17991", true},
        {"HTTPS://A/cb", "a", true},
        {"//a/cb", "a:1", true},
        {"http://[::1]:8/cb", "[::1]:17991", true},
        {"http://ok.example/cb", "a", true},
        {"http://evil.example/cb", "a", false},
        {"//evil.example/cb", "a", false},
        {"http://a.evil.example/", "a", false},
        {"http://a@evil.example/", "a", false},
        {"/\\evil.example/", "a", false},
        {"/cb\r\nSet-Cookie: x=1", "a", false},
        {"http://a/ cb", "a", false},
        {"javascript:alert(1)", "a", false},
        {"ftp://a/x", "a", false},
        {"http://%zz/", "a", false},
        {"http:///cb", "a", false},
        {"", "a", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AllowedRedirect(c.uri, c.requestHost, allowed).has_value(), c.followed) << c.uri << " " << c.requestHost;
}

TEST(OAuth2Redirect, CodeJoinsTheQueryInKeyOrder) {
    auto at = [](const char* uri) { return WithAuthCode(*AllowedRedirect(uri, "h", {}), "Ab3dEf7h"); };
    EXPECT_EQ(at("/cb?z=1&auth_code=old&a=2&auth_code=older"), "/cb?a=2&auth_code=Ab3dEf7h&z=1");
    EXPECT_EQ(at("http://h:1/p#frag"), "http://h:1/p?auth_code=Ab3dEf7h#frag");
    EXPECT_EQ(at("/p?"), "/p?auth_code=Ab3dEf7h");
}

TEST(OAuth2Redirect, AllowedHostsFromTheEnvironment) {
    ::setenv("TQ_OAUTH_REDIRECT_HOSTS", " UI.Example , ,b.example,", 1);
    EXPECT_EQ(OAuthRedirectHosts(), (std::vector<std::string>{"ui.example", "b.example"}));
    ::unsetenv("TQ_OAUTH_REDIRECT_HOSTS");
    EXPECT_TRUE(OAuthRedirectHosts().empty());
}

}  // namespace
}  // namespace tq::api
