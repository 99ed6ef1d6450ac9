// Who may pose as a server agent, through real processes: a second server
// agent that claims the real one's id with a valid token of its own is
// refused by tq-service, and every tunnel still reaches the real one.
#include "e2e/tunnel_fixture.h"

namespace tq::test {
namespace {

class Impostor : public TunnelFixture {
protected:
    EchoResource resource_;
};

TEST_F(Impostor, ClaimingAnotherAgentsIdWithItsOwnTokenIsRefused) {
    Process& real = StartServer(resource_.Port(), "0");
    // s2's own token, presented for s1 from another instance, in front of a
    // port nothing listens on: a tunnel handed to it would break.
    Process& impostor =
        StartAgent({"-mod", "server", "-hst", GatewayUrl(), "-grp", "g2", "-aid", "s1", "-zon", "zone-1", "-pbk",
                    AgentCertFlag(), "-pks", "unused", "-sst", service_->Url(), "-tkn", AgentToken("s2"), "-rht",
                    "127.0.0.1", "-rpt", FreePort()},
                   {{"INSTANCE_INDEX", "1"}});
    ASSERT_TRUE(Eventually([&] {
        return service_->Output().find("token refused for agent s1 (admin): not issued for it") != std::string::npos;
    })) << service_->Output();
    ASSERT_TRUE(WaitForCount(*gateway_, "authentication failed. verify oauth token and zone id.", 1, kStart));

    StartClient();
    for (int i = 0; i < 6; ++i) {
        auto app = App();
        const std::string sent = "tunnel " + std::to_string(i);
        EXPECT_EQ(RoundTrip(*app, sent, 64), sent);
    }
    EXPECT_EQ(Occurrences(real, "successful added resource"), 6u) << real.Stdout();
    EXPECT_EQ(impostor.Stdout().find("super connection established"), std::string::npos) << impostor.Stdout();
    EXPECT_EQ(service_->Output().find(AgentToken("s2")), std::string::npos);
}

}  // namespace
}  // namespace tq::test
