// Many short tunnels through real processes (tq-service, gateway, server
// agent, client agent) to an echo resource: each sends one message and must
// get it back, so a message lost between the pairing and the first client
// message shows as a missing echo.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "e2e/gateway_echo.h"
#include "e2e/tunnel_fixture.h"

namespace tq::test {
namespace {

using core::test::ReadUpTo;

constexpr int kTunnels = 20000;
constexpr int kWorkers = 8;  // well below the gateway's 50 sessions
constexpr auto kBound = std::chrono::seconds(240);

class GatewayChurn : public TunnelFixture {
protected:
    GatewayEcho resource_;
};

TEST_F(GatewayChurn, TwentyThousandShortTunnelsLoseNoMessage) {
    StartServer(resource_.Port());
    StartClient();
    const auto end = std::chrono::steady_clock::now() + kBound;
    std::atomic<int> next{0}, echoed{0};
    std::mutex mu;
    std::vector<std::string> lost;
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&] {
            for (int i; (i = next++) < kTunnels && std::chrono::steady_clock::now() < end;) {
                const std::string message = "tunnel #" + std::to_string(i);
                std::string back;
                try {
                    auto app = App();
                    app->write(message.data(), message.size());
                    back = ReadUpTo(*app, message.size());
                    app->close();
                } catch (const std::exception& e) {
                    back = e.what();
                }
                if (back == message) {
                    ++echoed;
                    continue;
                }
                std::lock_guard lk(mu);
                lost.push_back(message + " came back as \"" + back + "\"");
            }
        });
    for (auto& t : workers) t.join();
    EXPECT_EQ(echoed.load(), kTunnels) << "within " << kBound.count() << " s";
    for (size_t i = 0; i < lost.size() && i < 10; ++i) ADD_FAILURE() << lost[i];
}

}  // namespace
}  // namespace tq::test
