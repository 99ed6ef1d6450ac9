// The real tq-agent -oau, asked by curl: its start failures, the whole
// sign-in flow over plain HTTP and HTTPS, and its end on interrupt. The
// working folder is the source tree, where the login page lives.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/support/process.h"
#include "unit/api/browser_url.h"
#include "unit/api/oauth2_curl.h"
#include "unit/net/test_pki.h"
#include "unit/util/pki_fixture.h"
#include "util/trim.h"

namespace tq::test {
namespace {

using namespace std::chrono_literals;

// A port the kernel hands out, free again once returned.
std::string kernelPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero initialisation leaves sin_port at 0, which asks the kernel to choose a free port at
    // bind.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // getsockname reads n as the size of the buffer and then fills in the address, including the
    // port the kernel chose.
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    // The port is stored in network byte order, so it is converted before printing.
    return std::to_string(ntohs(a.sin_port));
}

// Gives each test its own home folder and the identity files of the shared test PKI. start() runs
// a provider, signIn() walks the whole flow against it, and login() sends one form post whose
// source address and target the test chooses.
class OAuth2Provider : public ::testing::Test {
protected:
    void SetUp() override {
        const auto& pki = TestPki();
        // The id is put into query strings and matched inside exact log lines, so white space
        // around it in the file has to go.
        id_ = util::TrimSpace(pki.file("agent.id"));
        secret_ = pki.passphrase;
        home_ = MakeTempDir("oauth2-home");
        std::filesystem::create_directories(home_ + "/.tq");
        // The passphrase must be on disk before a provider starts, because agent() points HOME at
        // this folder and passes no secret on the command line.
        std::ofstream(home_ + "/.tq/client_secret") << secret_;
        cert_ = pki.b64("agent.crt");
        key_ = pki.b64("agent.key");
        root_ = pki.dir + "/root.crt";
    }
    void TearDown() override { std::filesystem::remove_all(home_); }

    ProcessOptions agent(std::vector<std::string> args) const {
        ProcessOptions o;
        o.program = BuiltProgram("tq-agent");
        o.args = {"-oau"};
        o.args.insert(o.args.end(), args.begin(), args.end());
        // ok.example is the one outside host named as a redirect target, and the redirect test
        // relies on it being accepted.
        o.env = {{"HOME", home_}, {"TQ_ROOT_CERT_FILE", root_}, {"TQ_OAUTH_REDIRECT_HOSTS", "ok.example"}};
        o.cwd = TQ_SOURCE_DIR;
        return o;
    }
    // The provider on a kernel-given port; drawn again should another
    // process have taken it between its release and the provider's bind.
    std::unique_ptr<Process> start(std::vector<std::string> args, std::string& port) const {
        // Three tries at most. The third process is returned even if it never reported its port,
        // so callers must check the output again themselves; a process from an earlier failed try
        // is destroyed at the end of its turn.
        for (int attempt = 0;; ++attempt) {
            port = kernelPort();
            std::vector<std::string> all = {"-apt", port, "-pbk", cert_, "-pks", key_};
            all.insert(all.end(), args.begin(), args.end());
            auto p = std::make_unique<Process>(agent(all));
            if (p->WaitForOutput("[The OAuth2 provider is available via port# " + port + "]", 20s) || attempt == 2)
                return p;
        }
    }

    // Sign-in as the API mode drives it: page, wrong login, login, code, token, check.
    void signIn(const std::string& base, const std::vector<std::string>& tls) {
        // Adds the caller's TLS options, such as --cacert, to every request; over plain HTTP the
        // list is empty and nothing changes.
        auto with = [&](std::vector<std::string> args) {
            args.insert(args.end(), tls.begin(), tls.end());
            return args;
        };
        const std::string query = "client_id=" + id_ + "&redirect_uri=%2Fv1.1beta%2Fwebui&response_type=code";
        auto page = Curl(base + "/oauth/authorize?" + query, with({}));
        ASSERT_EQ(page.status, 200);
        EXPECT_NE(page.body.find("/assets/login.js"), std::string::npos);
        EXPECT_EQ(Curl(base + "/assets/login.js", with({})).status, 200);

        auto wrong = Curl(base + "/oauth/authorize?" + query, with({"-d", "usr_id=" + id_, "-d", "usr_pwd=wrong"}));
        EXPECT_EQ(wrong.status, 301);
        // A wrong password also answers 301, but back to the sign-in page with the query kept and
        // an error code added, so the status alone does not tell success from failure.
        EXPECT_EQ(wrong.header.get("Location"), base + "/oauth/authorize?" + query + "&err_code=csc_invalid");

        auto good = Curl(base + "/oauth/authorize?" + query, with({"-d", "usr_id=" + id_, "-d", "usr_pwd=" + secret_}));
        ASSERT_EQ(good.status, 301);
        const std::string loc = good.header.get("Location");
        // rfind with position 0 matches only at the start of the text. It must hold before the
        // code is cut out, because the cut takes everything after the first '='.
        ASSERT_EQ(loc.rfind("/v1.1beta/webui?auth_code=", 0), 0u) << loc;
        const std::string code = loc.substr(loc.find('=') + 1);
        EXPECT_EQ(code.size(), 8u);

        const std::string basic = id_ + ":" + secret_;
        auto token = Curl(base + "/oauth/token",
                          with({"-u", basic, "-d", "grant_type=authorization_code", "-d", "code=" + code}));
        ASSERT_EQ(token.status, 200) << token.body;
        const std::string bearer = nlohmann::json::parse(token.body).at("access_token");
        // The token is URL-encoded, since a '+' in a form body would otherwise be read as a space.
        auto check = Curl(base + "/check_token/", with({"-u", basic, "--data-urlencode", "token=" + bearer}));
        EXPECT_EQ(check.status, 200);
        EXPECT_EQ(check.body, "");
    }

    // A login through the page's form, from `source` (a loopback address).
    CurlAnswer login(const std::string& base, const std::string& password, const std::string& redirectUri,
                     const std::string& source = "127.0.0.1") const {
        // --interface sets the address the provider sees as the caller. The fields are URL-encoded
        // so that tabs, newlines and backslashes in a redirect target reach the provider exactly
        // as written.
        return Curl(base + "/oauth/authorize", {"--interface", source, "--data-urlencode", "client_id=" + id_,
                                                "--data-urlencode", "redirect_uri=" + redirectUri, "--data-urlencode",
                                                "usr_id=" + id_, "--data-urlencode", "usr_pwd=" + password});
    }

    std::string id_, secret_, home_, cert_, key_, root_;
};

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". The part must not be empty.
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST_F(OAuth2Provider, StartFailuresEndWithStatusOne) {
    const std::string busy = kernelPort();
    Process holder(agent({"-apt", busy, "-pbk", cert_, "-pks", key_}));
    // The holder must really own the port before the cases run, or the third one could start
    // normally instead of failing to bind.
    ASSERT_TRUE(holder.WaitForOutput("available via port# " + busy, 20s)) << holder.Stdout();
    struct Case {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"-pks", key_}, " [TQ Agent] main pacakge exception: missing public cert.\n"},
        {{"-pbk", cert_}, " [TQ Agent] main pacakge exception: missing private key.\n"},
        {{"-apt", busy, "-pbk", cert_, "-pks", key_}, "api.OAuth2Mode.Start failed launch in oauth2 mode. err:"},
    };
    for (const auto& c : cases) {
        // Runs each agent to its end, so a case that wrongly started serving would not give the
        // expected status 1.
        auto r = RunProcess(agent(c.args));
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    }
    holder.Signal(SIGTERM);
    EXPECT_EQ(holder.Wait(10s), 0);
}

TEST_F(OAuth2Provider, PlainHttpFlowThenInterruptEndsWithStatusZero) {
    std::string port;
    auto started = start({"-mod", "oauth"}, port);
    Process& p = *started;
    // start() may hand back a provider that never came up, so the line is checked again; a short
    // wait is enough, as start() has already waited for it.
    ASSERT_TRUE(p.WaitForOutput("[The OAuth2 provider is available via port# " + port + "]", 1s)) << p.Stdout();
    signIn("http://127.0.0.1:" + port, {});
    // This grant needs no login or code, only the client's own credentials.
    auto cc = Curl("http://127.0.0.1:" + port + "/oauth/token",
                   {"-u", id_ + ":" + secret_, "-d", "grant_type=client_credentials"});
    EXPECT_EQ(cc.status, 200);
    p.Signal(SIGINT);
    // Waiting for the exit first means the output checked below includes the lines written during
    // shutdown.
    EXPECT_EQ(p.Wait(10s), 0);
    EXPECT_NE(p.Stdout().find(" [TQ OAuth #0] "), std::string::npos);
    EXPECT_NE(p.Stdout().find("[token fetched.]"), std::string::npos);
    EXPECT_NE(p.Stdout().find("[api.OAuth2Mode.Start system interrupted.]"), std::string::npos) << p.Stdout();
}

TEST_F(OAuth2Provider, HttpsWithTheTlsFiles) {
    auto tls = net::testing::makeTestCert();
    const std::string dir = MakeTempDir("oauth2-tls");
    std::ofstream(dir + "/cert.pem") << tls.certPem;
    std::ofstream(dir + "/key.pem") << tls.keyPem;
    std::string port;
    auto started = start({"-tlb", dir + "/cert.pem", "-tlp", dir + "/key.pem"}, port);
    Process& p = *started;
    ASSERT_TRUE(p.WaitForOutput("available via port# " + port, 1s)) << p.Stdout();
    const std::string base = "https://127.0.0.1:" + port;
    // The test certificate is given to curl as its own trust root, so the connection is verified
    // and not merely encrypted.
    signIn(base, {"--cacert", dir + "/cert.pem"});
    EXPECT_EQ(Curl("http://127.0.0.1:" + port + "/oauth/").status, 0) << "no plain HTTP beside HTTPS";
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(10s), 0);
    std::filesystem::remove_all(dir);
}

// Each login with the right passphrase either refuses its target (400, no
// code) or sends the browser, code and all, where node's WHATWG URL (as
// browsers read the Location) finds the provider's host or an allowed one.
TEST_F(OAuth2Provider, LoginsNeverSendTheCodeToAnotherHost) {
    std::string port;
    auto started = start({}, port);
    const std::string base = "http://127.0.0.1:" + port;
    // The refused targets are spellings that can lead a browser to another host: extra slashes,
    // backslashes, encoded slashes, a scheme without its two slashes, or a host placed after '@'.
    // Browsers drop tabs and newlines inside a URL, so "/", tab, "/evil.example.com/x" reads as
    // "//evil.example.com/x", which names a host.
    struct Case {
        std::string target;
        bool followed;
    } cases[] = {
        {"/v1.1beta/webui", true},
        {"http://127.0.0.1:9/v1.1beta/webui?z=1", true},
        {"http://ok.example/cb", true},
        {"webui", true},
        {"///evil.example.com/x", false},
        {"////evil.example.com/x", false},
        {"/\\evil.example.com/x", false},
        {"\\\\evil.example.com/x", false},
        {"/\t/evil.example.com/x", false},
        {"/\n/evil.example.com/x", false},
        {"/%2F/evil.example.com/x", false},
        {"%2F%2Fevil.example.com/x", false},
        {"http:evil.example.com/x", false},
        {"https:evil.example.com/x", false},
        {"https:/evil.example.com/x", false},
        {"http:///evil.example.com/x", false},
        {"//evil.example.com/x", false},
        {"http://127.0.0.1@evil.example.com/x", false},
    };
    std::vector<std::string> locations;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto a = login(base, secret_, c.target);
        if (!c.followed) {
            EXPECT_EQ(a.status, 400);
            // Without a Location there is nowhere for the browser to carry a code.
            EXPECT_EQ(a.header.get("Location"), "");
            continue;
        }
        ASSERT_EQ(a.status, 301) << a.body;
        EXPECT_NE(a.header.get("Location").find("auth_code="), std::string::npos);
        locations.push_back(a.header.get("Location"));
    }
    // All the locations are resolved in one call against the address of the login page, so
    // relative ones such as "webui" come out with the provider's host. The size check keeps
    // hosts[i] paired with locations[i].
    auto hosts = BrowserHostnames(base + "/oauth/authorize", locations);
    ASSERT_EQ(hosts.size(), locations.size());
    for (size_t i = 0; i < hosts.size(); ++i)
        EXPECT_TRUE(hosts[i] == "127.0.0.1" || hosts[i] == "ok.example") << locations[i] << " -> " << hosts[i];
}

// A stranger who knows the public client id guesses from 127.0.0.2; the
// owner at 127.0.0.1 signs in at once and the token endpoint answers the
// right credentials, while the stranger stays held (the debug log names
// each refusal with the caller's address).
TEST_F(OAuth2Provider, StrangersGuessesHoldOnlyTheStranger) {
    std::string port;
    auto started = start({"-dbg"}, port);
    Process& p = *started;
    const std::string base = "http://127.0.0.1:" + port;
    const std::string held = "[credentials not checked; too many failures or checks: 127.0.0.2 " + id_ + "]";
    int guesses = 0;
    // Stops at the first guess that is refused unchecked and gives up after 30. A held guess still
    // answers 301, so only the log shows the difference.
    for (; guesses < 30 && Count(p.Stdout(), held) == 0; ++guesses)
        EXPECT_EQ(login(base, "guess-" + std::to_string(guesses), "/cb", "127.0.0.2").status, 301);
    ASSERT_GT(Count(p.Stdout(), held), 0u) << p.Stdout();
    // The counter goes up after each login. If the fourth failure starts the wait, the fifth login
    // is the earliest that can be held, and the loop then ends with guesses at 5; a smaller number
    // would mean the hold came too early.
    EXPECT_GE(guesses, 5) << "three failures are free, the fourth starts the wait";

    // Sent straight after the stranger is held, with the same client id, so it would fail if the
    // hold applied to the id and not to the address.
    auto owner = login(base, secret_, "/cb");
    ASSERT_EQ(owner.status, 301);
    const std::string loc = owner.header.get("Location");
    ASSERT_EQ(loc.rfind("/cb?auth_code=", 0), 0u) << loc;
    const std::string basic = id_ + ":" + secret_;
    EXPECT_EQ(Curl(base + "/oauth/token", {"-u", basic, "-d", "grant_type=client_credentials"}).status, 200);
    EXPECT_EQ(Curl(base + "/oauth/token", {"-u", basic, "-d", "grant_type=authorization_code", "-d",
                                           "code=" + loc.substr(loc.find('=') + 1)})
                  .status,
              200);
    EXPECT_EQ(Count(p.Stdout(), "checks: 127.0.0.1 ") + Count(p.Stdout(), "record: 127.0.0.1 "), 0u)
        << "nothing refused for the owner";

    // The owner's sign-in did not end the stranger's count: his next guess
    // is refused unchecked, or checked as his fifth failure or later.
    const size_t heldBefore = Count(p.Stdout(), held);
    EXPECT_EQ(login(base, "one-more", "/cb", "127.0.0.2").status, 301);
    const std::string out = p.Stdout();
    const std::string counted = "[credentials refused; failures on record: 127.0.0.2 " + id_ + " ";
    // The last such line has the newest count. The number follows the id and a space, and stoi
    // stops at the first character that is not a digit.
    const auto last = out.rfind(counted);
    ASSERT_NE(last, std::string::npos);
    const int failures = std::stoi(out.substr(last + counted.size()));
    // Either outcome proves the count survived. After four failures, a held guess adds one more
    // held line, while a checked one is recorded as the fifth; had the owner's login cleared the
    // record, the guess would be checked and logged as failure 1.
    EXPECT_TRUE(Count(out, held) > heldBefore || failures >= 5) << failures;
}

}  // namespace
}  // namespace tq::test
