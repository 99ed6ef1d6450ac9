// What an agent's own log says when the gateway will not have it, through
// real processes: a client agent refused for its token, its group or a
// target without a super connection names that cause (the gateway passes
// the reason on beside the fixed answer), and a server agent whose -hst is
// written otherwise than the gateway's names both hosts and ports.
#include "e2e/tunnel_fixture.h"

namespace tq::test {
namespace {

class AgentRefusal : public TunnelFixture {
protected:
    // An agent certificate under the test PKI's root, as -pbk takes it.
    static std::string Cert() { return TestPki().b64("agent.crt"); }
    EchoResource resource_;
};

TEST_F(AgentRefusal, TheClientAgentNamesWhyItsUpgradeWasRefused) {
    // s2 holds its super connection in g1, a group the service does not
    // give it: a client of g1 finds it, and only the group check refuses.
    Process& server = StartAgent({"-mod", "server", "-hst", GatewayUrl(), "-grp", "g1", "-aid", "s2", "-zon", "zone-1",
                                  "-pbk", Cert(), "-pks", "unused", "-sst", service_->Url(), "-tkn",
                                  AgentToken("s2"), "-rht", "127.0.0.1", "-rpt", resource_.Port()},
                                 {{"INSTANCE_INDEX", "0"}});
    ASSERT_TRUE(server.WaitForOutput("super connection established for gateway inst#0", kStart)) << server.Stdout();
    const struct {
        const char* name;
        std::string token, group;
        std::string said;
    } cases[] = {
        {"another agent's token", AgentToken("s1"), "g1",
         "the gateway refused the token of agent# a1: the service did not accept it for this agent id"},
        {"a group the two do not share", AgentToken("a1"), "g1",
         "the gateway refused agent# a1 for target server agent# s2: the service does not place both in group g1"},
        {"a target without a super connection in the group", AgentToken("a1"), "g2",
         "the gateway refused agent# a1: target server agent# s2 of group g2 holds no connection to it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clientPort_ = FreePort();
        Process& client = StartAgent({"-mod", "client", "-hst", GatewayUrl(), "-grp", c.group, "-aid", "a1", "-tid",
                                      "s2", "-lpt", clientPort_, "-pbk", Cert(), "-pks", "unused", "-tkn", c.token});
        ASSERT_TRUE(client.WaitForOutput("client is listening on port# " + clientPort_, kStart)) << client.Stdout();
        auto app = App();
        EXPECT_EQ(RoundTrip(*app, "refused", 64), "");
        ASSERT_TRUE(client.WaitForOutput(c.said, kStart)) << client.Stdout();
        // The fixed answer is still what the client was given, and the
        // failure is on standard error too.
        EXPECT_NE(client.Stdout().find("the upgrade was refused with status 401 and body: error occurred during the "
                                       "request. verify with the gateway owner for more detail."),
                  std::string::npos);
        EXPECT_TRUE(client.WaitForOutput(c.said, kStart, true)) << client.Stderr();
        Stop(client);
    }
}

TEST_F(AgentRefusal, AHostMismatchAtTheServerAgentNamesBothHostsAndPorts) {
    // The same gateway, written with another host name than its own -hst.
    const std::string written = "ws://localhost:" + gatewayPort_ + "/agent";
    Process& server = StartAgent({"-mod", "server", "-hst", written, "-grp", "g2", "-aid", "s1", "-zon", "zone-1",
                                  "-pbk", Cert(), "-pks", "unused", "-sst", service_->Url(), "-tkn",
                                  AgentToken("s1"), "-rht", "127.0.0.1", "-rpt", resource_.Port()},
                                 {{"INSTANCE_INDEX", "0"}});
    ASSERT_TRUE(server.WaitForOutput("bypassed from the gateway list.", kStart)) << server.Stdout();
    EXPECT_TRUE(server.WaitForOutput("the gateway instance zone-1:0 reports host \"127.0.0.1\" port " + gatewayPort_ +
                                         "; this agent's -hst has host \"localhost\" port " + gatewayPort_ +
                                         ". Both must be written the same way, port included.",
                                     kStart))
        << server.Stdout();
}

}  // namespace
}  // namespace tq::test
