// The gateway's limit of 50 sessions with real processes and real tunnels:
// the 51st application is refused while 50 tunnels carry bytes, and a
// tunnel that ends frees its place.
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

}  // namespace
}  // namespace tq::test
