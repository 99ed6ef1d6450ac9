// Bursts of tunnel set-ups against the real tq-service, one gateway and its
// agents for all of them: the admissions' service questions share kept
// connections from burst to burst, and no set-up is lost to one of them
// closing under a question.
#include "e2e/gateway_probes.h"
#include "e2e/gateway_echo.h"
#include "e2e/tunnel_fixture.h"

namespace tq::test {
namespace {

class AdmissionBursts : public TunnelFixture {};

TEST_F(AdmissionBursts, TwentyBurstsOfFiftySetUpsLoseNone) {
    constexpr int kBursts = 20, kSetUps = 50;
    GatewayEcho resource;
    StartServer(resource.Port());
    StartClient();
    for (int burst = 0; burst < kBursts; ++burst) {
        auto echoed = Burst(clientPort_, kSetUps);
        ASSERT_EQ(echoed.size(), static_cast<size_t>(kSetUps)) << "burst " << burst << "\n" << gateway_->Stdout();
        for (auto& app : echoed) app->close();
        // The next burst finds the sessions of this one gone, and the
        // connections its questions kept still open.
        ASSERT_TRUE(Eventually([&] { return HealthSessions(gatewayPort_) == 0; })) << gateway_->Stdout();
    }
    EXPECT_EQ(Occurrences(*gateway_, "authentication failed."), 0u) << gateway_->Stdout();
}

}  // namespace
}  // namespace tq::test
