// Client agents through a gateway with built-in server to a resource, all
// real processes on loopback: bytes both ways byte for byte, VLAN
// ends from either side, and the session limit under a burst
// (for the gw:server and for the plain gateway).
#include "e2e/gateway_probes.h"
#include "e2e/gateway_echo.h"
#include "e2e/tunnel_fixture.h"

namespace tq::test {
namespace {

using core::test::EndsSoon;

class GWServerTunnel : public TunnelFixture {
protected:
    void SetUp() override {
        StartService({"s1"});
        home_ = MakeTempDir("gw-server");
        gatewayPort_ = FreePort();
    }
    // The gw:server (id s1, the client's target) on the fuse-mode port;
    // `resourcePort` empty: VLAN mode. `env`: more of its environment.
    void StartGWServer(const std::string& resourcePort, std::vector<std::pair<std::string, std::string>> env = {}) {
        std::vector<std::string> args = {"-mod", "gw:server", "-aid", "s1", "-grp", "g2", "-zon", "zone-1", "-sst",
                                         service_->Url(), "-gpt", gatewayPort_, "-hst", GatewayUrl(), "-tkn",
                                         kGatewayToken, "-pbk", AgentCertFlag(), "-pks", "unused"};
        if (resourcePort.empty()) args.push_back("-vln");
        else args.insert(args.end(), {"-rht", "127.0.0.1", "-rpt", resourcePort});
        env.insert(env.end(), {{"HOME", home_}, {"INSTANCE_INDEX", "0"}});
        gateway_ = std::make_unique<Process>(ProcessOptions{BuiltProgram("tq-agent"), args, std::move(env),
                                                            {"VCAP_APPLICATION", "CF_INSTANCE_INDEX", "TQ_TOKEN", "TQ_TOKEN_FILE"}});
        ASSERT_TRUE(gateway_->WaitForOutput("gw:server is listening on the fuse-mode port# " + gatewayPort_, kStart))
            << gateway_->Stdout();
    }
    size_t Removed() const { return Occurrences(*gateway_, "have been removed from the pools."); }
};

TEST_F(GWServerTunnel, BytesBothWaysByteForByte) {
    GatewayEcho resource;
    StartGWServer(resource.Port());
    StartClient();
    {
        auto app = App();
        EXPECT_EQ(RoundTrip(*app, "a few small writes", 1), "a few small writes");
    }
    const std::string big = RandomBytes(10 << 20, 7);
    {
        auto app = App();
        EXPECT_TRUE(RoundTrip(*app, big, 64 << 10) == big);
    }
    std::vector<std::thread> parallel;
    std::atomic<int> intact{0};
    for (int i = 0; i < 20; ++i)
        parallel.emplace_back([&, i] {
            const std::string data = RandomBytes(200000 + i, i);
            auto app = App();
            if (RoundTrip(*app, data, 4096) == data) ++intact;
        });
    for (auto& t : parallel) t.join();
    EXPECT_EQ(intact.load(), 20) << gateway_->Stdout();
}

TEST_F(GWServerTunnel, ResourceRefusingEndsTheTunnelWithoutSession) {
    StartGWServer(FreePort());
    StartClient();
    auto app = App();
    app->write("x", 1);
    EXPECT_TRUE(EndsSoon(*app));
    EXPECT_TRUE(gateway_->WaitForOutput(". failed to establish the session.", kStart)) << gateway_->Stdout();
    EXPECT_EQ(HealthSessions(gatewayPort_), 0u);
}

TEST_F(GWServerTunnel, ResourceClosingFirstEndsTheApplication) {
    EchoResource resource(/*closeAtOnce=*/true);
    StartGWServer(resource.Port());
    StartClient();
    auto app = App();
    app->write("x", 1);
    EXPECT_TRUE(EndsSoon(*app));
    EXPECT_TRUE(gateway_->WaitForOutput("EOF occurred in server reading.", kStart)) << gateway_->Stdout();
    EXPECT_TRUE(Eventually([&] { return HealthSessions(gatewayPort_) == 0; }));
}

TEST_F(GWServerTunnel, ClientClosingFirstFreesTheSessionAtOnce) {
    // A resource that never speaks: only the client's end can free the session.
    GatewayEcho resource;
    StartGWServer(resource.Port());
    StartClient();
    auto app = App();
    EXPECT_EQ(RoundTrip(*app, "hello", 5), "hello");
    ASSERT_EQ(HealthSessions(gatewayPort_), 1u);
    const size_t removed = Removed();
    app->close();
    EXPECT_TRUE(WaitForCount(*gateway_, "have been removed from the pools.", removed + 1, kStart)) << gateway_->Stdout();
    EXPECT_EQ(HealthSessions(gatewayPort_), 0u);
}

TEST_F(GWServerTunnel, BurstOfEightyLeavesExactlyFiftySessions) {
    GatewayEcho resource;
    // All 80 come from one address; on a loaded machine more than the front
    // door's 64 set-ups per address may be under way at once, and the ones
    // past it are closed before any admission logs a line. The limit under
    // test is the session limit, so every set-up must reach it.
    StartGWServer(resource.Port(), {{"TQ_MAX_PENDING_PER_SOURCE", "128"}});
    StartClient();
    auto echoed = Burst(clientPort_, 80);
    EXPECT_EQ(echoed.size(), 50u) << gateway_->Stdout();
    EXPECT_EQ(HealthSessions(gatewayPort_), 50u);
    EXPECT_TRUE(WaitForCount(*gateway_, "maximum 50 sessions exceeded. try again later.", 30, kStart))
        << gateway_->Stdout();
    EXPECT_EQ(Occurrences(*gateway_, "maximum 50 sessions exceeded. try again later."), 30u);
}

class GatewayBurst : public TunnelFixture {};

TEST_F(GatewayBurst, BurstOfEightyLeavesExactlyFiftySessions) {
    GatewayEcho resource;
    StartServer(resource.Port());
    StartClient();
    auto echoed = Burst(clientPort_, 80);
    EXPECT_EQ(echoed.size(), 50u) << gateway_->Stdout();
    EXPECT_EQ(HealthSessions(gatewayPort_), 50u);
}

// A session put into the map while its admission still held its slot
// counted twice, which refused some of a burst the limit had room for.
TEST_F(GatewayBurst, BurstOfTheLimitIsAdmittedWhole) {
    GatewayEcho resource;
    StartServer(resource.Port());
    StartClient();
    auto echoed = Burst(clientPort_, 50);
    EXPECT_EQ(echoed.size(), 50u) << gateway_->Stdout();
    EXPECT_EQ(Occurrences(*gateway_, "sessions exceeded"), 0u);
}

}  // namespace
}  // namespace tq::test
