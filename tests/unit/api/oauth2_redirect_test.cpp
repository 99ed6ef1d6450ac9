/*
 * Checks which redirect targets the OAuth2 provider accepts, what address it sends the browser to,
 * and where its extra hosts come from. AllowedRedirect yields a value only for an accepted target,
 * and WithAuthCode turns that value into the final address. One test compares the verdicts with a
 * fixed table, while another lets a real URL parser judge the finished addresses. The last test
 * changes the process environment and clears it again.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/oauth2_redirect.h"
#include "unit/api/browser_url.h"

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
        // What browsers read as another host: runs of slashes, tabs and
        // newlines dropped, slashes encoded, "scheme:" without slashes.
        {"///evil.example/x", "a", false},
        {"////evil.example", "a", false},
        {"http:////evil.example/", "a", false},
        {"https:evil.example", "a", false},
        {"https:/evil.example", "a", false},
        {"http:evil.example/x", "a", false},
        {"/\t/evil.example", "a", false},
        {"/\n/evil.example", "a", false},
        {"\t//evil.example", "a", false},
        {"/%2Fevil.example/", "a", false},
        {"%2F%2Fevil.example", "a", false},
        {"/%2f%2fevil.example", "a", false},
        {"/%5Cevil.example", "a", false},
        {"http://evil.example%2F@a/", "a", false},
        {"http://a%2F@evil.example/", "a", false},
        {"//", "a", false},
        {"//?x", "a", false},
        // Paths and the own host stay allowed, whatever follows the path.
        {"/cb%2Fx", "a", true},
        {"/cb?next=%2F%2Fevil.example", "a", true},
        {"/cb#//evil.example", "a", true},
        {"../..//evil.example", "a", true},
        {"http://a/%2F%2Fevil.example", "a", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AllowedRedirect(c.uri, c.requestHost, allowed).has_value(), c.followed) << c.uri << " " << c.requestHost;
}

// Every target the provider follows, with the code added, must lead a
// browser (node's WHATWG URL, resolved against the provider's own page) to
// the request's host or an allowed one.
TEST(OAuth2Redirect, BrowsersResolveEveryFollowedTargetToAnAllowedHost) {
    const std::vector<std::string> allowed = {"ok.example"};
    // Accepted and refused shapes are mixed here without a verdict. Refused ones are skipped
    // below, so a new entry only has to resolve to an allowed host if AllowedRedirect lets it
    // through.
    const std::vector<std::string> targets = {
        "/cb", "cb", "./cb", "../../cb", "//a/cb", "//a:1/cb", "http://a:9/cb", "https://ok.example/cb", "HTTP://A/cb",
        "///evil.example/x", "////evil.example", "/\\evil.example", "\\\\evil.example", "http:evil.example",
        "https:evil.example", "https:/evil.example", "https:///evil.example", "http:\\\\evil.example",
        "/\t/evil.example", "/\n/evil.example", "\t//evil.example", " //evil.example", "/%2Fevil.example",
        "%2F%2Fevil.example", "/%5Cevil.example", "/.//evil.example", "/..//evil.example", ".//evil.example",
        "http://evil.example%2F@a/", "http://a%2F@evil.example/", "http://a@evil.example/", "http://evil.example\\@a/",
        "//evil.example%2F@a", "http://a#@evil.example/", "http://a?@evil.example/", "/cb#//evil.example",
        "javascript:alert(1)", "data:text/html,x", "http://[::1]/cb", "http://0x7f.1/cb", "http://a./cb",
    };
    std::vector<std::string> followed;  // each target and its address with the code
    for (const auto& t : targets)
        if (auto u = AllowedRedirect(t, "a:17991", allowed))
            followed.insert(followed.end(), {t, WithAuthCode(*u, "Ab3dEf7h")});
    // Guards against passing with an empty list. Each followed target adds two entries, itself and
    // its address with the code, so 18 entries mean nine targets, as many as the plain ones that
    // open the list.
    ASSERT_GE(followed.size(), 18u);
    auto hosts = test::BrowserHostnames("http://a:17991/oauth/authorize", followed);
    // The loop pairs hosts[i] with followed[i], so a missing answer has to stop the test before
    // any index is used.
    ASSERT_EQ(hosts.size(), followed.size());
    for (size_t i = 0; i < hosts.size(); ++i)
        EXPECT_TRUE(hosts[i] == "a" || hosts[i] == "ok.example") << followed[i] << " -> " << hosts[i];
}

TEST(OAuth2Redirect, CodeJoinsTheQueryInKeyOrder) {
    // Dereferences the result unchecked, so a uri used here must be one AllowedRedirect accepts.
    // With no extra hosts given, that means a path or the host "h".
    auto at = [](const char* uri) { return WithAuthCode(*AllowedRedirect(uri, "h", {}), "Ab3dEf7h"); };
    // Both old auth_code values give way to the single new one, and the keys come out sorted: a,
    // auth_code, z.
    EXPECT_EQ(at("/cb?z=1&auth_code=old&a=2&auth_code=older"), "/cb?a=2&auth_code=Ab3dEf7h&z=1");
    // The code goes into the query, ahead of the fragment, and the port stays in the address.
    EXPECT_EQ(at("http://h:1/p#frag"), "http://h:1/p?auth_code=Ab3dEf7h#frag");
    EXPECT_EQ(at("/p?"), "/p?auth_code=Ab3dEf7h");
}

TEST(OAuth2Redirect, AllowedHostsFromTheEnvironment) {
    ::setenv("TQ_OAUTH_REDIRECT_HOSTS", " UI.Example , ,b.example,", 1);
    // Splitting at commas gives " UI.Example ", " ", "b.example" and "". Trimming and lowercasing
    // leave two names, and the blank pieces are dropped.
    EXPECT_EQ(OAuthRedirectHosts(), (std::vector<std::string>{"ui.example", "b.example"}));
    ::unsetenv("TQ_OAUTH_REDIRECT_HOSTS");
    EXPECT_TRUE(OAuthRedirectHosts().empty());
}

}  // namespace
}  // namespace tq::api
