// The agent's token kept off the command line: from $TQ_TOKEN or the file
// named by $TQ_TOKEN_FILE when -tkn is not given, -tkn winning when it is.
#include <fstream>

#include "e2e/tunnel_fixture.h"

namespace tq::test {
namespace {

class TokenFromEnvironment : public TunnelFixture {
protected:
    EchoResource resource_;
};

TEST_F(TokenFromEnvironment, AgentsAreAdmittedWithTheTokenTheyWereGiven) {
    StartServer(resource_.Port());
    const std::string file = home_ + "/a1.token";
    std::ofstream(file) << AgentToken("a1") << "\n";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
    } cases[] = {
        {"a file", {}, {{"TQ_TOKEN_FILE", file}}},
        {"-tkn before the environment", {"-tkn", AgentToken("a1")}, {{"TQ_TOKEN", "not-a-token"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Process& client = StartClient(c.args, c.env);
        auto app = App();
        EXPECT_EQ(RoundTrip(*app, std::string("through ") + c.name, 64), std::string("through ") + c.name)
            << client.Stdout();
        Stop(client);
    }
}

}  // namespace
}  // namespace tq::test
