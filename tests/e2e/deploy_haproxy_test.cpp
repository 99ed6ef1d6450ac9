// deploy/haproxy: two gateway instances of one zone behind one haproxy
// address. Client agents' connections are spread over both; every data
// connection names its instance in X-Cf-App-Instance and must reach it, or
// the gateway answers it with b6 and the tunnel never opens.
#include <future>

#include "e2e/deploy_fixture.h"

namespace tq::test {
namespace {

constexpr const char* kHaproxy = "/usr/sbin/haproxy";

class DeployHaproxy : public DeployFixture {
protected:
    DeployHaproxy() : proxyPort_(FreePort()) { gatewayExtra_ = {"-hst", PublicUrl()}; }

    std::string PublicUrl() const { return "ws://127.0.0.1:" + proxyPort_ + "/agent"; }

    // The second instance: the first one's settings with its own port and index.
    Process& StartSecondGateway() {
        secondPort_ = FreePort();
        Process& p = StartAgent({"-mod", "gateway", "-zon", "zone-1", "-sst", service_->Url(), "-lpt", secondPort_,
                                 "-gpt", secondPort_, "-hst", PublicUrl(), "-tkn", kGatewayToken},
                                {{"INSTANCE_INDEX", "1"}});
        EXPECT_TRUE(p.WaitForOutput("gateway is listening on the port#", kStart)) << p.Stdout();
        return p;
    }

    void StartHaproxy() {
        const std::string cfg = home_ + "/tq-gateways.cfg";
        std::ofstream(cfg) << Recipe("haproxy/tq-gateways.cfg",
                                     {{"bind :443 ssl crt /etc/ssl/tq/gateway.pem", "bind 127.0.0.1:" + proxyPort_},
                                      {"maxconn 4096", "maxconn 256"},
                                      {"10.0.1.10:7990", "127.0.0.1:" + gatewayPort_},
                                      {"10.0.1.11:7990", "127.0.0.1:" + secondPort_}});
        StartHelper(kHaproxy, {"-db", "-f", cfg}, proxyPort_);
    }

    EchoResource resource_;
    std::string proxyPort_, secondPort_;
};

TEST_F(DeployHaproxy, TunnelsSpreadOverBothInstancesWithEveryByteIntact) {
    Process& second = StartSecondGateway();
    ASSERT_NO_FATAL_FAILURE(StartHaproxy());
    Process& server = StartServer(resource_.Port(), "0", {"-hst", PublicUrl()});
    ASSERT_TRUE(server.WaitForOutput("super connection established for gateway inst#1", kStart)) << server.Stdout();
    StartClient({"-tkn", AgentToken("a1"), "-hst", PublicUrl()});

    constexpr unsigned kTunnels = 8;
    std::vector<std::future<bool>> runs;
    for (unsigned i = 0; i < kTunnels; ++i)
        runs.push_back(std::async(std::launch::async, [this, i] {
            auto app = App();
            const std::string sent = RandomBytes(512 << 10, 40 + i);
            return RoundTrip(*app, sent, 4096) == sent;
        }));
    for (auto& r : runs) EXPECT_TRUE(r.get());

    const std::string paired = "piping server# s1 request";
    const size_t onFirst = Occurrences(*gateway_, paired), onSecond = Occurrences(second, paired);
    EXPECT_EQ(onFirst + onSecond, kTunnels) << gateway_->Stdout() << second.Stdout();
    EXPECT_GE(onFirst, 1u) << gateway_->Stdout();
    EXPECT_GE(onSecond, 1u) << second.Stdout();
    EXPECT_EQ(Occurrences(server, "server standby in the gateway"), 0u) << server.Stdout();
}

}  // namespace
}  // namespace tq::test
