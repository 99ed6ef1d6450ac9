// The gateway as the built binary, with tq-service deciding tokens and
// groups, between agent connections dialled from this process: one tunnel
// from admission to teardown, and refusals as the agents see them.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/gateway/gateway.h"
#include "e2e/service_process.h"
#include "e2e/support/process.h"
#include "net/tls.h"
#include "net/ws/dialer.h"
#include "net/ws/error.h"
#include "support/curl.h"
#include "unit/core/gateway_peer.h"

namespace tq::test {
namespace {

using core::test::DialAgent;
using core::test::Peer;

constexpr const char* kGatewayToken = "static-gw-token";

// The body of a GET by curl, "" when nothing answered.
std::string curlBody(const std::string& url, const std::string& caFile) {
    return Curl(url, caFile.empty() ? std::vector<std::string>{} : std::vector<std::string>{"--cacert", caFile}).body;
}

class GatewayBinary : public ::testing::Test {
protected:
    void SetUp() override {
        TestPki();
        ServiceOptions so;
        so.staticTokens = {kGatewayToken};
        so.ownTokens = {"a1", "s1", "a9"};
        so.agents = {"  - {id: a1, groups: [g1, g2]}", "  - {id: s1, groups: [g2, g3]}", "  - {id: a9, groups: [g9]}"};
        service_ = std::make_unique<ServiceProcess>(so);
        port_ = core::test::FreePort();
        home_ = MakeTempDir("gateway-binary");
    }
    // Starts the gateway serving plain HTTP on the port, or with `tls` HTTPS.
    void Start(bool tls = false) {
        tls_ = tls;
        ProcessOptions o;
        o.program = BuiltProgram("tq-agent");
        // Without TLS the fuse-mode port serves; with it the local port, so
        // the fuse-mode port is given another value that nothing serves.
        o.args = {"-mod", "gateway", "-zon", "zone-1", "-sst", service_->Url(), "-lpt", port_,
                  "-gpt", tls ? core::test::FreePort() : port_, "-hst", Url(), "-tkn", kGatewayToken};
        if (tls) {
            const std::string key = home_ + "/tls.key";
            const std::string pass = "pass:" + TestPki().passphrase;
            ASSERT_EQ(std::system(("openssl rsa -in " + TestPki().dir + "/service.key -passin " + pass + " -out " +
                                   key + " 2>/dev/null").c_str()),
                      0);
            o.args.insert(o.args.end(), {"-tls", "-tlp", key, "-tlb", TestPki().dir + "/service.crt"});
        }
        o.env = {{"HOME", home_}};
        o.unsetEnv = {"VCAP_APPLICATION", "CF_INSTANCE_INDEX", "INSTANCE_INDEX"};
        gw_ = std::make_unique<Process>(o);
        ASSERT_TRUE(gw_->WaitForOutput("gateway is listening on the port#", std::chrono::seconds(30))) << gw_->Stdout();
        ASSERT_TRUE(core::test::Eventually([&] { return !curlBody(HealthUrl()).empty(); })) << gw_->Stdout();
    }
    void TearDown() override {
        if (!gw_) return;
        gw_->Signal(SIGINT);
        EXPECT_EQ(gw_->Wait(std::chrono::seconds(20)), 0) << gw_->Stdout();
        service_->Stop();
        std::filesystem::remove_all(home_);
    }

    std::string Url() const { return (tls_ ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + port_ + "/agent"; }
    std::string HealthUrl() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + port_ + "/health"; }
    // Trusts the test root, for HTTPS and WSS.
    std::string curlBody(const std::string& url) const {
        return test::curlBody(url, tls_ ? TestPki().dir + "/root.crt" : "");
    }

    conf::Config Agent(const std::string& type, const std::string& id, const std::string& group) const {
        conf::Config c;
        c.GatewayHost = util::Url::Parse(Url());
        c.ClientType = type;
        c.Id = id;
        c.GroupID = group;
        c.ReferenceID = "0";
        c.SetOAuthToken(AgentToken(id));
        c.OperationType = core::OP_TCP;
        c.Ip = std::vector<std::string>{"127.0.0.1"};
        return c;
    }
    conf::Config Client(const std::string& id, const std::string& target, const std::string& group) const {
        auto c = Agent("client", id, group);
        c.TargetServerId = target;
        c.ResourceAddress = "127.0.0.1:7001";
        return c;
    }

    std::unique_ptr<ServiceProcess> service_;
    std::unique_ptr<Process> gw_;
    std::string port_, home_;
    bool tls_ = false;
};

TEST_F(GatewayBinary, OneTunnelFromAdmissionToTeardown) {
    Start();
    auto super = DialAgent(Url(), Agent("admin", "s1", "g2"));
    auto cli = DialAgent(Url(), Client("a1", "s1", "g2"));
    auto b1 = cli->NextControl();
    ASSERT_EQ(b1.Code(), "b1");
    const std::string bindId = b1.Get("a2");
    cli->SendControl(core::ctl::B2(bindId));
    auto b4 = super->NextControl();
    EXPECT_EQ(b4.Code(), "b4");
    EXPECT_EQ(b4.Get("a5"), "zone-1:0");

    auto dataConf = Agent("server", "s1", "g2");
    dataConf.BindId = bindId;
    auto data = DialAgent(Url(), dataConf);
    auto b5 = core::SplitB5(super->NextControl().Get("a6"));
    EXPECT_EQ(b5.ResourceAddress, "127.0.0.1:7001");
    super->SendControl(core::ctl::B7(b5.SessionId, bindId));
    EXPECT_EQ(cli->NextControl().Get("a3"), b5.SessionId);

    cli->Send("ping from the client");
    EXPECT_EQ(data->data.Take(), "ping from the client");
    data->Send("answer from the resource");
    EXPECT_EQ(cli->data.Take(), "answer from the resource");

    auto health = nlohmann::json::parse(curlBody(HealthUrl()));
    EXPECT_EQ(health["Sessions"].size(), 1u);
    EXPECT_EQ(health["Sessions"][b5.SessionId]["clientConfig"]["id"], "a1");
    EXPECT_EQ(health["SuperConns"].size(), 1u);
    EXPECT_EQ(health["ClientPool"].size(), 1u);
    EXPECT_EQ(health["NumOfConnSinceLaunch"], 2);
    EXPECT_EQ(health["Report"]["lastUsage"], 20 + 24);

    cli->conn->Close();
    EXPECT_TRUE(data->WaitEnded());
    EXPECT_TRUE(core::test::Eventually([&] {
        auto h = nlohmann::json::parse(curlBody(HealthUrl()));
        return h["Sessions"].empty() && h["ClientPool"].empty();
    }));
}

TEST_F(GatewayBinary, RefusalsReachTheAgentAsTheFixedAnswer) {
    Start();
    auto super = DialAgent(Url(), Agent("admin", "s1", "g2"));
    auto stolen = Agent("admin", "s1", "g3");
    stolen.SetOAuthToken("stolen");
    const struct {
        const char* name;
        conf::Config settings;
    } cases[] = {
        {"token the service does not know", stolen},
        {"second super connection of one instance", Agent("admin", "s1", "g2")},
        {"client outside the server's groups", Client("a9", "s1", "g2")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            DialAgent(Url(), c.settings);
            ADD_FAILURE() << "admitted";
        } catch (const net::ws::HandshakeError& e) {
            EXPECT_EQ(e.status(), 401);
            EXPECT_EQ(e.body(), core::GATEWAY_REFUSAL_BODY);
        }
    }
}

TEST_F(GatewayBinary, ServesTlsOnTheLocalPortWhenGivenCertificateAndKey) {
    Start(true);
    net::ws::DialerOptions o;
    o.tls = net::TlsContext::clientWithRoots(TestPki().file("root.crt"));
    auto super = DialAgent(Url(), Agent("admin", "s1", "g2"), net::ws::Dialer(o));
    EXPECT_TRUE(core::test::Eventually([&] {
        auto body = curlBody(HealthUrl());
        return !body.empty() && nlohmann::json::parse(body)["SuperConns"].size() == 1;
    }));
}

}  // namespace
}  // namespace tq::test
