// The real tq-agent -api, asked by curl: its start failures, the sign-in
// (redirect to its provider, the code, the cookie, two Authorization
// fields), what a browser's cookie may change and from where, every route
// with its statuses and bodies, roles hired through it carrying a tunnel
// inside the one process until fired, each hired role's own figures and the
// reason a role whose tunnels are refused shows, and where the page's
// assets are found from any working folder. The working folder is the
// source tree unless a test says otherwise.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/metrics_text.h"
#include "e2e/service_process.h"
#include "e2e/support/process.h"
#include "net/dial.h"
#include "unit/api/oauth2_curl.h"
#include "unit/core/gateway_peer.h"
#include "unit/core/server_agent_gateway_stub.h"
#include "unit/util/pki_fixture.h"
#include "util/trim.h"

namespace tq::test {
namespace {

using namespace std::chrono_literals;
using core::test::EchoResource;
using core::test::Eventually;
using core::test::FreePort;
using Json = nlohmann::json;

constexpr const char* kGatewayToken = "api-gw-token";

// Probes by connecting and closing at once; a dial that throws counts as a closed port. The probe
// is a real connection, so on a client role's port it acts as an application arriving, which
// RefusedTunnelsShowWhyTheOperationFails depends on.
bool Listening(const std::string& port) {
    try {
        net::dial("127.0.0.1", port)->close();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The two texts are joined in as they are, without JSON escaping, so callers pass none that hold a
// quote or a backslash. Tests compare the result byte for byte, which makes the order of the two
// members count as well.
std::string ErrBody(const std::string& e, const std::string& r) {
    return "{\"err\":\"" + e + "\",\"reason\":\"" + r + "\"}";
}

// A request below the prefix and the answer it must get.
struct RouteCase {
    std::string path;
    // Further curl arguments; with none, curl sends a plain GET.
    std::vector<std::string> args;
    int status;
    std::string body;
};

// Gives each test a home folder of its own and the helpers to run and question one tq-agent
// process. base(), token(), call() and browse() use the ports that start() picks, so start() comes
// first in any test that sends requests.
class AgentApi : public ::testing::Test {
protected:
    // The client secret is put in the home folder before any process runs, because agent() hands
    // that folder over as HOME. The same value stays in secret_ for token() and the logins to
    // send.
    void SetUp() override {
        const auto& pki = TestPki();
        id_ = util::TrimSpace(pki.file("agent.id"));
        secret_ = pki.passphrase;
        home_ = MakeTempDir("agent-api-home");
        std::filesystem::create_directories(home_ + "/.tq");
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before a process can read it.
        std::ofstream(home_ + "/.tq/client_secret") << secret_;
        cert_ = pki.b64("agent.crt");
        key_ = pki.b64("agent.key");
        root_ = pki.dir + "/root.crt";
    }
    void TearDown() override { std::filesystem::remove_all(home_); }

    // Builds the options of one run from cwd_ and env_ as they are at the time of the call. "-api"
    // has to stay the first argument: AssetsAreFoundFromAnyWorkingFolder overwrites args[0] to
    // choose another mode.
    ProcessOptions agent(std::vector<std::string> args) const {
        ProcessOptions o;
        o.program = BuiltProgram("tq-agent");
        o.args = {"-api"};
        o.args.insert(o.args.end(), args.begin(), args.end());
        o.env = {{"HOME", home_}, {"TQ_ROOT_CERT_FILE", root_}, {"INSTANCE_INDEX", "0"}};
        o.env.insert(o.env.end(), env_.begin(), env_.end());
        // Keeps a value inherited from the tester's shell from deciding where assets are found.
        // The assets test names the variable in env_ instead and relies on that entry still taking
        // effect.
        o.unsetEnv = {"TQ_ASSETS_DIR"};
        o.cwd = cwd_;
        return o;
    }
    // The API on a free port and its provider on the next; drawn again
    // should either be taken meanwhile.
    void start(const std::vector<std::string>& extra = {}) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            port_ = FreePort();
            // The provider's port is derived, not passed as a port option: 40000 for the API gives
            // 40001 here. FreePort was asked about the first of the two only, which is one reason
            // for the repeated attempts.
            provider_ = std::to_string(std::stoi(port_) + 1);
            std::vector<std::string> args = {"-apt", port_, "-pbk", cert_, "-pks", key_, "-oa2",
                                             "http://127.0.0.1:" + provider_, "-mod", "api"};
            args.insert(args.end(), extra.begin(), extra.end());
            // The new process is constructed before the assignment destroys the one left from a
            // failed attempt.
            api_ = std::make_unique<Process>(agent(args));
            // The provider's line, with the expected port in it, is what counts as started; an
            // attempt without it within 20 seconds leads to a fresh pair of ports.
            if (api_->WaitForOutput("[The OAuth2 provider is available via port# " + provider_ + "]", 20s)) return;
        }
        // FAIL returns from the enclosing function, so start() has to stay void. It ends this
        // helper, not the test that called it.
        FAIL() << api_->Stdout();
    }
    std::string base() const { return "http://127.0.0.1:" + port_ + "/v1.1beta/"; }

    // A token of the provider, by its client-credentials grant.
    std::string token() const {
        // curl's -u sends the client id and secret as Basic credentials, and -d turns the request
        // into a form POST.
        auto t = Curl("http://127.0.0.1:" + provider_ + "/oauth/token",
                      {"-u", id_ + ":" + secret_, "-d", "grant_type=client_credentials"});
        // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value.
        // If the reply is no JSON or lacks the token, the next line throws and that ends the test.
        EXPECT_EQ(t.status, 200) << t.body;
        return Json::parse(t.body).at("access_token");
    }
    // An authenticated request as a program sends it: the token in the
    // second of two Authorization fields, any method.
    CurlAnswer call(const std::string& path, std::vector<std::string> args = {}) {
        // The token is fetched at the first authenticated request and then shared by call() and
        // browse() for the rest of the test.
        if (bearer_.empty()) bearer_ = token();
        args.insert(args.end(), {"-H", "Authorization: Basic eDp5", "-H", "Authorization: " + bearer_});
        return Curl(base() + path, args);
    }
    // As a browser sends it: the token in the cookie.
    CurlAnswer browse(const std::string& path, std::vector<std::string> args = {}) {
        if (bearer_.empty()) bearer_ = token();
        args.insert(args.end(), {"-b", "tq-config=" + bearer_});
        return Curl(base() + path, args);
    }
    std::string initops() {
        auto a = call("initops");
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, "");
        // The new id comes in the header alone. Its 36 characters fit the form
        // 00000000-0000-4000-8000-000000000000: 32 digits and 4 hyphens.
        EXPECT_EQ(a.header.get("X-Operation-Id").size(), 36u);
        return a.header.get("X-Operation-Id");
    }
    // A new operation configured with `config`; its id.
    std::string configured(const Json& config) {
        const std::string id = initops();
        auto a = call(id + "/config", {"-X", "POST", "--data-binary", config.dump()});
        // The id is returned even if the configuration was refused; the test is then marked failed
        // but goes on. Configuring starts nothing, a role runs only after a call to its /hire.
        EXPECT_EQ(a.status, 200) << a.body;
        return id;
    }

    // Ports are kept as text because they go straight into arguments and addresses. bearer_ is
    // empty until the first authenticated request.
    std::string id_, secret_, home_, cert_, key_, root_, port_, provider_, bearer_;
    // cwd_ and env_ are read by agent() for each process, so a change applies from the next start
    // and not to one already running.
    std::string cwd_ = TQ_SOURCE_DIR;
    std::vector<std::pair<std::string, std::string>> env_;
    std::unique_ptr<Process> api_;
};

// Each case leaves out or spoils just one argument, so the message shows which check ended the
// run. No start() is needed, as RunProcess waits for the program to end by itself.
TEST_F(AgentApi, StartFailuresEndWithStatusOne) {
    const std::string oa2 = "http://127.0.0.1:1";
    struct Case {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"-pks", key_, "-oa2", oa2}, "missing certificate."},
        {{"-pbk", cert_, "-pks", key_}, "missing OAuth2 provider URL."},
        {{"-pbk", cert_, "-oa2", oa2}, "missing private key."},
        {{"-apt", "x1", "-pbk", cert_, "-pks", key_, "-oa2", oa2},
         "initiate Agent API failed due to the error:strconv.Atoi: parsing \"x1\": invalid syntax"},
    };
    for (const auto& c : cases) {
        auto r = RunProcess(agent(c.args));
        EXPECT_EQ(r.status, 1) << r.out;
        // The text is matched letter for letter, "pacakge" included. The newline at the end makes
        // sure nothing follows the reason, while the leading space lets the log line begin with
        // something else.
        EXPECT_NE(r.out.find(" [TQ Agent] main pacakge exception: " + c.line + "\n"), std::string::npos) << r.out;
    }
}

TEST_F(AgentApi, UnauthenticatedRequestsGoToTheProvider) {
    start();
    auto page = Curl(base() + "webui");
    ASSERT_EQ(page.status, 301);
    const std::string loc = page.header.get("Location");
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with". The same test is used for cookies, codes and reasons further down.
    EXPECT_EQ(loc.rfind("http://127.0.0.1:" + provider_ + "/oauth/authorize?", 0), 0u) << loc;
    // The list of keys is compared whole, so an additional parameter fails the test just as an
    // absent one does.
    EXPECT_EQ(QueryKeys(loc), (std::vector<std::string>{"client_id", "login_hint", "redirect_uri", "response_type", "scope"}));
    EXPECT_NE(loc.find("client_id=" + id_), std::string::npos);
    // This is the object {"origin":"tq-config"} in percent-escaped form.
    EXPECT_NE(loc.find("login_hint=%7B%22origin%22%3A%22tq-config%22%7D"), std::string::npos);
    // The '&' at the end proves that the value stops right after webui.
    EXPECT_NE(loc.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A" + port_ + "%2Fv1.1beta%2Fwebui&"), std::string::npos);
    EXPECT_NE(loc.find("response_type=code"), std::string::npos);
    EXPECT_EQ(page.header.get("Set-Cookie"), "");
    EXPECT_EQ(page.header.get("Cache-Control"), "no-store") << "never kept, though moved permanently";

    // Behind a proxy the origin is https; the query is never part of it.
    auto proxied = Curl(base() + "webui?a=1", {"-H", "X-Forwarded-For: 192.0.2.1"});
    EXPECT_NE(proxied.header.get("Location").find("redirect_uri=https%3A%2F%2F"), std::string::npos);
    // "a=1" inside the escaped redirect_uri would read a%3D1, so that is the form to look for.
    EXPECT_EQ(proxied.header.get("Location").find("a%3D1"), std::string::npos);

    // One Authorization field is not enough, even with a good token; a bad
    // second one neither; a code the provider never issued neither.
    const std::string t = token();
    // Plain Curl is used in these checks because call() and browse() would add working credentials
    // of their own.
    EXPECT_EQ(Curl(base() + "webui", {"-H", "Authorization: " + t}).status, 301);
    EXPECT_EQ(Curl(base() + "webui", {"-H", "Authorization: x", "-H", "Authorization: a.b"}).status, 301);
    EXPECT_EQ(Curl(base() + "webui", {"-b", "tq-config=a.b"}).status, 301);
    EXPECT_EQ(Curl(base() + "webui?auth_code=nocode12").status, 301);
    // A signed-in caller gets 404 for this path, as the route table in
    // EveryRouteAnswersAsTheTableSays shows; without a sign-in the redirect comes first.
    EXPECT_EQ(Curl(base() + "00000000-0000-4000-8000-000000000000/metrics").status, 301);

    // The assets are for anyone.
    auto js = Curl(base() + "assets/app.js");
    EXPECT_EQ(js.status, 200);
    EXPECT_NE(js.header.get("Content-Type").find("javascript"), std::string::npos);
    EXPECT_EQ(Curl(base() + "assets/missing.js").status, 404);
}

TEST_F(AgentApi, SignInByCodeCookieOrTwoAuthorizationFields) {
    start();
    // The login as the browser sends it, then the code back at the API.
    const std::string query = "client_id=" + id_ + "&redirect_uri=" + "http%3A%2F%2F127.0.0.1%3A" + port_ +
                              "%2Fv1.1beta%2Fwebui&response_type=code";
    // The client id and the return address stay in the query while -d posts the two form fields.
    // The user who signs in is the client itself: its id and its secret.
    auto login = Curl("http://127.0.0.1:" + provider_ + "/oauth/authorize?" + query,
                      {"-d", "usr_id=" + id_, "-d", "usr_pwd=" + secret_});
    ASSERT_EQ(login.status, 301);
    const std::string back = login.header.get("Location");
    // An ASSERT, because the address is requested next and has to be the API's own page carrying a
    // code.
    ASSERT_EQ(back.rfind(base() + "webui?auth_code=", 0), 0u) << back;
    auto page = Curl(back);
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find("assets/app.js"), std::string::npos);
    const std::string cookie = page.header.get("Set-Cookie");
    ASSERT_EQ(cookie.rfind("tq-config=", 0), 0u) << cookie;
    EXPECT_NE(cookie.find("; Path=/v1.1beta/; Expires="), std::string::npos);
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
    // "tq-config=" has 10 characters, so the value starts at index 10 and runs to the first ';'.
    // In "tq-config=abc; Path" the ';' is at 13, which gives a length of 3.
    const std::string bearer = cookie.substr(10, cookie.find(';') - 10);

    // The cookie alone authenticates and is set again.
    auto again = Curl(base() + "webui", {"-b", "tq-config=" + bearer});
    EXPECT_EQ(again.status, 200);
    // The same token is expected back, not a new one. The comparison ends at "Expires=" because
    // the date after it changes with every run.
    EXPECT_EQ(again.header.get("Set-Cookie").rfind("tq-config=" + bearer + "; Path=/v1.1beta/; Expires=", 0), 0u);

    // Two Authorization fields, the second holding the token.
    auto two = Curl(base() + "webui", {"-H", "Authorization: Basic eDp5", "-H", "Authorization: " + bearer});
    EXPECT_EQ(two.status, 200);
    EXPECT_EQ(two.header.get("Set-Cookie").rfind("tq-config=" + bearer, 0), 0u);
}

// Sends the table's requests through browse(), so the cookie is the only credential and the method
// and origin headers alone decide between 405, 403 and an answer.
TEST_F(AgentApi, ABrowsersCookieChangesStateOnlyByItsOwnPagesPost) {
    start();
    // initops() goes through call(), whose Authorization fields allow the creating GET that the
    // first row sees refused for the cookie.
    const std::string made = initops();
    const auto& err = ErrBody;
    const std::string byPost = err("method not allowed.", "changes are sent by POST");
    const std::string crossSite = err("cross-site request refused.", "forbidden");
    const std::string self = "http://127.0.0.1:" + port_;
    const RouteCase cases[] = {
        // A link or an image of another site: a GET, refused whatever it names.
        {"initops", {}, 405, byPost},
        {made + "/hire", {}, 405, byPost},
        {made + "/fire", {}, 405, byPost},
        {made + "/delete", {}, 405, byPost},
        {"signout", {}, 405, byPost},
        // A form or a script of another site, as the browser marks it.
        {"initops", {"-X", "POST", "-H", "Sec-Fetch-Site: cross-site"}, 403, crossSite},
        {"initops", {"-X", "POST", "-H", "Sec-Fetch-Site: same-site"}, 403, crossSite},
        {made + "/config", {"-X", "POST", "-H", "Sec-Fetch-Site: cross-site", "-d", "{}"}, 403, crossSite},
        {"initops", {"-X", "POST", "-H", "Origin: http://127.0.0.2:" + port_}, 403, crossSite},
        // Reading stays open to the cookie.
        {made + "/status", {}, 200, "{\"status\":\"ok\"}"},
        {made + "/config", {}, 500, err("agent operation not found", "operation not found")},
        // The page's own POSTs.
        {made + "/name", {"-X", "POST", "-H", "Sec-Fetch-Site: same-origin", "-d", "name=Backup link"}, 200,
         "{\"status\":\"named\"}"},
        {"initops", {"-X", "POST", "-H", "Sec-Fetch-Site: same-origin", "-H", "Origin: " + self}, 200, ""},
        {"initops", {"-X", "POST"}, 200, ""},
    };
    // The rows run in order against one process. Had the refused delete been carried out, the
    // later rows naming the same id would no longer get their answers.
    for (const auto& c : cases) {
        auto a = browse(c.path, c.args);
        EXPECT_EQ(a.status, c.status) << c.path << " " << a.body;
        EXPECT_EQ(a.body, c.body) << c.path;
    }
    // Nothing refused changed anything: the made id, the two the page made.
    auto list = Json::parse(browse("ops").body);
    ASSERT_EQ(list.size(), 3u) << list.dump();
    for (const auto& op : list)
        if (op.at("id") == made) {
            EXPECT_EQ(op.at("name"), "Backup link");
        }

    // A program's Authorization fields keep every method, as before.
    EXPECT_EQ(call(made + "/status").status, 200);
    // The same GET got 405 in the table when it came with the cookie.
    EXPECT_EQ(call(made + "/delete").body, "{\"status\":\"removed\"}");

    // The sign-out replaces the cookie by one that removes it.
    auto out = browse("signout", {"-X", "POST", "-H", "Sec-Fetch-Site: same-origin"});
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, "{\"status\":\"signed out\"}");
    // The whole list is compared, so the renewed cookie that other authenticated answers carry
    // must not appear beside this one. A past date and Max-Age=0 each make a browser drop the
    // cookie.
    EXPECT_EQ(out.header.values("Set-Cookie"),
              std::vector<std::string>{"tq-config=; Path=/v1.1beta/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; "
                                       "Max-Age=0; HttpOnly; SameSite=Strict"});
}

TEST_F(AgentApi, EveryRouteAnswersAsTheTableSays) {
    start();
    // Well formed but never issued, so these rows test the lookup of the operation and not the
    // form of its id.
    const std::string unknown = "00000000-0000-4000-8000-000000000000";
    const auto& err = ErrBody;
    const std::string unauthorised = err("operation unauthorised.", "operation unauthorised.");
    const std::string notFound = err("agent operation not found", "operation not found");
    // Created but never configured, which is why its /config, /hire, /health and /metrics answer
    // "not found" although the id is known.
    const std::string made = initops();
    const RouteCase cases[] = {
        {made + "/config", {}, 500, notFound},
        {made + "/config", {"-X", "PUT"}, 200, "{\"status\":\"updated\"}"},
        {made + "/config", {"-X", "DELETE"}, 401, err("unsupported method", "unsupported")},
        {made + "/hire", {}, 500, notFound},
        {made + "/fire", {}, 500, err("agent is invalid.", "invalid")},
        {made + "/resume", {}, 200, "{\"status\":\"running\"}"},
        {made + "/suspend", {}, 200, "{\"status\":\"stop\"}"},
        {made + "/status", {}, 200, "{\"status\":\"ok\"}"},
        {made + "/other", {}, 404, err("no found.", "not found.")},
        {unknown + "/config", {}, 401, unauthorised},
        {unknown + "/config", {"-X", "POST", "-d", "{}"}, 500, unauthorised},
        {unknown + "/config", {"-X", "PUT"}, 500, unauthorised},
        {unknown + "/config", {"-X", "DELETE"}, 401, err("unsupported method", "unsupported")},
        {unknown + "/hire", {}, 500, unauthorised},
        {unknown + "/fire", {}, 500, unauthorised},
        {unknown + "/status", {}, 500, unauthorised},
        {unknown + "/other", {}, 404, err("no found.", "not found.")},
        {unknown + "/health", {}, 404, err("no found.", "not found.")},
        {unknown + "/metrics", {}, 404, err("no found.", "not found.")},
        {made + "/health", {}, 500, notFound},
        {made + "/metrics", {}, 500, notFound},
        {"nothing", {}, 400, err("unkwnown request.", "request error.")},
        // A refused configuration is the caller's: 400.
        {made + "/config", {"-X", "POST", "-d", "{\"port\":1}"}, 400, err("unsupported flag:port", "unsupported flag:port")},
        {made + "/config", {"-X", "POST", "-d", "{\"mod\":\"client\"}"}, 400,
         err("group id is required in client mode.", "group id is required in client mode.")},
        {made + "/config", {"-X", "POST", "-d", "{\"mod\":\"agent\"}"}, 400, err("Unknown agent mode.", "Unknown agent mode.")},
        {made + "/config", {"-X", "POST", "-d", "{\"ver\":true}"}, 400,
         err("one-shot commands are not agent operations.", "unsupported")},
    };
    // No row configures or hires the made operation with success, so the answers that depend on
    // its bare state hold through the whole table.
    for (const auto& c : cases) {
        auto a = call(c.path, c.args);
        EXPECT_EQ(a.status, c.status) << c.path << " " << a.body;
        EXPECT_EQ(a.body, c.body) << c.path;
        EXPECT_EQ(a.header.get("Content-Type"), "application/json") << c.path;
    }
    // Kept out of the table because the body carries the parser's own wording, of which just
    // "parse error" is fixed here.
    auto bad = call(made + "/config", {"-X", "POST", "-d", "{not json"});
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(bad.body.find("parse error"), std::string::npos) << bad.body;
    EXPECT_EQ(call("webui").status, 200);
    // Still running after every refusal, the one-shot command included.
    EXPECT_EQ(api_->Wait(0ms), std::nullopt);
}

// Follows one tunnel through its whole life: service, gateway, server and client roles are set up,
// bytes are echoed, a port clash is provoked, and the client is fired before the process is ended
// by a signal.
TEST_F(AgentApi, HiredRolesCarryATunnelUntilFired) {
    ServiceOptions so;
    so.staticTokens = {kGatewayToken};
    so.agents = {"  - {id: a1, groups: [g2]}", "  - {id: s1, groups: [g2]}"};
    ServiceProcess service(so);
    EchoResource resource;
    start();
    const std::string gwPort = FreePort(), clientPort = FreePort();
    // The one address all three roles share: the gateway is configured with its port, and the
    // server and client are given it as hst.
    const std::string url = "ws://127.0.0.1:" + gwPort + "/agent";
    const std::string gateway = configured({{"mod", "gateway"}, {"zon", "zone-1"}, {"sst", service.Url()},
                                            {"lpt", gwPort}, {"gpt", gwPort}, {"hst", url}, {"tkn", kGatewayToken}});
    // rht and rpt name the echo resource, so whatever an application writes to the client's port
    // should come back to it.
    const std::string server =
        configured({{"mod", "server"}, {"hst", url}, {"grp", "g2"}, {"aid", "s1"}, {"zon", "zone-1"},
                    {"sst", service.Url()}, {"tkn", AgentToken("s1")}, {"rht", "127.0.0.1"}, {"rpt", resource.Port()}});
    // Configured by hand and not through configured(), because the body of the answer is examined
    // below.
    const std::string client = initops();
    auto posted = call(client + "/config", {"-X", "POST", "--data-binary",
                                            Json{{"mod", "client"}, {"hst", url}, {"grp", "g2"}, {"aid", "a1"},
                                                 {"tid", "s1"}, {"lpt", clientPort}, {"tkn", AgentToken("a1")}}
                                                .dump()});
    ASSERT_EQ(posted.status, 200) << posted.body;
    auto shown = Json::parse(posted.body);
    // The answer is the stored configuration under other names than those sent: mod returns as
    // clientType and tkn as oauthToken.
    EXPECT_EQ(shown.at("clientType"), "client");
    EXPECT_EQ(shown.at("oauthToken"), "********") << "no secret is shown back";
    EXPECT_EQ(posted.body.find(AgentToken("a1")), std::string::npos);
    EXPECT_EQ(call(client + "/config").body, posted.body);
    EXPECT_EQ(api_->Stdout().find(AgentToken("a1")), std::string::npos) << "no secret is logged";

    // The gateway is hired first, as the other two roles connect to it. The polling that follows
    // leaves time for the tunnel to come up.
    for (const auto& id : {gateway, server, client}) {
        auto h = call(id + "/hire");
        EXPECT_EQ(h.status, 200);
        EXPECT_EQ(h.body, "{\"status\":\"running\"}");
    }
    ASSERT_TRUE(Eventually([&] { return Listening(clientPort); }));
    EXPECT_EQ(call(client + "/hire").body, "{\"status\":\"running\"}") << "a second hire starts nothing";
    // One full trip: connect, write, and read back as many bytes as were written. An exception
    // counts as false, so the check can be repeated while the tunnel is still being set up.
    auto echoes = [&](const std::string& text) {
        try {
            auto app = net::dial("127.0.0.1", clientPort);
            app->write(text.data(), text.size());
            return core::test::ReadUpTo(*app, text.size()) == text;
        } catch (const std::exception&) {
            return false;
        }
    };
    EXPECT_TRUE(Eventually([&] { return echoes("through the API's roles"); }));

    auto list = Json::parse(call("ops").body);
    ASSERT_EQ(list.size(), 3u);
    for (const auto& op : list) {
        EXPECT_EQ(op.at("state"), "running");
        EXPECT_EQ(op.at("condition"), "ok") << op.dump();
        if (op.at("id") == client) {
            // 23 is the length of "through the API's roles", so at least one complete echo must
            // have been counted. An absent count reads as 0 and fails.
            EXPECT_GE(op.at("bytes").value("local_to_tunnel", 0), 23) << "the operation's own byte counts";
        }
    }
    auto health = call(gateway + "/health");
    EXPECT_EQ(health.status, 200);
    // The one super connection is the server agent's.
    EXPECT_EQ(Json::parse(health.body).at("SuperConns").size(), 1u) << health.body;
    EXPECT_EQ(Json::parse(call(client + "/health").body).at("AID"), "a1");

    // A second operation on a port in use: the hire answers with the role's
    // own bind error, the process goes on, and the list keeps the failure.
    const std::string twin = configured({{"mod", "client"}, {"hst", url}, {"grp", "g2"}, {"aid", "a1"},
                                         {"tid", "s1"}, {"lpt", clientPort}});
    auto busy = call(twin + "/hire");
    EXPECT_EQ(busy.status, 500);
    const std::string bindError = "listen tcp :" + clientPort + ": bind: address already in use";
    EXPECT_EQ(busy.body, ErrBody(bindError, "start failed"));
    // Fetches the list anew on every call. If the twin is not listed the result is a null value,
    // which can never equal the object expected below.
    auto shownTwin = [&] {
        for (const auto& op : Json::parse(call("ops").body))
            if (op.at("id") == twin) return op;
        return Json();
    };
    // The entry is compared whole, so a failed start must not leave further members in it; the
    // order of the members does not matter.
    EXPECT_EQ(shownTwin(), (Json{{"id", twin}, {"name", ""}, {"state", "configured"}, {"role", "client"},
                                 {"condition", "failed"}, {"reason", bindError}}));
    EXPECT_TRUE(echoes("the first one still carries")) << "the failed start left the running client alone";

    auto fired = call(client + "/fire");
    EXPECT_EQ(fired.status, 200);
    EXPECT_EQ(fired.body, "{\"status\":\"removed\"}");
    // Checked once, without Eventually: the port must already be closed when the answer to /fire
    // arrives.
    EXPECT_FALSE(Listening(clientPort)) << "the fired client's port is closed";
    EXPECT_EQ(call(client + "/fire").status, 500);
    EXPECT_NE(api_->Stdout().find("[An agent has been fired from the operation# " + client + "]"), std::string::npos);

    // The port is free now: hired again, the twin serves it.
    EXPECT_EQ(call(twin + "/hire").body, "{\"status\":\"running\"}");
    EXPECT_EQ(shownTwin().value("state", ""), "running");
    // Listening is all that is asked of the twin here, as it was configured without a tkn.
    EXPECT_TRUE(Eventually([&] { return Listening(clientPort); })) << "the hired twin listens";

    // The interrupt fires what still runs and ends the process with status 0.
    api_->Signal(SIGTERM);
    // The gateway, the server and the twin are still hired at this point, so status 0 has to be
    // reached with roles left to end.
    EXPECT_EQ(api_->Wait(20s), 0) << api_->Stdout();
    EXPECT_FALSE(Listening(gwPort));
}

// Compares three operations of one process: a gateway that runs, a server agent connected to it,
// and a second gateway that is configured only. A figure counted for one must not turn up in
// another.
TEST_F(AgentApi, EachOperationShowsItsOwnMetrics) {
    ServiceOptions so;
    so.staticTokens = {kGatewayToken};
    so.agents = {"  - {id: s1, groups: [g2]}"};
    ServiceProcess service(so);
    EchoResource resource;
    start();
    const std::string gwPort = FreePort(), url = "ws://127.0.0.1:" + gwPort + "/agent";
    const Json gatewayConfig = {{"mod", "gateway"}, {"zon", "zone-1"}, {"sst", service.Url()}, {"lpt", gwPort},
                                {"gpt", gwPort}, {"hst", url}, {"tkn", kGatewayToken}};
    // Both have the same configuration, port included. They do not clash because the spare is
    // never hired.
    const std::string gateway = configured(gatewayConfig), spare = configured(gatewayConfig);
    const std::string server =
        configured({{"mod", "server"}, {"hst", url}, {"grp", "g2"}, {"aid", "s1"}, {"zon", "zone-1"},
                    {"sst", service.Url()}, {"tkn", AgentToken("s1")}, {"rht", "127.0.0.1"}, {"rpt", resource.Port()}});
    ASSERT_EQ(call(gateway + "/hire").status, 200);
    // The server is hired only once the gateway's port answers, so its first attempt finds a
    // gateway to connect to.
    ASSERT_TRUE(Eventually([&] { return Listening(gwPort); }));
    ASSERT_EQ(call(server + "/hire").status, 200);

    auto metrics = [&](const std::string& id) {
        auto a = call(id + "/metrics");
        EXPECT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(a.header.get("Content-Type"), "text/plain; version=0.0.4");
        return ParseMetrics(a.body, home_);
    };
    // Each round fetches the figures again. The three copies compared below are taken only after
    // the gateway counts the connection, since the admission has happened by then.
    ASSERT_TRUE(Eventually([&] { return SampleValue(metrics(gateway), "tq_super_connections") == 1; }))
        << api_->Stdout();
    // The gateway admitted the super connection and made no gateway-list
    // call; the server agent made that call and admits nothing.
    const auto gw = metrics(gateway), srv = metrics(server), idle = metrics(spare);
    EXPECT_GE(SampleValue(gw, "tq_admissions_total", {{"outcome", "admitted"}}), 1);
    // -1 stands for a series that the text does not hold. A count cannot be negative, so this is
    // distinct from a series present with the value 0.
    EXPECT_EQ(SampleValue(gw, "tq_service_call_seconds_count", {{"kind", "gateway_list"}}), -1);
    // Both ends count the connection: the gateway showed 1 above, and the server shows 1 as well.
    EXPECT_EQ(SampleValue(srv, "tq_super_connections"), 1);
    EXPECT_GE(SampleValue(srv, "tq_service_call_seconds_count", {{"kind", "gateway_list"}}), 1);
    EXPECT_EQ(SampleValue(srv, "tq_admissions_total"), -1);
    // A gateway configured, never hired: no gauges yet, nothing counted.
    EXPECT_EQ(SampleValue(idle, "tq_sessions"), -1);
    EXPECT_EQ(SampleValue(idle, "tq_admissions_total"), -1);
    // Even the operation that was never hired reports the build, with conf::REV as its version
    // label.
    for (const auto* figures : {&gw, &srv, &idle})
        EXPECT_EQ(SampleValue(*figures, "tq_build_info", {{"version", conf::REV}}), 1);

    // A fired operation is gone from the list, its figures with it.
    ASSERT_EQ(call(server + "/fire").status, 200);
    // 404 and not the 500 of an operation that has no configuration: the id itself is no longer
    // known.
    EXPECT_EQ(call(server + "/metrics").status, 404);
}

// The API mode exchanges any code it is handed with the right credentials;
// that must neither wipe the guesses counted against the client id (here
// from the API's own address, as when both sit behind one proxy) nor can a
// login send a code to another host for the API to take.
TEST_F(AgentApi, CodesHandedToTheApiNeitherEndTheGuessCountNorLeaveTheHost) {
    start({"-dbg"});
    const std::string provider = "http://127.0.0.1:" + provider_ + "/oauth/authorize";
    // --data-urlencode escapes what follows the first '=', so slashes in the target and odd
    // characters in the password arrive unchanged.
    auto login = [&](const std::string& password, const std::string& target) {
        return Curl(provider, {"--data-urlencode", "client_id=" + id_, "--data-urlencode", "redirect_uri=" + target,
                               "--data-urlencode", "usr_id=" + id_, "--data-urlencode", "usr_pwd=" + password});
    };
    // Browsers take extra slashes at the start for the beginning of a host name, so this target
    // leads elsewhere although it starts with '/' like "/cb". The password is the right one, which
    // leaves the target as the only ground for refusal.
    auto away = login(secret_, "///evil.example.com/x");
    EXPECT_EQ(away.status, 400);
    EXPECT_EQ(away.header.get("Location"), "");
    // A code the login sent to another target signs nobody in here.
    const std::string elsewhere = login(secret_, "/cb").header.get("Location");
    ASSERT_EQ(elsewhere.rfind("/cb?auth_code=", 0), 0u) << elsewhere;
    // In "/cb?auth_code=" the '=' is at index 13, so everything from 14 on is taken as the code.
    auto taken = Curl(base() + "webui?auth_code=" + elsewhere.substr(elsewhere.find('=') + 1));
    EXPECT_EQ(taken.status, 301);
    EXPECT_EQ(taken.header.get("Set-Cookie"), "");

    // Three refusals are put on record, then a junk code is handed to the API, then a fourth login
    // is refused. Had the exchange cleared the record, the fourth would be logged as 1 and not as
    // 4.
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(login("wrong", "/cb").header.get("Location").find("csc_invalid"), std::string::npos);
    auto junk = Curl(base() + "ops?auth_code=junk");
    EXPECT_EQ(junk.status, 301);
    EXPECT_EQ(junk.header.get("Set-Cookie"), "");
    EXPECT_EQ(login("wrong", "/cb").status, 301);
    const std::string counted = "[credentials refused; failures on record: 127.0.0.1 " + id_ + " ";
    ASSERT_TRUE(api_->WaitForOutput(counted + "4]", 5s)) << api_->Stdout();
    // The search begins at the line that reports 3, because the very first refusal rightly logged
    // a 1 before it.
    EXPECT_EQ(api_->Stdout().find(counted + "1]", api_->Stdout().find(counted + "3]")), std::string::npos)
        << "the exchange started no new count";
}

// Hires roles that start well but can carry nothing, and reads the reason from the list of
// operations. Each role is fired again, so that at the end only the gateway is left to be checked.
TEST_F(AgentApi, RefusedTunnelsShowWhyTheOperationFails) {
    ServiceOptions so;
    so.staticTokens = {kGatewayToken};
    so.agents = {"  - {id: a1, groups: [g2]}", "  - {id: s1, groups: [g2]}"};
    ServiceProcess service(so);
    start();
    const std::string gwPort = FreePort(), url = "ws://127.0.0.1:" + gwPort + "/agent";
    const std::string gateway = configured({{"mod", "gateway"}, {"zon", "zone-1"}, {"sst", service.Url()},
                                            {"lpt", gwPort}, {"gpt", gwPort}, {"hst", url}, {"tkn", kGatewayToken}});
    ASSERT_EQ(call(gateway + "/hire").status, 200);
    ASSERT_TRUE(Eventually([&] { return Listening(gwPort); }));
    const std::string closed = "ws://127.0.0.1:" + FreePort() + "/agent";
    // Each row spoils one thing, the token, the target or the gateway's address. The reason is
    // only the beginning of the expected text, since what follows it is not fixed.
    struct Case {
        const char* what;
        std::string gateway, token, target, reason;
    } cases[] = {
        {"wrong token", url, "not-a-token", "s1", "the gateway refused the tunnel with status 401: "},
        {"unknown target", url, AgentToken("a1"), "nobody", "the gateway refused the tunnel with status 401: "},
        {"no gateway", closed, AgentToken("a1"), "s1", "the gateway cannot be reached: "},
    };
    for (const auto& c : cases) {
        const std::string local = FreePort();
        const std::string client = configured({{"mod", "client"}, {"hst", c.gateway}, {"grp", "g2"}, {"aid", "a1"},
                                               {"tid", c.target}, {"lpt", local}, {"tkn", c.token}});
        // The hire succeeds even with a bad token or address, because the role only has to open
        // its local port for that.
        ASSERT_EQ(call(client + "/hire").status, 200);
        // This connection is also the application that makes the client try its tunnel; the test
        // opens no other one to the port.
        ASSERT_TRUE(Eventually([&] { return Listening(local); })) << c.what;
        Json shown;
        // The entry seen last stays in shown after the polling, so the checks below and the
        // failure text use the same answer that ended it.
        const bool failed = Eventually([&] {
            for (const auto& op : Json::parse(call("ops").body))
                if (op.at("id") == client) shown = op;
            return shown.value("condition", "") == "failed";
        });
        EXPECT_TRUE(failed) << c.what << " " << shown.dump();
        // State and condition are separate: the role stays hired and running while its tunnels
        // fail.
        EXPECT_EQ(shown.at("state"), "running") << c.what;
        EXPECT_EQ(shown.value("reason", "").rfind(c.reason, 0), 0u) << c.what << " " << shown.dump();
        EXPECT_EQ(call(client + "/fire").status, 200);
    }
    // A server agent whose token the service refuses finds no gateway; a
    // gw:client whose target holds no super connection pairs nothing.
    const std::string fusedPort = FreePort(), fusedLocal = FreePort();
    // port is where an application would connect. It is empty for the server role, which opens no
    // such port, so that row is not probed.
    const struct {
        Json config;
        std::string port, reason;
    } roles[] = {
        {{{"mod", "server"}, {"hst", url}, {"grp", "g2"}, {"aid", "s1"}, {"zon", "zone-1"}, {"sst", service.Url()},
          {"tkn", "not-a-token"}, {"rht", "127.0.0.1"}, {"rpt", FreePort()}},
         "", "the service gave no gateway list; verify the token, zone and service address"},
        {{{"mod", "gw:client"}, {"zon", "zone-1"}, {"sst", service.Url()}, {"hst", "ws://127.0.0.1:" + fusedPort + "/agent"},
          {"grp", "g2"}, {"aid", "a1"}, {"tid", "s1"}, {"lpt", fusedLocal}, {"gpt", fusedPort}, {"tkn", kGatewayToken}},
         fusedLocal, "no super connection of the server agent s1 in group g2 is held"},
    };
    for (const auto& role : roles) {
        const std::string id = configured(role.config);
        ASSERT_EQ(call(id + "/hire").status, 200);
        if (!role.port.empty()) {
            ASSERT_TRUE(Eventually([&] { return Listening(role.port); })) << api_->Stdout();  // an application
        }
        Json shown;
        EXPECT_TRUE(Eventually([&] {
            for (const auto& op : Json::parse(call("ops").body))
                if (op.at("id") == id) shown = op;
            return shown.value("condition", "") == "failed";
        })) << shown.dump();
        // Compared whole, unlike the reasons above. In the second row s1 and g2 come from the
        // configured tid and grp.
        EXPECT_EQ(shown.value("reason", ""), role.reason);
        EXPECT_EQ(call(id + "/fire").status, 200);
    }

    // The gateway refused them and says how many; it runs fine itself.
    for (const auto& op : Json::parse(call("ops").body)) {
        // All other operations were fired, so the gateway is the only entry left and the loop may
        // expect "ok" of whatever it finds.
        EXPECT_EQ(op.at("condition"), "ok") << op.dump();
        // The wrong token and the unknown target make two refusals. The client with the closed
        // port never reached this gateway, and the gw:client used a port of its own.
        EXPECT_GE(op.at("refused").get<int>(), 2) << op.dump();
    }
}

TEST_F(AgentApi, AssetsAreFoundFromAnyWorkingFolder) {
    namespace fs = std::filesystem;
    // A new, empty folder, so nothing can be found relative to the working folder.
    const std::string elsewhere = MakeTempDir("agent-api-cwd");
    cwd_ = elsewhere;
    // The build's data folder beside bin/, as the installed program's.
    const std::string data = (fs::path(TQ_TEST_BIN_DIR).parent_path() / "share" / "tq-agent").string();
    start();
    EXPECT_NE(api_->Stdout().find("[the webui-assets are served from " + data + "/webui-assets]"), std::string::npos)
        << api_->Stdout();
    EXPECT_NE(api_->Stdout().find("[the oa2-assets are served from " + data + "/oa2-assets]"), std::string::npos);
    EXPECT_NE(browse("webui").body.find("assets/app.js"), std::string::npos);
    EXPECT_EQ(Curl(base() + "assets/app.js").status, 200);
    auto login = Curl("http://127.0.0.1:" + provider_ + "/oauth/authorize");
    EXPECT_NE(login.body.find("Sign in"), std::string::npos) << login.body;
    EXPECT_EQ(Curl("http://127.0.0.1:" + provider_ + "/assets/login.css").status, 200);
    // The first process has to go before the next start, since the new env_ reaches only a newly
    // started program.
    api_.reset();

    // A folder named by TQ_ASSETS_DIR comes before the data folder.
    const std::string own = elsewhere + "/own";
    fs::create_directories(own + "/webui-assets");
    fs::create_directories(own + "/oa2-assets");
    // Each file holds a short text of its own, so an exact comparison of the body shows which
    // folder it was served from.
    std::ofstream(own + "/webui-assets/index.html") << "own page";
    std::ofstream(own + "/oa2-assets/login.html") << "own login";
    env_ = {{"TQ_ASSETS_DIR", own}};
    start();
    // bearer_ still holds the token fetched from the first process, so the restarted one has to
    // accept it as well.
    EXPECT_EQ(browse("webui").body, "own page");
    EXPECT_EQ(Curl("http://127.0.0.1:" + provider_ + "/oauth/authorize").body, "own login");
    api_.reset();
    // agent() would otherwise pass TQ_ASSETS_DIR on to the runs below, which must find no assets.
    env_.clear();

    // A program with no data folder, started where no assets are: the start
    // fails and names where it looked, for the API and the provider alone.
    fs::create_directories(elsewhere + "/bin");
    const std::string moved = elsewhere + "/bin/tq-agent";
    std::error_code ec;
    // A hard link gives the program a place of its own in elsewhere/bin, so the data folder beside
    // it would be elsewhere/share/tq-agent, which does not exist. Links cannot cross file systems;
    // ec takes up that failure without a throw and a copy is made instead.
    fs::create_hard_link(BuiltProgram("tq-agent"), moved, ec);
    if (ec) fs::copy_file(BuiltProgram("tq-agent"), moved);
    fs::remove_all(own);
    for (const auto& [mode, folder] : {std::pair{"-api", "webui-assets"}, std::pair{"-oau", "oa2-assets"}}) {
        auto o = agent({"-apt", FreePort(), "-pbk", cert_, "-pks", key_, "-oa2", "http://127.0.0.1:1"});
        o.program = moved;
        // Replaces the "-api" that agent() put first, so the same arguments serve both modes.
        o.args[0] = mode;
        auto r = RunProcess(o);
        EXPECT_EQ(r.status, 1) << mode << r.out;
        // The message has to name both places in the order shown, and only the folder that this
        // mode needs.
        EXPECT_NE(r.out.find(std::string(" [TQ Agent] main pacakge exception: no folder holds the ") + folder +
                             " (looked in ./" + folder + ", " + elsewhere + "/share/tq-agent/" + folder +
                             "); set TQ_ASSETS_DIR to the folder that holds " + folder + "/\n"),
                  std::string::npos)
            << mode << r.out;
    }
    // TearDown removes home_ alone, so this folder is cleared here.
    fs::remove_all(elsewhere);
}

}  // namespace
}  // namespace tq::test
