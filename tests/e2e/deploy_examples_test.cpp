// deploy/examples: each role started as its systemd unit starts it
// (tq-agent -mod ROLE -cfg ROLE-NAME.yml with the variables of ROLE-NAME.env),
// from copies of the example files with this test's addresses, ids and
// token files, carries a tunnel. The fixture's own gateway (instance 0) stays
// aside; the example gateway is instance 1 of the zone.
#include "e2e/deploy_fixture.h"

namespace tq::test {
namespace {

using Subs = std::vector<std::pair<std::string, std::string>>;

class DeployExamples : public DeployFixture {
protected:
    // The copy of deploy/examples/<name>.yml, and the variables of its
    // .env copy (comments and blank lines skipped).
    std::string Settings(const std::string& name, const Subs& subs) {
        const std::string path = home_ + "/" + name + ".yml";
        std::ofstream(path) << Recipe("examples/" + name + ".yml", subs);
        return path;
    }
    std::vector<std::pair<std::string, std::string>> Variables(const std::string& name, const Subs& subs) {
        std::vector<std::pair<std::string, std::string>> vars;
        std::istringstream lines(Recipe("examples/" + name + ".env", subs));
        for (std::string line; std::getline(lines, line);) {
            const size_t eq = line.find('=');
            if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
            vars.emplace_back(line.substr(0, eq), line.substr(eq + 1));
        }
        return vars;
    }
    std::string TokenFile(const std::string& name, const std::string& token) {
        const std::string path = home_ + "/" + name + ".token";
        std::ofstream(path) << token << "\n";
        return path;
    }

    EchoResource resource_;
};

TEST_F(DeployExamples, EachRoleStartsFromItsExampleFiles) {
    const std::string port = FreePort(), url = "ws://127.0.0.1:" + port + "/agent";
    using Sub = std::pair<std::string, std::string>;
    const Sub gateway{"wss://gateway.example.com/agent", url}, service{"https://service.example.com", service_->Url()},
        serverId{"\"server-db\"", "\"s1\""}, clientId{"\"client-db\"", "\"a1\""}, group{"\"group-1\"", "\"g2\""},
        cert{"\"<base64 agent certificate>\"", "\"" + AgentCertFlag() + "\""}, key{"\"<base64 agent key>\"", "\"unused\""},
        root{"/etc/tq-agent/root.crt", std::getenv("TQ_ROOT_CERT_FILE")};

    Process& gw = StartAgent(
        {"-mod", "gateway", "-cfg", Settings("gateway-main", {gateway, service, {"\"7990\"", "\"" + port + "\""}})},
        Variables("gateway-main", {{"/etc/tq-agent/gateway-main.token", TokenFile("gateway", kGatewayToken)},
                                   {"INSTANCE_INDEX=0", "INSTANCE_INDEX=1"}, root}));
    ASSERT_TRUE(gw.WaitForOutput("gateway is listening on the port#", kStart)) << gw.Stdout();

    Process& server = StartAgent(
        {"-mod", "server", "-cfg",
         Settings("server-db",
                  {gateway, service, serverId, group, cert, key, {"\"5432\"", "\"" + resource_.Port() + "\""}})},
        Variables("server-db", {{"/etc/tq-agent/server-db.token", TokenFile("server", AgentToken("s1"))}, root}));
    ASSERT_TRUE(server.WaitForOutput("super connection established for gateway inst#1", kStart)) << server.Stdout();

    clientPort_ = FreePort();
    Process& client = StartAgent(
        {"-mod", "client", "-cfg",
         Settings("client-db",
                  {gateway, serverId, clientId, group, cert, key, {"\"15432\"", "\"" + clientPort_ + "\""}})},
        Variables("client-db", {{"/etc/tq-agent/client-db.token", TokenFile("client", AgentToken("a1"))}, root}));
    ASSERT_TRUE(client.WaitForOutput("client is listening on port# " + clientPort_, kStart)) << client.Stdout();

    auto app = App();
    const std::string sent = RandomBytes(64 << 10, 90);
    EXPECT_TRUE(RoundTrip(*app, sent, 4096) == sent) << gw.Stdout() << server.Stdout() << client.Stdout();
}

}  // namespace
}  // namespace tq::test
