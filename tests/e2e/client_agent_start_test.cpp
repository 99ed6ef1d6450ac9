// The client agent's start through the real binary: a local port that
// cannot be bound ends the start with status 1 and the bind error (on
// standard error as well), a
// configuration file named by an absolute path is read from that path, and
// a missing trusted root is reported with the way to give one.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/process.h"
#include "unit/util/pki_fixture.h"
#include "net/listener.h"

namespace tq::test {
namespace {

class ClientAgentStart : public ::testing::Test {
protected:
    void SetUp() override { home_ = MakeTempDir("client-start"); }
    void TearDown() override { std::filesystem::remove_all(home_); }

    // tq-agent with a fresh HOME and listeners on loopback only.
    ProcessOptions Agent(std::vector<std::string> args) const {
        ProcessOptions o;
        o.program = BuiltProgram("tq-agent");
        o.args = std::move(args);
        o.env = {{"HOME", home_}, {"TQ_BIND_ADDRESS", "127.0.0.1"}};
        o.unsetEnv = {"VCAP_APPLICATION", "CF_INSTANCE_INDEX", "INSTANCE_INDEX"};
        return o;
    }
    static std::vector<std::string> Client(const std::string& localPort, std::vector<std::string> more = {}) {
        std::vector<std::string> a = {"-mod", "client", "-grp", "g1", "-hst", "ws://127.0.0.1:1", "-aid", "c1",
                                      "-lpt", localPort, "-tid", "s1", "-pbk", AgentCertFlag(), "-pks", "key"};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }

    std::string home_;
};

TEST_F(ClientAgentStart, APortThatCannotBeBoundEndsTheStartWithStatus1) {
    auto taken = net::Listener::listen("127.0.0.1", "0");
    auto free1 = net::Listener::listen("127.0.0.1", "0"), free2 = net::Listener::listen("127.0.0.1", "0");
    const std::string p1 = free1->port(), p2 = free2->port();
    free1->close();
    free2->close();
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* setting;  // named by standard error's last line
    } cases[] = {
        {"local port", Client(taken->port()), "-lpt"},
        {"a resource port", Client(p1, {"-vln", "-rpt", p2 + "," + taken->port()}), "-rpt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = RunProcess(Agent(c.args));
        ASSERT_TRUE(r.status.has_value()) << r.out;
        EXPECT_EQ(*r.status, 1) << r.out;
        const std::string failure = "[[VLAN] client cannot listen on port# " + taken->port() +
                                    " err: listen tcp 127.0.0.1:" + taken->port() + ": bind: address already in use]";
        EXPECT_NE(r.out.find(failure), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(failure), std::string::npos) << "an error line goes to standard error too: " << r.err;
        EXPECT_TRUE(r.err.ends_with(std::string(" [TQ Agent] setting at fault: ") + c.setting + "\n")) << r.err;
        EXPECT_EQ(r.out.find("client is listening"), std::string::npos) << "nothing serves: " << r.out;
    }
}

TEST_F(ClientAgentStart, ConfigFileByAbsolutePath) {
    auto free = net::Listener::listen("127.0.0.1", "0");
    const std::string port = free->port();
    free->close();
    const std::string file = home_ + "/client.yml";
    std::ofstream(file) << "tq-config:\n  conf:\n    mod: client\n    grp: g1\n    hst: ws://127.0.0.1:1\n"
                           "    aid: c1\n    tid: s1\n    pbk: " + AgentCertFlag() + "\n    pks: key\n    lpt: \"" + port + "\"\n";
    ProcessOptions o = Agent({"-cfg", file});
    o.cwd = home_;  // the path must not be taken below the working folder
    Process p(o);
    EXPECT_TRUE(p.WaitForOutput("client is listening on port# " + port, std::chrono::seconds(20))) << p.Stdout();
    p.Signal(SIGINT);
    if (!p.Wait(std::chrono::seconds(10))) p.Kill();
}

TEST_F(ClientAgentStart, MissingTrustedRootSaysHowToGiveOne) {
    ProcessOptions o = Agent({"-vfy", "-pbk", "AAAA"});
    o.env.emplace_back("TQ_ROOT_CERT_FILE", "/dev/null");
    auto r = RunProcess(o);
    ASSERT_TRUE(r.status.has_value());
    EXPECT_EQ(*r.status, 1);
    EXPECT_NE(r.out.find("failed to parse root certificate: no trusted root is configured; set TQ_ROOT_CERT_FILE "
                         "to the root's PEM file"),
              std::string::npos)
        << r.out;
}

}  // namespace
}  // namespace tq::test
