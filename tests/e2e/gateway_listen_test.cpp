// The gateway's listener is bound before it says it listens: a second
// gateway on a port that is taken ends with status 1 and the bind error,
// and the first one goes on serving.
#include "e2e/tunnel_fixture.h"

namespace tq::test {
namespace {

using GatewayListen = TunnelFixture;

TEST_F(GatewayListen, SecondGatewayOnATakenPortExitsWithStatusOne) {
    ProcessOptions o;
    o.program = BuiltProgram("tq-agent");
    o.args = {"-mod", "gateway", "-zon", "zone-1", "-sst", service_->Url(), "-lpt", gatewayPort_, "-gpt",
              gatewayPort_, "-hst", GatewayUrl(), "-tkn", kGatewayToken};
    o.env = {{"HOME", home_}, {"INSTANCE_INDEX", "0"}};
    o.unsetEnv = {"VCAP_APPLICATION", "CF_INSTANCE_INDEX"};
    const auto second = RunProcess(o, std::chrono::seconds(30));
    EXPECT_EQ(second.status, std::optional<int>(1)) << second.out << second.err;
    EXPECT_EQ(second.out.find("gateway is listening"), std::string::npos) << second.out;
    EXPECT_NE((second.out + second.err).find("in use"), std::string::npos) << second.out << second.err;

    // The first gateway still admits a server agent.
    EchoResource resource;
    StartServer(resource.Port());
    EXPECT_EQ(Occurrences(*gateway_, "gateway is listening on the port# " + gatewayPort_), 1u) << gateway_->Stdout();
}

}  // namespace
}  // namespace tq::test
