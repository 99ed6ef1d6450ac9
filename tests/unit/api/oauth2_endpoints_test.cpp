// The provider's routes over real HTTP (curl) against a provider started in
// this process on its own route table, with a clock the test moves.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/oauth2_start.h"
#include "unit/api/oauth2_curl.h"
#include "unit/util/pki_fixture.h"
#include "util/log.h"
#include "util/trim.h"

namespace tq::api {
namespace {

using namespace std::chrono_literals;
using test::Curl;
using test::CurlAnswer;

// Gives each test its own provider, route table and clock, so codes, failed logins and spent
// limits do not carry over from one test to the next. The helpers go through curl and return the
// raw answer, redirects included.
class OAuth2Endpoints : public ::testing::Test {
protected:
    void SetUp() override {
        util::SetBrand(util::ProductBrand());
        const auto& pki = test::TestPki();
        test::SetCache(pki.passphrase.c_str());
        // Trimmed because the id is placed in URLs and form fields, where a line end from the file
        // would become part of it.
        id_ = util::TrimSpace(pki.file("agent.id"));
        secret_ = pki.passphrase;
        // The login page is served from the working folder.
        oldCwd_ = std::filesystem::current_path();
        // The working folder belongs to the whole process, which is why the old one is saved first
        // and put back in TearDown.
        std::filesystem::current_path(TQ_SOURCE_DIR);
        OAuth2StartOptions o;
        // The lambda holds its own shared_ptr to the offset, so the clock stays valid for as long
        // as the provider keeps it. The offset is atomic because the test changes it while the
        // server runs on other threads.
        o.Now = [skew = skew_] { return Clock::now() + std::chrono::minutes(skew->load()); };
        o.Routes = &routes_;
        o.Throttle = throttlePolicy();
        // Port "0" lets the system choose a free one, so base_ can only be put together after the
        // start.
        server_ = StartOAuth2({"0", pki.b64("agent.crt"), pki.b64("agent.key"), "", ""}, *tasks_, o);
        base_ = "http://127.0.0.1:" + server_->port();
    }
    // Waits long enough that no test outruns them; the clock ends them.
    virtual ThrottlePolicy throttlePolicy() const {
        // Ten minutes of real time never pass within a test; moving skew_ beyond that is how a
        // test ends the wait.
        ThrottlePolicy p;
        p.firstWait = p.longestWait = 10min;
        return p;
    }
    void TearDown() override {
        // The server stops before its tasks are joined, for at most five seconds, and the folder
        // is restored last because the login page is read from it.
        server_->stop();
        tasks_->Join(5s);
        std::filesystem::current_path(oldCwd_);
    }

    // The -d and --data-urlencode arguments make curl send a POST with a form body.
    CurlAnswer token(std::vector<std::string> args) { return Curl(base_ + "/oauth/token", args); }
    std::string accessToken() {
        auto a = token({"-u", id_ + ":" + secret_, "-d", "grant_type=client_credentials"});
        // at() throws if the provider answered with an error, so a failed grant ends the test here
        // instead of passing on an empty token.
        return nlohmann::json::parse(a.body).at("access_token");
    }
    // A login through the page's form; the answer's Location holds the code.
    CurlAnswer login(const std::string& query, const std::string& user, const std::string& password,
                     std::vector<std::string> extra = {}) {
        // curl encodes the user and password itself, but the query goes into the URL as it stands,
        // so callers must percent-encode it themselves.
        std::vector<std::string> args = {"--data-urlencode", "usr_id=" + user, "--data-urlencode", "usr_pwd=" + password};
        args.insert(args.end(), extra.begin(), extra.end());
        return Curl(base_ + "/oauth/authorize?" + query, args);
    }
    std::string codeOf(const CurlAnswer& a) {
        auto loc = a.header.get("Location");
        auto at = loc.find("auth_code=");
        // 10 is the length of "auth_code=" and 8 that of a code. A failed login redirects without
        // one and gives "", which the tests use as the sign of refusal.
        return at == std::string::npos ? "" : loc.substr(at + 10, 8);
    }
    CurlAnswer exchange(const std::string& code, std::vector<std::string> extra = {}) {
        // Always authenticates as id_, whichever client the code was issued to; the foreign-code
        // case below relies on that.
        std::vector<std::string> args = {"-u", id_ + ":" + secret_, "-d", "grant_type=authorization_code",
                                         "-d", "code=" + code};
        args.insert(args.end(), extra.begin(), extra.end());
        return token(args);
    }
    static std::string err(const std::string& e, const std::string& reason) {
        // Builds the JSON by hand without escaping, so neither text may contain quotes or
        // backslashes.
        return R"({"err":")" + e + R"(","reason":")" + reason + "\"}";
    }

    std::shared_ptr<std::atomic<int>> skew_ = std::make_shared<std::atomic<int>>(0);  // minutes
    // Members are destroyed in reverse order, so server_ lets go of the server before this table,
    // whose address it was given, disappears.
    net::ServeMux routes_;
    std::shared_ptr<util::TaskGroup> tasks_ = util::TaskGroup::Make("oauth2-test");
    std::shared_ptr<net::HttpServer> server_;
    std::filesystem::path oldCwd_;
    std::string base_, id_, secret_;
};

// The body column has three meanings: empty expects a token, "-" expects an empty answer, and any
// other text must match exactly.
TEST_F(OAuth2Endpoints, ClientCredentialsGrant) {
    const std::string basic = id_ + ":" + secret_;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string body;  // empty: a Token
        std::string query = "";
    } cases[] = {
        {{"-u", basic, "-d", "grant_type=client_credentials"}, 200, ""},
        {{"-d", "grant_type=client_credentials", "-d", "client_id=" + id_, "-d", "client_secret=" + secret_}, 200, ""},
        {{"-u", basic, "-d", "grant_type=client_credentials", "-d", "token_format=opaque"}, 200, ""},
        {{"-u", basic, "-d", "grant_type=client_credentials"}, 200, "", "?token_format=jwt"},  // the body's alone counts
        {{"-u", basic, "-d", "grant_type=client_credentials", "-d", "token_format=jwt"}, 400,
         err("unsupported request token format:jwt", "unsupported request token format:jwt")},
        {{"-u", id_ + ":wrong", "-d", "grant_type=client_credentials"}, 400, err("invalid credentials", "invalid credentials")},
        {{"-d", "grant_type=client_credentials"}, 400, err("invalid credentials", "invalid credentials")},
        {{"-u", basic, "-d", "grant_type=password"}, 200, "-"},  // "-": an empty answer
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[c.args.size() - 1] + c.query);
        // Taken before the request, so it is a lower bound for the moment of issue.
        const auto before = std::chrono::system_clock::now();
        auto a = Curl(base_ + "/oauth/token" + c.query, c.args);
        ASSERT_EQ(a.status, c.status) << a.body;
        if (c.body == "-") {
            EXPECT_EQ(a.body, "");
        } else if (!c.body.empty()) {
            EXPECT_EQ(a.body, c.body);
            EXPECT_EQ(a.header.get("Content-Type"), "application/json");
        } else {
            EXPECT_EQ(a.header.get("Content-Type"), "application/json");
            auto j = nlohmann::ordered_json::parse(a.body);
            std::vector<std::string> keys;
            for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
            EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "token_type", "expires_in", "scope", "jti"}));
            EXPECT_EQ(j["token_type"], "Bearer");
            EXPECT_EQ(j["scope"], "app.auth");
            EXPECT_EQ(j["jti"], "MOLTR-ENC");
            const int64_t issued = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
            // expires_in holds a point in time in Unix seconds, not a duration. A token asked for
            // at second 1000 must say 2200 to 2202, where the two spare seconds allow for a slow
            // request.
            EXPECT_GE(j["expires_in"].get<int64_t>(), issued + 1200);
            EXPECT_LE(j["expires_in"].get<int64_t>(), issued + 1202);
            // A token is two fields joined by one dot; the forged tokens in later tests are built
            // on that.
            EXPECT_EQ(SplitDots(j["access_token"].get<std::string>()).size(), 2u);
        }
    }
}

// Each step sets the clock offset outright instead of adding to it, so after the step at 61
// minutes the rows with 0 are back at the start. Their refusals therefore come from the code
// itself and not from its age.
TEST_F(OAuth2Endpoints, CodeServesItsOwnClientForOneHourAndMoreThanOnce) {
    auto good = login("client_id=" + id_ + "&redirect_uri=/cb", id_, secret_);
    ASSERT_EQ(good.status, 301);
    const std::string code = codeOf(good);
    ASSERT_EQ(code.size(), 8u) << good.header.get("Location");
    // The same user signs in for a different client. exchange() presents id_, so this code is live
    // but not its own, and it gets the same answer as a code that was never issued.
    auto foreign = login("client_id=another-client&redirect_uri=/cb", id_, secret_);
    ASSERT_EQ(foreign.status, 301);

    struct Step {
        int skewMinutes;
        std::string code;
        int status;
        std::string body;  // empty: a Token
    } steps[] = {
        {0, code, 200, ""},
        {59, code, 200, ""},
        {59, code, 200, ""},
        {61, code, 401, err("auth_code expired.", "request unauthorised.")},
        {0, codeOf(foreign), 401, err("operation unauthorised.", "operation unauthorised.")},
        {0, "Zz9Zz9Zz", 401, err("operation unauthorised.", "operation unauthorised.")},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::to_string(s.skewMinutes) + " " + s.code);
        skew_->store(s.skewMinutes);
        auto a = exchange(s.code);
        EXPECT_EQ(a.status, s.status);
        if (s.body.empty())
            EXPECT_EQ(nlohmann::json::parse(a.body).at("token_type"), "Bearer");
        else
            EXPECT_EQ(a.body, s.body);
    }
    // Naming where the code went: only the login's own target will do.
    skew_->store(0);
    // The redirect address is optional in an exchange, as the steps above show, but once given it
    // has to match the login's.
    EXPECT_EQ(exchange(code, {"-d", "redirect_uri=/cb"}).status, 200);
    auto elsewhere = exchange(code, {"-d", "redirect_uri=http://127.0.0.1:9/v1.1beta/webui"});
    EXPECT_EQ(elsewhere.status, 401);
    EXPECT_EQ(elsewhere.body, err("operation unauthorised.", "operation unauthorised."));
}

TEST_F(OAuth2Endpoints, LoginPageLoginsAndTheirRedirects) {
    // The target is percent-encoded because it has a query of its own, z=1, which would otherwise
    // mix with the parameters of the login.
    const std::string query = "client_id=" + id_ + "&login_hint=%7B%22origin%22%3A%22tq-config%22%7D" +
                              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fv1.1beta%2Fwebui%3Fz%3D1&response_type=code&scope=app.auth";
    auto page = Curl(base_ + "/oauth/authorize?" + query);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header.get("Content-Type"), "text/html; charset=utf-8");
    // Keeps other pages from showing the login form inside a frame.
    EXPECT_EQ(page.header.get("X-Frame-Options"), "DENY");
    EXPECT_NE(page.body.find("name=\"usr_pwd\""), std::string::npos);

    auto wrong = login(query, id_, "wrong");
    EXPECT_EQ(wrong.status, 301);
    // The whole query returns with err_code added, so the page can be shown again for the same
    // client and target.
    EXPECT_EQ(wrong.header.get("Location"), base_ + "/oauth/authorize?" + query + "&err_code=csc_invalid");
    // With X-Forwarded-For present the redirect is built with https, as if a proxy had taken the
    // request over TLS.
    auto proxied = login(query, id_, "wrong", {"-H", "X-Forwarded-For: 10.0.0.1"});
    EXPECT_EQ(proxied.header.get("Location"),
              "https://127.0.0.1:" + server_->port() + "/oauth/authorize?" + query + "&err_code=csc_invalid");

    auto good = login(query, id_, secret_);
    EXPECT_EQ(good.status, 301);
    const std::string loc = good.header.get("Location");
    // rfind with start 0 can only match at the very beginning, which makes it a test for a prefix.
    EXPECT_EQ(loc.rfind("http://127.0.0.1:9/v1.1beta/webui?auth_code=", 0), 0u) << loc;
    // The target's own z parameter must survive next to the added code.
    EXPECT_EQ(test::QueryKeys(loc), (std::vector<std::string>{"auth_code", "z"}));
    EXPECT_EQ(exchange(codeOf(good)).status, 200);
}

TEST_F(OAuth2Endpoints, BrowserIsSentOnlyToAllowedTargets) {
    for (const char* target : {"http%3A%2F%2Fevil.example%2Fcb", "%2F%5Cevil.example", "%2F%2Fevil.example%2F"}) {
        SCOPED_TRACE(target);
        auto a = login(std::string("client_id=c&redirect_uri=") + target, id_, secret_);
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.body, err("invalid redirect_uri", "redirect address not allowed."));
        EXPECT_EQ(a.header.get("Location"), "");
    }
    const std::string bearer = accessToken();
    // A caller with a valid token skips the form, and the target has to be checked on that way
    // too.
    auto shortcut = Curl(base_ + "/oauth/authorize?client_id=c&redirect_uri=http%3A%2F%2Fevil.example%2F",
                         {"-H", "Authorization: Basic eDp5", "-H", "Authorization: " + bearer});
    EXPECT_EQ(shortcut.status, 400);
}

// The shortcut takes two Authorization headers, the second being the bare token without a scheme
// in front. A lone token, one with a third field, or one whose first field was swapped earns no
// redirect; the answer is 200.
TEST_F(OAuth2Endpoints, BearerShortcutNeedsTwoFieldsAndAValidToken) {
    const std::string bearer = accessToken();
    const std::string url = base_ + "/oauth/authorize?client_id=c&redirect_uri=%2Fcb%3Fx%3D1";
    struct Case {
        std::vector<std::string> headers;
        int status;
    } cases[] = {
        {{"Authorization: Basic eDp5", "Authorization: " + bearer}, 301},
        {{"Authorization: " + bearer}, 200},
        {{"Authorization: Basic eDp5", "Authorization: " + bearer + ".x"}, 200},
        {{"Authorization: Basic eDp5", "Authorization: eDp5." + bearer.substr(bearer.find('.') + 1)}, 200},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args;
        for (const auto& h : c.headers) args.insert(args.end(), {"-H", h});
        auto a = Curl(url, args);
        EXPECT_EQ(a.status, c.status) << c.headers.back();
        if (c.status == 301) EXPECT_EQ(a.header.get("Location"), "/cb?x=1");
    }
    // Without client_id even a valid pair of headers does not trigger the redirect.
    auto noClient = Curl(base_ + "/oauth/authorize?redirect_uri=%2Fcb",
                         {"-H", "Authorization: Basic eDp5", "-H", "Authorization: " + bearer});
    EXPECT_EQ(noClient.status, 200);
}

// Wrong logins add up per id and address until a wait begins. The test then shows what the wait
// covers, what it leaves alone and when it ends.
TEST_F(OAuth2Endpoints, RepeatedFailedLoginsAreSlowedDown) {
    const std::string query = "client_id=c&redirect_uri=/cb";
    // An empty code confirms that each attempt was really refused.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(codeOf(login(query, id_, "wrong")), "");
    // A code exchange with the right credentials, as the API mode makes for
    // anyone who hands it a code, is no sign-in: the count goes on.
    EXPECT_EQ(exchange("Zz9Zz9Zz").status, 401);
    ASSERT_EQ(codeOf(login(query, id_, "wrong")), "");
    // Now even the right secret is refused until the wait is over.
    auto refused = login(query, id_, secret_);
    EXPECT_EQ(refused.status, 301);
    EXPECT_NE(refused.header.get("Location").find("err_code=csc_invalid"), std::string::npos);
    // The wait also holds at the token endpoint, so changing routes with the right secret does not
    // get round it.
    EXPECT_EQ(token({"-u", id_ + ":" + secret_, "-d", "grant_type=client_credentials"}).status, 400);
    // The same id from another address is not held up.
    EXPECT_EQ(codeOf(login(query, id_, secret_, {"--interface", "127.0.0.2"})).size(), 8u);
    // One minute more than the ten of throttlePolicy(), so the wait is over.
    skew_->store(11);
    EXPECT_EQ(codeOf(login(query, id_, secret_)).size(), 8u);
}

// Three checks overall and hardly any refill: a flood from many addresses.
class OAuth2EndpointsFlooded : public OAuth2Endpoints {
protected:
    // SetUp calls this virtual method when the fixture object is complete, so the override takes
    // effect. At 1e-6 checks a second, one refill takes about eleven and a half days, so the three
    // checks are all a test gets.
    ThrottlePolicy throttlePolicy() const override {
        ThrottlePolicy p;
        p.checkBurst = 3;
        p.checksPerSecond = 1e-6;
        return p;
    }
};

// The budget is spent exactly: one check for the good login and one for each of the two wrong
// ones. An extra login placed before the expectations would shift every result.
TEST_F(OAuth2EndpointsFlooded, SignedInCallersAndLiveCodesPassTheSpentBound) {
    const std::string query = "client_id=" + id_ + "&redirect_uri=/cb";
    const std::string code = codeOf(login(query, id_, secret_));  // 127.0.0.1 signs in: one check
    ASSERT_EQ(code.size(), 8u);
    for (const char* source : {"127.0.0.4", "127.0.0.5"}) login(query, id_, "wrong", {"--interface", source});
    const std::vector<std::string> elsewhere = {"--interface", "127.0.0.6", "-u", id_ + ":" + secret_};
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), elsewhere.begin(), elsewhere.end());
        return token(args);
    };
    EXPECT_EQ(with({"-d", "grant_type=client_credentials"}).status, 400) << "the bound is spent";
    // While checks remain, the same unknown code gets 401, as in the tests above; 400 shows that
    // the bound answered first.
    EXPECT_EQ(with({"-d", "grant_type=authorization_code", "-d", "code=Zz9Zz9Zz"}).status, 400);
    EXPECT_EQ(with({"-d", "grant_type=authorization_code", "-d", "code=" + code}).status, 200) << "a live code";
    // Sent from the default address, which signed in at the top of the test and so still passes.
    EXPECT_EQ(token({"-u", id_ + ":" + secret_, "-d", "grant_type=client_credentials"}).status, 200)
        << "127.0.0.1 signed in lately";
}

TEST_F(OAuth2Endpoints, CheckToken) {
    const std::string bearer = accessToken();
    const std::string basic = id_ + ":" + secret_;
    // Only the first field is replaced; the dot and the rest stay. The token therefore passes the
    // format check and is refused as invalid, unlike "nodot".
    const std::string forged = "eDp5" + bearer.substr(bearer.find('.'));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string body;
    } cases[] = {
        {{"--data-urlencode", "token=" + bearer, "-u", basic}, 200, ""},
        {{"-G", "--data-urlencode", "token=" + bearer, "-u", basic}, 200, ""},
        {{"--data-urlencode", "token=" + bearer}, 400, err("invalid credential.", "invalid credential.")},
        {{"--data-urlencode", "token=" + bearer, "-u", id_ + ":wrong"}, 400, err("invalid credentials", "invalid credentials")},
        {{"--data-urlencode", "token=" + forged, "-u", basic}, 401, err("invalid token.", "invalid token.")},
        {{"--data-urlencode", "token=nodot", "-u", basic}, 401, err("invalid token format.", "invalid token format.")},
        {{"-u", basic}, 401, err("invalid token format.", "invalid token format.")},
    };
    // A valid token is answered with 200 and an empty body, whether it came in the form or,
    // through -G, in the query of a GET. Sending no token at all counts as a wrong format.
    for (const auto& c : cases) {
        auto a = Curl(base_ + "/check_token/", c.args);
        EXPECT_EQ(a.status, c.status) << c.args[c.args.size() - 1];
        EXPECT_EQ(a.body, c.body);
    }
}

// Unknown paths below /oauth/ answer 200 with nothing in them, while a missing asset is a 404.
// "/check_token" without its final slash is redirected.
TEST_F(OAuth2Endpoints, OtherRoutes) {
    struct Case {
        const char* path;
        int status;
        const char* contentType;
    } cases[] = {
        {"/oauth/", 200, ""},
        {"/oauth/anything/else", 200, ""},
        {"/assets/login.js", 200, "text/javascript; charset=utf-8"},
        {"/assets/login.css", 200, "text/css; charset=utf-8"},
        {"/assets/missing.js", 404, "text/plain; charset=utf-8"},
        {"/check_token", 301, ""},
    };
    for (const auto& c : cases) {
        auto a = Curl(base_ + c.path);
        EXPECT_EQ(a.status, c.status) << c.path;
        // An empty contentType in the table means the header is not checked; together with status
        // 200 it means the body must be empty.
        if (*c.contentType) EXPECT_EQ(a.header.get("Content-Type"), c.contentType) << c.path;
        if (c.status == 200 && !*c.contentType) EXPECT_EQ(a.body, "") << c.path;
    }
}

}  // namespace
}  // namespace tq::api
