// How an application learns that its tunnel ended, through real processes:
// a server agent killed in the middle of a tunnel is a cut, and the
// application's connection is reset rather than ended as if complete; a
// resource that closes its side ends the application's connection cleanly.
#include "e2e/tunnel_fixture.h"

namespace tq::test {
namespace {

using ClientAgentEnds = TunnelFixture;

TEST_F(ClientAgentEnds, ServerAgentKilledMidTunnelResetsTheApplication) {
    EchoResource resource;
    Process& server = StartServer(resource.Port());
    StartClient();
    auto app = App();
    ASSERT_EQ(RoundTrip(*app, "half of it", 16), "half of it");
    server.Kill();
    char b;
    app->setReadDeadline(net::Clock::now() + std::chrono::seconds(20));
    try {
        const size_t n = app->read(&b, 1);
        ADD_FAILURE() << (n == 0 ? "a clean end of stream" : "more bytes") << " instead of a reset";
    } catch (const net::NetError& e) {
        EXPECT_NE(std::string(e.what()).find("connection reset by peer"), std::string::npos) << e.what();
    }
}

TEST_F(ClientAgentEnds, ResourceThatClosesEndsTheApplicationCleanly) {
    EchoResource resource(/*closeAtOnce=*/true);
    StartServer(resource.Port());
    StartClient();
    auto app = App();
    char b;
    app->setReadDeadline(net::Clock::now() + std::chrono::seconds(20));
    try {
        EXPECT_EQ(app->read(&b, 1), 0u) << "bytes from a resource that sent none";
    } catch (const net::NetError& e) {
        ADD_FAILURE() << "a cut instead of a clean end: " << e.what();
    }
}

}  // namespace
}  // namespace tq::test
