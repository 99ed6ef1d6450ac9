// The admin page of a running tq-service, through curl: only the admin
// credential opens it (as a bearer token or a sign-in's session cookie),
// its JSON says what the admin command says, a revocation is a same-site
// POST and counts at the token's next validation, wrong credentials are
// bounded.
#include <gtest/gtest.h>

#include "e2e/service_store_support.h"
#include "support/curl.h"

namespace tq::test {
namespace {

const std::string kAdminToken = "the-admin-token-of-the-tests";

ServiceOptions withAdmin() {
    ServiceOptions o;
    o.moreSettings.push_back("admin: {token_sha256: \"" + Sha256Hex(kAdminToken) + "\"}");
    return o;
}

std::vector<std::string> bearer(const std::string& token) { return {"-H", "Authorization: Bearer " + token}; }

nlohmann::json apiJson(const std::string& url) {
    const CurlAnswer a = Curl(url, bearer(kAdminToken));
    EXPECT_EQ(a.status, 200) << url << ": " << a.body;
    EXPECT_EQ(a.header.get("Content-Type"), "application/json");
    return nlohmann::json::parse(a.body);
}

// The value of the cookie `name` set by the answer, and its attributes.
std::string setCookie(const CurlAnswer& a, const std::string& name) {
    for (const auto& v : a.header.values("Set-Cookie"))
        if (v.rfind(name + "=", 0) == 0) return v;
    return "";
}

TEST(ServiceAdminPage, OnlyTheAdminCredentialOpensItAndItsJsonIsTheAdminCommands) {
    ServiceProcess service(withAdmin());
    const std::string url = service.Url();
    ASSERT_TRUE(Granted(PostReport(url, UsageBody(url, "gw-1", "r0", 1200))));
    ASSERT_TRUE(Granted(PostReport(url, UsageBody(url, "gw-2", "r0", 34))));

    // Without the admin credential: 401 and no data, whatever else is shown.
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const std::vector<Case> strangers = {
        {"no credential", {}},
        {"a wrong bearer token", bearer("not-the-admin-token")},
        {"an agent's own token", bearer(AgentToken("a1"))},
        {"the gateway's static token", bearer("static-gw-token")},
        {"the admin token as basic credentials", {"-u", kAdminToken + ":"}},
        {"a made-up session cookie", {"-b", "tq-admin=" + std::string(64, 'a')}},
        {"the admin token as the cookie", {"-b", "tq-admin=" + kAdminToken}},
    };
    // (One listing each: wrong credentials are bounded, see below.)
    const char* listings[] = {"/admin/api/agents", "/admin/api/tokens", "/admin/api/gateways", "/admin/api/usage"};
    for (size_t i = 0; i < strangers.size(); ++i) {
        const Case& c = strangers[i];
        SCOPED_TRACE(c.name);
        const CurlAnswer a = Curl(url + listings[i % 4], c.args);
        EXPECT_EQ(a.status, 401);
        EXPECT_EQ(a.body, R"({"error":"the admin credential is required"})");
        const CurlAnswer page = Curl(url + "/admin/", c.args);
        EXPECT_EQ(page.status, 401);
        EXPECT_NE(page.body.find("action=\"/admin/signin\""), std::string::npos) << page.body;
        EXPECT_EQ(page.body.find("gw-1"), std::string::npos);
    }

    // With it: the page under its policy, and the admin command's JSON.
    const CurlAnswer page = Curl(url + "/admin/", bearer(kAdminToken));
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.header.get("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
    EXPECT_NE(page.body.find("/admin/assets/vendor/uplot/uPlot.iife.min.js"), std::string::npos);
    EXPECT_EQ(apiJson(url + "/admin/api/agents"), AdminJson(service, {"agent", "list"}));
    EXPECT_EQ(apiJson(url + "/admin/api/tokens"), AdminJson(service, {"token", "list"}));
    EXPECT_EQ(apiJson(url + "/admin/api/clients"), AdminJson(service, {"client", "list"}));
    const auto gateways = apiJson(url + "/admin/api/gateways");
    EXPECT_EQ(gateways, AdminJson(service, {"gateways"}));
    ASSERT_EQ(gateways.size(), 2u);
    EXPECT_EQ(gateways[0]["live"], true);
    const auto byGateway = apiJson(url + "/admin/api/usage?by=gateway");
    EXPECT_EQ(byGateway, AdminJson(service, {"usage"}));
    ASSERT_EQ(byGateway.size(), 2u);
    EXPECT_EQ(byGateway[0]["bytes"].get<int64_t>() + byGateway[1]["bytes"].get<int64_t>(), 1234);
    const std::string since = "2026-01-01T00:00:00Z", until = "2099-01-01T00:00:00Z";
    EXPECT_EQ(apiJson(url + "/admin/api/usage?by=day&since=" + since + "&until=" + until),
              AdminJson(service, {"usage", "--by", "day", "--since", since, "--until", until}));
    EXPECT_EQ(apiJson(url + "/admin/api/usage?until=" + since), nlohmann::json::array());

    // The assets (no data) need no credential; the chart library comes with its licence.
    const CurlAnswer lib = Curl(url + "/admin/assets/vendor/uplot/uPlot.iife.min.js");
    EXPECT_EQ(lib.status, 200);
    EXPECT_EQ(lib.header.get("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_NE(lib.body.find("uPlot"), std::string::npos);
    EXPECT_NE(Curl(url + "/admin/assets/vendor/uplot/LICENSE").body.find("MIT"), std::string::npos);

    // Bad requests name what is wrong.
    const std::vector<std::pair<std::string, int>> bad = {
        {"/admin/api/usage?by=hour", 400}, {"/admin/api/usage?since=yesterday", 400},
        {"/admin/api/nothing", 404},       {"/admin/nothing", 404},
        {"/admin/assets/none.js", 404},    {"/admin/assets/index.html", 404},
    };
    for (const auto& [path, status] : bad) EXPECT_EQ(Curl(url + path, bearer(kAdminToken)).status, status) << path;
    // The agents' own route below /admin/ is not the page's.
    EXPECT_EQ(Curl(url + "/admin/accounts/validate?agtId1=a1&agtId2=s1", bearer(kAdminToken)).status, 401);
}

TEST(ServiceAdminPage, RevocationIsASameSitePostAndEndsTheToken) {
    ServiceProcess service(withAdmin());
    const std::string url = service.Url();
    const Ran issued = service.Admin({"token", "issue", "--agent", "s9"});
    ASSERT_EQ(issued.status, 0) << issued.err;
    const std::string token = issued.out.substr(0, issued.out.size() - 1);
    std::string id;
    for (const auto& t : AdminJson(service, {"token", "list"}))
        if (t["agents"] == nlohmann::json{"s9"}) id = t["id"];
    ASSERT_FALSE(id.empty());

    // Sign-in by the form: a session cookie, HttpOnly and SameSite=Strict,
    // that is not the admin token.
    const std::vector<std::string> form{"-X", "POST", "-H", "Sec-Fetch-Site: same-origin"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& more) {
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    const CurlAnswer wrong = Curl(url + "/admin/signin", with(form, {"--data-urlencode", "token=guess"}));
    EXPECT_EQ(wrong.status, 401);
    EXPECT_NE(wrong.body.find("That is not the admin token."), std::string::npos);
    EXPECT_EQ(setCookie(wrong, "tq-admin"), "");
    const CurlAnswer in = Curl(url + "/admin/signin", with(form, {"--data-urlencode", "token=" + kAdminToken}));
    EXPECT_EQ(in.status, 303);
    EXPECT_EQ(in.header.get("Location"), "/admin/");
    const std::string cookie = setCookie(in, "tq-admin");
    EXPECT_NE(cookie.find("; Path=/admin/"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("; SameSite=Strict"), std::string::npos) << cookie;
    EXPECT_EQ(cookie.find(kAdminToken), std::string::npos);
    const std::string session = cookie.substr(0, cookie.find(';'));
    EXPECT_EQ(session.size(), std::string("tq-admin=").size() + 64);
    const std::vector<std::string> signedIn{"-b", session};
    EXPECT_EQ(Curl(url + "/admin/api/tokens", signedIn).status, 200);

    // Another site's form or script, with the browser's cookie, changes nothing.
    const std::vector<std::vector<std::string>> foreign = {
        {"-H", "Sec-Fetch-Site: cross-site"},
        {"-H", "Sec-Fetch-Site: same-site"},
        {"-H", "Origin: http://127.0.0.2:8000"},
        {"-H", "Origin: null"},
    };
    for (const auto& f : foreign) {
        SCOPED_TRACE(f[1]);
        const CurlAnswer a = Curl(url + "/admin/api/tokens/revoke", with(with(signedIn, f), {"-d", "id=" + id}));
        EXPECT_EQ(a.status, 403);
        EXPECT_EQ(a.body, R"({"error":"cross-site request refused"})");
        EXPECT_EQ(Curl(url + "/admin/signout", with(with(signedIn, f), {"-X", "POST"})).status, 403);
    }
    // Nor does a GET, or a POST without the credential.
    EXPECT_EQ(Curl(url + "/admin/api/tokens/revoke?id=" + id, signedIn).status, 405);
    EXPECT_EQ(Curl(url + "/admin/api/tokens/revoke", {"-d", "id=" + id}).status, 401);
    EXPECT_EQ(ValidationCode(url, token, "s9"), "192001");

    // The page's own POST revokes it, at once.
    EXPECT_EQ(Curl(url + "/admin/api/tokens/revoke", with(signedIn, {"-d", "id=nosuch"})).status, 404);
    const CurlAnswer done = Curl(url + "/admin/api/tokens/revoke",
                                 with(signedIn, {"-H", "Origin: " + url, "-d", "id=" + id}));
    EXPECT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(done.body, R"({"revoked":")" + id + "\"}");
    EXPECT_EQ(ValidationCode(url, token, "s9"), "192401");
    for (const auto& t : AdminJson(service, {"token", "list"}))
        if (t["id"] == id) EXPECT_TRUE(t["revoked"].is_string());

    // Signed out, the session opens nothing.
    const CurlAnswer out = Curl(url + "/admin/signout", with(signedIn, {"-X", "POST"}));
    EXPECT_EQ(out.status, 303);
    EXPECT_NE(setCookie(out, "tq-admin").find("Max-Age=0"), std::string::npos);
    EXPECT_EQ(Curl(url + "/admin/api/tokens", signedIn).status, 401);
}

TEST(ServiceAdminPage, WrongCredentialsAreBoundedAndThePageIsOffWithoutTheSetting) {
    ServiceProcess service(withAdmin());
    const std::string url = service.Url();
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(Curl(url + "/admin/api/agents", bearer("guess-" + std::to_string(i))).status, 401) << i;
    // The eleventh try within the minute is refused, the right one too,
    // and so is a sign-in by the form.
    EXPECT_EQ(Curl(url + "/admin/api/agents", bearer(kAdminToken)).status, 429);
    EXPECT_EQ(Curl(url + "/admin/signin", {"--data-urlencode", "token=" + kAdminToken}).status, 429);

    ServiceProcess off;
    const CurlAnswer a = Curl(off.Url() + "/admin/api/agents", bearer(kAdminToken));
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(Curl(off.Url() + "/admin/", bearer(kAdminToken)).status, 404);
}

}  // namespace
}  // namespace tq::test
