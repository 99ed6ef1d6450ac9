// A gateway killed and started again after an outage: the server agent dials
// the new instance by itself, its health output follows, and new tunnels
// work.
#include <nlohmann/json.hpp>

#include "e2e/tunnel_fixture.h"
#include "support/curl.h"

namespace tq::test {
namespace {

using core::test::EndsSoon;
using TunnelRestart = TunnelFixture;

// The gateway keys of the server agent's live super connections, by its health output.
std::vector<std::string> superKeys(const std::string& healthPort) {
    std::vector<std::string> keys;
    auto health = nlohmann::json::parse(Curl("http://127.0.0.1:" + healthPort + "/health").body, nullptr, false);
    if (!health.is_object()) return {"no health answer"};
    for (const auto& s : health.at("SConnList")) keys.push_back(s.at("header"));
    return keys;
}

TEST_F(TunnelRestart, ServerAgentComesBackToARestartedGateway) {
    EchoResource resource;
    const std::string healthPort = FreePort();
    Process& server = StartServer(resource.Port(), "0", {"-hca", healthPort});
    StartClient();
    auto before = App();
    ASSERT_EQ(RoundTrip(*before, "first life", 16), "first life");
    ASSERT_TRUE(Eventually([&] { return superKeys(healthPort) == std::vector<std::string>{"zone-1:0"}; }))
        << server.Stdout();

    gateway_->Kill();
    EXPECT_TRUE(EndsSoon(*before));
    EXPECT_TRUE(Eventually([&] { return superKeys(healthPort).empty(); }));
    // An outage that outlasts four redials, one round apart until the
    // back-off grows: the next one waits the capped 30 s.
    const std::string attempt = "initialising super connection for gateway inst#0";
    ASSERT_TRUE(WaitForCount(server, attempt, 1 + 4, std::chrono::seconds(90))) << server.Stdout();
    StartGateway();
    // The capped back-off and one gateway-list round bound the return.
    const std::string established = "super connection established for gateway inst#0";
    ASSERT_TRUE(WaitForCount(server, established, 2, std::chrono::seconds(50))) << server.Stdout();
    EXPECT_EQ(superKeys(healthPort), std::vector<std::string>{"zone-1:0"});

    auto after = App();
    EXPECT_EQ(RoundTrip(*after, "second life", 16), "second life");
}

}  // namespace
}  // namespace tq::test
