// With the pending timer for unpaired clients only, a tunnel whose resource
// speaks first and whose application says nothing keeps its session past
// the 12 s that would otherwise remove it.
#include <cstdlib>

#include "e2e/gateway_echo.h"
#include "e2e/tunnel_fixture.h"

namespace tq::test {
namespace {

using core::test::ReadUpTo;

constexpr const char* kGreeting = "hello from the resource";

class GatewayPendingUnpairedOnly : public TunnelFixture {
protected:
    // The processes started here take the setting from the environment.
    void SetUp() override {
        ::setenv("TQ_PENDING_UNPAIRED_ONLY", "true", 1);
        TunnelFixture::SetUp();
    }
    void TearDown() override {
        TunnelFixture::TearDown();
        ::unsetenv("TQ_PENDING_UNPAIRED_ONLY");
    }
    GatewayEcho resource_{kGreeting};
};

TEST_F(GatewayPendingUnpairedOnly, ServerFirstTunnelIdleForTwentySecondsKeepsItsSession) {
    StartServer(resource_.Port());
    StartClient();
    auto app = App();
    EXPECT_EQ(ReadUpTo(*app, std::string(kGreeting).size()), kGreeting);
    std::this_thread::sleep_for(std::chrono::seconds(20));  // the scenario: an application that says nothing
    EXPECT_EQ(Occurrences(*gateway_, "pending longer than expected"), 0u) << gateway_->Stdout();
    EXPECT_EQ(RoundTrip(*app, "still here", 10), "still here") << gateway_->Stdout();
}

}  // namespace
}  // namespace tq::test
