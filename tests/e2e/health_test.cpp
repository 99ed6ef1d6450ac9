// "/health" through real HTTP requests made by curl: the gateway as the
// built binary (granted by a scripted service), and the health answers and
// access rules of every role behind a real server in this process.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/health.h"
#include "core/run/health_access.h"
#include "e2e/support/process.h"
#include "net/http_server.h"
#include "support/curl.h"
#include "unit/conf/service_stub.h"
#include "unit/core/gateway_peer.h"
#include "util/base64.h"

namespace tq::test {
namespace {

using nlohmann::ordered_json;

// One GET by curl; the status is 0 when nothing answered.
CurlAnswer curlGet(const std::string& url, const std::string& userPass = "") {
    return Curl(url, userPass.empty() ? std::vector<std::string>{} : std::vector<std::string>{"-u", userPass});
}

// Asks until the listener answers, a bounded number of times.
CurlAnswer curlWhenUp(const std::string& url, const std::string& userPass = "") {
    for (int i = 0; i < 50; ++i) {
        auto a = curlGet(url, userPass);
        if (a.status != 0) return a;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
}

std::vector<std::string> keys(const ordered_json& j) {
    std::vector<std::string> k;
    for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
    return k;
}

const std::vector<std::string> kMemory = {"Alloc",     "TotalAlloc", "Sys",      "Lookups",   "Mallocs",      "Frees",
                                          "HeapAlloc", "HeapSys",    "HeapIdle", "HeapInuse", "HeapReleased", "HeapObjects"};

// The members of a record: `own` around the memory figures, which come
// first or after `own`, then `after`.
std::vector<std::string> shape(const std::vector<std::string>& own, bool memoryFirst,
                               const std::vector<std::string>& after) {
    std::vector<std::string> all = memoryFirst ? kMemory : own;
    const auto& second = memoryFirst ? own : kMemory;
    all.insert(all.end(), second.begin(), second.end());
    all.insert(all.end(), after.begin(), after.end());
    return all;
}

const std::vector<std::string> kGatewayShape =
    shape({"Version", "GatewayID", "RefID", "IP", "PID", "NumOfConnSinceLaunch", "Sessions", "SuperConns", "ClientPool"},
          false, {"Report"});

void expectHealthAnswer(const CurlAnswer& a, const std::vector<std::string>& want) {
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.header.get("Content-Type"), "application/json");
    auto j = ordered_json::parse(a.body);
    EXPECT_EQ(keys(j), want);
    for (const auto& k : kMemory) EXPECT_TRUE(j[k].is_number_integer()) << k;
    EXPECT_EQ(j["Report"].dump(), R"({"lastUsage":0,"lastReport":"0001-01-01T00:00:00Z"})");
    EXPECT_EQ(j["Version"], conf::REV);
    EXPECT_TRUE(j["PID"].is_number_integer());
}

void expectRefusal(const CurlAnswer& a, const std::string& realm, const std::string& reason) {
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.header.get("WWW-Authenticate"), realm);
    EXPECT_EQ(a.header.get("Content-Type"), "application/json");
    EXPECT_EQ(a.body, R"({"err":"internal error","reason":")" + reason + "\"}");
}

std::string freePort() { return core::test::FreePort(); }

// True once the process has its own handler for `sig` (read from /proc),
// so the signal cannot meet the default action.
bool waitSignalCaught(pid_t pid, int sig) {
    for (int i = 0; i < 100; ++i) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("SigCgt:", 0) == 0 && ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1))
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Roles as built binaries, with a scripted service that grants usage and an
// empty per-user folder (the key's passphrase is typed on standard input).
class RoleProcessHealth : public ::testing::Test {
protected:
    void SetUp() override {
        pki_ = &conf::testing::Ready();
        stub_ = std::make_unique<conf::testing::ServiceStub>();
        stub_->answer("/certs/service", 200, pki_->file("service.crt"));
        stub_->answer("/reports/usage", 200, R"({"status":"TQ_GRANT"})");
        home_ = MakeTempDir("role-health");
    }
    void TearDown() override { std::filesystem::remove_all(home_); }

    std::unique_ptr<Process> start(const std::vector<std::string>& args) {
        ProcessOptions o;
        o.program = BuiltProgram("tq-agent");
        o.args = args;
        o.env = {{"HOME", home_}};
        o.unsetEnv = {"VCAP_APPLICATION", "CF_INSTANCE_INDEX", "INSTANCE_INDEX"};
        o.stdinText = pki_->passphrase + "\n";
        return std::make_unique<Process>(o);
    }

    std::unique_ptr<Process> startGateway(const std::string& port, const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"-mod", "gateway", "-zon", "z1", "-sst", stub_->url(), "-lpt", port,
                                         "-gpt", port, "-hst", "http://127.0.0.1:" + port};
        args.insert(args.end(), extra.begin(), extra.end());
        return start(args);
    }

    // SIGINT once the run loop has taken it over: the process ends with status 0.
    static void expectInterruptEndsWithStatusZero(Process& p) {
        ASSERT_TRUE(waitSignalCaught(p.Pid(), SIGINT));
        p.Signal(SIGINT);
        auto status = p.Wait(std::chrono::seconds(20));
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 0);
        EXPECT_NE(p.Stdout().find("system interrupted."), std::string::npos) << p.Stdout();
    }

    const Pki* pki_ = nullptr;
    std::unique_ptr<conf::testing::ServiceStub> stub_;
    std::string home_;
};

using GatewayHealth = RoleProcessHealth;

TEST_F(GatewayHealth, OpenAnswerHasTheGatewayShapeAndInterruptEndsWithStatusZero) {
    auto port = freePort();
    auto gw = startGateway(port, {"-tkn", "t0"});
    auto a = curlWhenUp("http://127.0.0.1:" + port + "/health");
    expectHealthAnswer(a, kGatewayShape);
    if (a.status == 200) {
        auto j = ordered_json::parse(a.body);
        EXPECT_EQ(j["Sessions"].dump(), "{}");
        EXPECT_EQ(j["SuperConns"].dump(), "[]");
        EXPECT_EQ(j["ClientPool"].dump(), "[]");
        EXPECT_EQ(j["NumOfConnSinceLaunch"], 0);
        EXPECT_EQ(j["GatewayID"], "z1");
        EXPECT_EQ(j["RefID"], "0");
        EXPECT_EQ(j["PID"], gw->Pid());
    }
    expectInterruptEndsWithStatusZero(*gw);
    EXPECT_EQ(stub_->hits("/reports/usage"), 1) << "only the grant: nothing was relayed, so no last report";
}

TEST_F(GatewayHealth, BasicAuthenticationAgainstTheGatewayToken) {
    auto port = freePort();
    auto gw = startGateway(port, {"-shc", "-tkn", util::Base64Encode("ops:s3cret")});
    auto url = "http://127.0.0.1:" + port + "/health";
    expectRefusal(curlWhenUp(url), "Basic realm=\"TQ Gateway Health APIs\"", "invalid authentication request.");
    expectRefusal(curlGet(url, "ops:wrong"), "Basic realm=\"Health APIs\"", "authentication failed.");
    expectHealthAnswer(curlGet(url, "ops:s3cret"), kGatewayShape);
    gw->Kill();
}

TEST_F(RoleProcessHealth, AgentsAnswerOnTheirHealthPort) {
    const std::string cert = trimmed(pki_->b64("agent.crt")), key = trimmed(pki_->b64("agent.key"));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> shape;
        std::string realm;
    } cases[] = {
        {"client",
         {"-mod", "client", "-grp", "g2", "-hst", "ws://127.0.0.1:1", "-aid", "a1", "-lpt", freePort(), "-tid", "s1"},
         shape({"Report", "Version", "IP", "PID", "AID"}, true, {}), "Basic realm=\"TQ Client Health APIs\""},
        {"server",
         {"-mod", "server", "-hst", "ws://127.0.0.1:1", "-grp", "g2", "-aid", "a1", "-zon", "z1", "-rht", "127.0.0.1",
          "-rpt", "9"},
         shape({"Report", "ServerPool", "SConnList", "Version", "IP", "PID", "AID", "GatewayURL"}, true, {}),
         "Basic realm=\"Kova Server Health APIs\""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto port = freePort();
        auto args = c.args;
        args.insert(args.end(), {"-pbk", cert, "-pks", key, "-hca", port, "-shc", "-cid", "ops", "-csc", "s3cret"});
        auto agent = start(args);
        auto url = "http://127.0.0.1:" + port + "/health";
        expectRefusal(curlWhenUp(url), c.realm, "not a basic aithentication request.");
        expectRefusal(curlGet(url, "ops:wrong"), c.realm, "authentication failed.");
        auto a = curlGet(url, "ops:s3cret");
        expectHealthAnswer(a, c.shape);
        if (a.status == 200) {
            EXPECT_EQ(ordered_json::parse(a.body)["AID"], "a1");
        }
        expectInterruptEndsWithStatusZero(*agent);
    }
}

using Answerer = std::function<void(net::ResponseWriter&, const net::Request&, const conf::Config&)>;

struct RoleCase {
    const char* name;
    core::HealthRole role;
    std::vector<std::string> shape;
    Answerer answer;
    std::string realmNone, reasonNone, realmWrong, reasonWrong;
};

std::vector<RoleCase> roleCases() {
    const std::string gw = "Basic realm=\"TQ Gateway Health APIs\"";
    const std::string client = "Basic realm=\"TQ Client Health APIs\"";
    const std::string server = "Basic realm=\"Kova Server Health APIs\"";
    const std::string notBasic = "not a basic aithentication request.", invalid = "invalid authentication request.";
    const std::string failed = "authentication failed.";
    Answerer clientAnswer = [](auto& w, auto& r, auto& c) { api::HealthCheck(w, r, *c.Report, c.Version, c.Id); };
    Answerer serverAnswer = [](auto& w, auto& r, auto& c) {
        api::HealthCheckSrv(w, r, *c.Report, {}, {}, c.Version, c.Id, "ws://g:1");
    };
    Answerer gwClientAnswer = [](auto& w, auto& r, auto& c) {
        api::HealthCheckGwy(w, r, *c.Report, {}, {}, {}, c.Version, c.GatewayID, c.ReferenceID, 0);
    };
    Answerer gwServerAnswer = [](auto& w, auto& r, auto& c) {
        api::HealthCheckGWServer(w, r, *c.Report, {}, {}, c.Version, c.GatewayID, c.ReferenceID, 0);
    };
    return {
        {"client", core::HealthRole::Client, shape({"Report", "Version", "IP", "PID", "AID"}, true, {}), clientAnswer,
         client, notBasic, client, failed},
        {"server", core::HealthRole::Server,
         shape({"Report", "ServerPool", "SConnList", "Version", "IP", "PID", "AID", "GatewayURL"}, true, {}),
         serverAnswer, server, notBasic, server, failed},
        {"gw:client", core::HealthRole::GWClient, kGatewayShape, gwClientAnswer, gw, invalid, gw, failed},
        {"gw:server", core::HealthRole::GWServer,
         shape({"Version", "GatewayID", "RefID", "IP", "PID", "NumOfConnSinceLaunch", "Sessions", "ClientPool"}, false,
               {"Report"}),
         gwServerAnswer, gw, invalid, gw, failed},
    };
}

// Every role's health answer and access rules behind a real HTTP server;
// "/open" is served by a role without basic authentication.
TEST(RoleHealth, ShapesAndRefusalsOverHttp) {
    conf::Config guarded;
    guarded.Version = conf::REV;
    guarded.Id = "a1";
    guarded.ClientId = "ops";
    guarded.ClientSecret = "s3cret";
    guarded.SetOAuthToken(util::Base64Encode("ops:s3cret"));
    conf::Config open = guarded;
    guarded.HealthAuth = true;
    auto cases = roleCases();
    for (const auto& rc : cases) {
        SCOPED_TRACE(rc.name);
        net::HttpServer server([&](net::ResponseWriter& w, net::Request& r) {
            const conf::Config& c = r.path == "/open" ? open : guarded;
            if (core::HealthAccessGranted(rc.role, w, r, c)) rc.answer(w, r, c);
        });
        server.start("127.0.0.1", "0");
        auto base = "http://127.0.0.1:" + server.port();
        expectHealthAnswer(curlGet(base + "/open", "any:thing"), rc.shape);
        expectRefusal(curlGet(base + "/health"), rc.realmNone, rc.reasonNone);
        expectRefusal(curlGet(base + "/health", "ops:wrong"), rc.realmWrong, rc.reasonWrong);
        expectHealthAnswer(curlGet(base + "/health", "ops:s3cret"), rc.shape);
        server.stop();
    }
}

}  // namespace
}  // namespace tq::test
