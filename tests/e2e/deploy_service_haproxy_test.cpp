// deploy/haproxy/tq-service.cfg: two tq-service instances on one
// PostgreSQL server behind one haproxy address. Four gateways report
// through it into the one ledger; a token revoked through one instance is
// refused whichever instance answers; an OAuth token issued through the
// address passes at both instances.
#include "e2e/deploy_fixture.h"
#include "e2e/service_store_support.h"
#include "support/postgres_server.h"

namespace tq::test {
namespace {

constexpr const char* kHaproxy = "/usr/sbin/haproxy";
constexpr int kGateways = 4;

class DeployServiceHaproxy : public DeployFixture {
protected:
    // Instead of the tunnel's own service and gateway: the two instances on
    // PostgreSQL (service_ is the first), haproxy before them.
    void SetUp() override {
        ASSERT_TRUE(PostgresServer::Installed()) << "postgresql is not installed (scripts/install-deps.sh)";
        pg_ = std::make_unique<PostgresServer>();
        home_ = MakeTempDir("svc-haproxy");
        ServiceOptions o;
        o.staticTokens = {kGatewayToken};
        o.store = pg_->Url();
        o.env = {{"TQ_SERVICE_DB_PASSWORD", pg_->Password()}};
        service_ = std::make_unique<ServiceProcess>(o);
        second_ = std::make_unique<ServiceProcess>(o);
        proxyPort_ = FreePort();
        const std::string cfg = home_ + "/tq-service.cfg";
        std::ofstream(cfg) << Recipe("haproxy/tq-service.cfg",
                                     {{"bind :443 ssl crt /etc/ssl/tq/service.pem", "bind 127.0.0.1:" + proxyPort_},
                                      {"maxconn 4096", "maxconn 256"},
                                      {"10.0.2.10:8443", service_->Url().substr(7)},
                                      {"10.0.2.11:8443", second_->Url().substr(7)}});
        // haproxy takes both servers as up until a health check fails.
        ASSERT_NO_FATAL_FAILURE(StartHelper(kHaproxy, {"-db", "-f", cfg}, proxyPort_));
    }
    void TearDown() override {
        DeployFixture::TearDown();
        second_.reset();
        pg_.reset();
    }

    std::string Address() const { return "http://127.0.0.1:" + proxyPort_; }

    // How often an instance logged this text (its calls are logged one a line).
    static size_t Calls(const ServiceProcess& s, const std::string& text) {
        const std::string out = s.Output();
        size_t n = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
        return n;
    }

    std::unique_ptr<PostgresServer> pg_;
    std::unique_ptr<ServiceProcess> second_;
    std::string proxyPort_;
};

TEST_F(DeployServiceHaproxy, TwoInstancesServeOneLedgerOneRevocationAndOneTokenEndpoint) {
    // Four gateways report every second through the one address.
    for (int g = 0; g < kGateways; ++g) {
        const std::string port = FreePort();
        Process& gw = StartAgent({"-mod", "gateway", "-zon", "zone-1", "-sst", Address(), "-lpt", port, "-gpt", port,
                                  "-hst", "ws://127.0.0.1:" + port + "/agent", "-tkn", kGatewayToken},
                                 {{"INSTANCE_INDEX", std::to_string(g)}, {"TQ_USAGE_REPORT_SECONDS", "1"}});
        ASSERT_TRUE(gw.WaitForOutput("gateway is listening on the port#", kStart)) << gw.Stdout();
    }
    const std::string report = "usage of gateway zone-1:";
    ASSERT_TRUE(Eventually([&] { return Calls(*service_, report) >= 2 && Calls(*second_, report) >= 2; }))
        << service_->Output() << second_->Output();
    const auto rows = AdminJson(*service_, {"usage"});
    ASSERT_EQ(rows.size(), size_t{kGateways}) << rows.dump();
    for (int g = 0; g < kGateways; ++g) {
        EXPECT_EQ(rows[g]["gateway"], "zone-1:" + std::to_string(g)) << rows.dump();
        EXPECT_GE(rows[g]["reports"].get<int>(), 1) << rows.dump();
    }

    // Revoked through the first instance's admin command: refused at once,
    // whichever instance answers.
    const Ran issued = service_->Admin({"token", "issue", "--agent", "s5"});
    ASSERT_EQ(issued.status, 0) << issued.err;
    const std::string token = issued.out.substr(0, issued.out.size() - 1);
    EXPECT_EQ(ValidationCode(Address(), token, "s5"), "192001");
    std::string id;
    for (const auto& t : AdminJson(*service_, {"token", "list"}))
        if (t["agents"] == nlohmann::json{"s5"}) id = t["id"];
    ASSERT_EQ(service_->Admin({"token", "revoke", id}).status, 0);
    const std::string validation = "POST /api/token/validate";
    const size_t firstBefore = Calls(*service_, validation), secondBefore = Calls(*second_, validation);
    for (int i = 0; i < 40 && (Calls(*service_, validation) == firstBefore || Calls(*second_, validation) == secondBefore);
         ++i)
        ASSERT_EQ(ValidationCode(Address(), token, "s5"), "192401") << "validation " << i;
    EXPECT_GT(Calls(*service_, validation), firstBefore);
    EXPECT_GT(Calls(*second_, validation), secondBefore);

    // An OAuth token issued through the address passes at both instances.
    auto agent = ServiceRecord("server", Address(), "");
    agent->OAuthURL = util::Url::Parse(Address() + "/oauth/token");
    agent->ClientId = "agent-client";
    agent->ClientSecret = "agent-secret";
    auto oauth = conf::Await(conf::TokenRefresh(agent));
    ASSERT_TRUE(oauth);
    // The service writes its line after the answer: wait for it, then count.
    const auto issuedLines = [&] {
        return Calls(*service_, "token issued to agent-client") + Calls(*second_, "token issued to agent-client");
    };
    EXPECT_TRUE(Eventually([&] { return issuedLines() >= 1; }));
    EXPECT_EQ(issuedLines(), 1u);
    EXPECT_EQ(ValidationCode(service_->Url(), oauth->AccessToken, "a9"), "192001");
    EXPECT_EQ(ValidationCode(second_->Url(), oauth->AccessToken, "a9"), "192001");
}

}  // namespace
}  // namespace tq::test
