// Roles hired and fired inside one process, as the API mode does: each cycle
// hires a gateway, a server agent and a client agent built from command
// lines, carries a tunnel through them, fires all three, and must leave no
// task, timer, thread or descriptor behind. tq-service runs as a process.
#include <dirent.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/service_process.h"
#include "main/agent_ops.h"
#include "main/cli_flags.h"
#include "main/flag_parser.h"
#include "unit/core/gateway_peer.h"
#include "unit/core/server_agent_gateway_stub.h"
#include "util/tasks.h"
#include "util/timers.h"

namespace tq::test {
namespace {

using core::test::EchoResource;
using core::test::Eventually;
using core::test::FreePort;

constexpr const char* kGatewayToken = "lifecycle-gw-token";

size_t ProcessThreads() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
    return 0;
}

// Threads that are neither running a task nor waiting for the next one.
size_t ThreadsBesidesThePool() {
    const auto pool = util::TaskPoolCounts();
    return ProcessThreads() - pool.busy - pool.idle;
}

size_t OpenDescriptors() {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

// A role record made from a command line, as the driver makes it.
main::AgentOps Role(const std::vector<std::string>& args) {
    main::FlagSet flags("tq-agent");
    conf::SettingsMap m = main::RegisterFlags(flags);
    std::ostringstream err;
    EXPECT_EQ(flags.Parse(args, err), 0) << err.str();
    return main::NewAgentOps(m);
}

class RoleLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        ServiceOptions so;
        so.staticTokens = {kGatewayToken};
        so.agents = {"  - {id: a1, groups: [g2]}", "  - {id: s1, groups: [g2]}"};
        service_ = std::make_unique<ServiceProcess>(so);
        ::setenv("INSTANCE_INDEX", "0", 1);
    }

    // One tunnel through the three roles: an echo of `text`.
    static bool Echoes(const std::string& clientPort, const std::string& text) {
        try {
            auto app = net::dial("127.0.0.1", clientPort);
            app->write(text.data(), text.size());
            return core::test::ReadUpTo(*app, text.size()) == text;
        } catch (const std::exception&) {
            return false;
        }
    }

    void Cycle() {
        EchoResource resource;
        const std::string gwPort = FreePort(), clientPort = FreePort();
        const std::string url = "ws://127.0.0.1:" + gwPort + "/agent";
        auto gateway = Role({"-mod", "gateway", "-zon", "zone-1", "-sst", service_->Url(), "-lpt", gwPort, "-gpt",
                             gwPort, "-hst", url, "-tkn", kGatewayToken});
        auto server = Role({"-mod", "server", "-hst", url, "-grp", "g2", "-aid", "s1", "-zon", "zone-1", "-pbk",
                            AgentCertFlag(), "-pks", "unused", "-sst", service_->Url(), "-tkn", AgentToken("s1"), "-rht",
                            "127.0.0.1", "-rpt", resource.Port()});
        auto client = Role({"-mod", "client", "-hst", url, "-grp", "g2", "-aid", "a1", "-tid", "s1", "-lpt",
                            clientPort, "-pbk", AgentCertFlag(), "-pks", "unused", "-tkn", AgentToken("a1")});
        gateway.Agent->Hire();
        server.Agent->Hire();
        client.Agent->Hire();
        // The first tunnel waits for the server agent's super connection.
        EXPECT_TRUE(Eventually([&] { return Echoes(clientPort, "first tunnel"); }));
        EXPECT_TRUE(Echoes(clientPort, "second tunnel"));
        EXPECT_EQ(resource.Accepted(), 2u);  // both went through the server agent
        const core::FireDeadline stop(core::STOP_BOUND);  // one for the three
        client.Stop(stop);
        server.Stop(stop);
        gateway.Stop(stop);
    }

    std::unique_ptr<ServiceProcess> service_;
};

TEST_F(RoleLifecycle, TenHireFireCyclesLeaveNoTaskThreadOrDescriptorBehind) {
    Cycle();  // warms the pool, the timer thread and the libraries' own state
    ASSERT_TRUE(Eventually([] { return util::TaskPoolCounts().busy == 0; }));
    const size_t threads = ThreadsBesidesThePool(), fds = OpenDescriptors();
    for (int i = 1; i < 10; ++i) {
        Cycle();
        EXPECT_TRUE(Eventually([] { return util::TaskPoolCounts().busy == 0; })) << "cycle " << i;
        EXPECT_TRUE(Eventually([] { return util::PendingTimers() == 0; })) << "cycle " << i;
        EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= fds; }))
            << "cycle " << i << ": " << OpenDescriptors() << " descriptors, " << fds << " after the first";
        // Pooled threads wait idle for the next task (how many depends on
        // the peak of each cycle); every other thread must be gone.
        EXPECT_TRUE(Eventually([&] { return ThreadsBesidesThePool() <= threads; }))
            << "cycle " << i << ": " << ThreadsBesidesThePool() << " threads besides the pool, " << threads
            << " after the first";
    }
}

}  // namespace
}  // namespace tq::test
