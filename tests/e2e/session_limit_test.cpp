// The gateway's bounds on sessions with real processes and real tunnels:
// the 51st application is refused while 50 tunnels carry bytes, and a
// tunnel that ends frees its place; a client that sends nothing within its
// first 12 s is removed with its session, one that did send stays.
#include "e2e/tunnel_fixture.h"

namespace tq::test {
namespace {

using core::test::EndsSoon;
using core::test::ReadUpTo;

class SessionLimit : public TunnelFixture {
protected:
    EchoResource resource_;
};

// An application whose byte came back through its tunnel, so its session
// is registered at the gateway.
net::ConnPtr Echoed(net::ConnPtr app) {
    app->write("x", 1);
    EXPECT_EQ(ReadUpTo(*app, 1), "x");
    return app;
}

TEST_F(SessionLimit, FiftyTunnelsAdmittedTheNextRefusedUntilOneEnds) {
    StartServer(resource_.Port());
    StartClient();
    std::vector<net::ConnPtr> apps;
    for (int i = 0; i < 50; ++i) apps.push_back(Echoed(App()));

    auto refused = App();
    EXPECT_TRUE(EndsSoon(*refused));
    EXPECT_TRUE(WaitForCount(*gateway_, "maximum 50 sessions exceeded. try again later.", 1, kStart))
        << gateway_->Stdout();

    const size_t removed = Occurrences(*gateway_, "have been removed from the pools.");
    apps.back()->close();
    apps.pop_back();
    ASSERT_TRUE(WaitForCount(*gateway_, "have been removed from the pools.", removed + 1, kStart));
    Echoed(App());
    for (auto& a : apps) EXPECT_EQ(RoundTrip(*a, "still here", 10), "still here");
}

TEST_F(SessionLimit, SilentClientIsRemovedAfterTwelveSecondsOneThatSentStays) {
    StartServer(resource_.Port());
    StartClient();
    auto talker = Echoed(App());
    auto silent = App();
    // The removal ends the application's connection: cleanly, or with a
    // reset when the tunnel is dropped without a close frame.
    char b;
    silent->setReadDeadline(net::Clock::now() + std::chrono::seconds(40));
    try {
        EXPECT_EQ(silent->read(&b, 1), 0u) << gateway_->Stdout();
    } catch (const net::NetError& e) {
        EXPECT_NE(std::string(e.what()).find("connection reset by peer"), std::string::npos) << e.what();
    }
    EXPECT_EQ(Occurrences(*gateway_, "pending longer than expected, is now being removed from the pool."), 1u)
        << gateway_->Stdout();
    EXPECT_EQ(RoundTrip(*talker, "still here", 10), "still here");
}

}  // namespace
}  // namespace tq::test
