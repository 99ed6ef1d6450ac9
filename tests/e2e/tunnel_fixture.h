// A whole tunnel on loopback from real processes: tq-service, a gateway,
// server agents and client agents started from the built binaries, and the
// resource and the applications in this process. Every process is stopped
// by its id when the test ends. The test thread drives.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service_process.h"
#include "e2e/support/process.h"
#include "unit/core/server_agent_gateway_stub.h"

namespace tq::test {

using core::test::EchoResource;
using core::test::Eventually;
using core::test::FreePort;

inline constexpr const char* kGatewayToken = "static-gw-token";
inline constexpr auto kStart = std::chrono::seconds(30);  // bound of a process's start; never reached when all is well

// How often the text occurs in what the process wrote so far.
inline size_t Occurrences(const Process& p, const std::string& text) {
    const std::string out = p.Stdout();
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
    return n;
}

// Waits until the text occurs `n` times in the process's output.
inline bool WaitForCount(const Process& p, const std::string& text, size_t n, std::chrono::seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (Occurrences(p, text) < n) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// True once the process has its handler for SIGINT: the run loop takes it
// only once it runs, a moment after the ports open; an earlier one would
// end the agent with 130.
inline bool CatchesInterrupt(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1)) & 1;
    return false;
}

class TunnelFixture : public ::testing::Test {
protected:
    void SetUp() override {
        StartService({"s1", "s2"});
        home_ = MakeTempDir("tunnel");
        gatewayPort_ = FreePort();
        StartGateway();
    }
    void TearDown() override {
        for (auto& p : agents_) Stop(*p);
        if (gateway_) Stop(*gateway_);
        service_->Stop();
        std::filesystem::remove_all(home_);
    }

    // The test PKI, and tq-service with the gateway's token and agents of
    // their own tokens: the client a1 in g1 and g2, the server agents in g2.
    void StartService(const std::vector<std::string>& servers) {
        TestPki();
        ServiceOptions so;
        so.staticTokens = {kGatewayToken};
        so.agents = {"  - {id: a1, groups: [g1, g2]}"};
        so.ownTokens = {"a1"};
        for (const auto& id : servers) {
            so.agents.push_back("  - {id: " + id + ", groups: [g2]}");
            so.ownTokens.push_back(id);
        }
        service_ = std::make_unique<ServiceProcess>(so);
    }

    std::string GatewayUrl() const { return "ws://127.0.0.1:" + gatewayPort_ + "/agent"; }

    void StartGateway() {
        std::vector<std::string> args = {"-mod", "gateway", "-zon", "zone-1", "-sst", service_->Url(), "-lpt",
                                         gatewayPort_, "-gpt", gatewayPort_, "-hst", GatewayUrl(), "-tkn",
                                         kGatewayToken};
        args.insert(args.end(), gatewayExtra_.begin(), gatewayExtra_.end());
        auto env = gatewayEnv_;
        env.emplace_back("INSTANCE_INDEX", "0");
        gateway_ = start(args, std::move(env));
        ASSERT_TRUE(gateway_->WaitForOutput("gateway is listening on the port#", kStart)) << gateway_->Stdout();
        // The line comes before the listening task has bound the port.
        ASSERT_TRUE(Eventually([&] {
            try {
                return net::dial("127.0.0.1", gatewayPort_) != nullptr;
            } catch (const net::NetError&) {
                return false;
            }
        })) << gateway_->Stdout();
    }
    // A server agent of id s1 in group g2 for the given instance, once it
    // holds its super connection. `resource` empty: VLAN mode.
    Process& StartServer(const std::string& resourcePort, const std::string& instance = "0",
                         const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"-mod", "server", "-hst", GatewayUrl(), "-grp", "g2", "-aid", "s1", "-zon",
                                         "zone-1", "-pbk", AgentCertFlag(), "-pks", "unused", "-sst", service_->Url(),
                                         "-tkn", AgentToken("s1")};
        if (resourcePort.empty()) args.push_back("-vln");
        else args.insert(args.end(), {"-rht", "127.0.0.1", "-rpt", resourcePort});
        args.insert(args.end(), extra.begin(), extra.end());
        Process& p = *agents_.emplace_back(start(args, {{"INSTANCE_INDEX", instance}}));
        EXPECT_TRUE(p.WaitForOutput("super connection established for gateway inst#0", kStart)) << p.Stdout();
        return p;
    }
    // A client agent of id a1 for s1 in group g2 on a free local port, once
    // it listens. `tokenArgs` give its token (by default on the command line).
    Process& StartClient(const std::vector<std::string>& tokenArgs = {"-tkn", AgentToken("a1")},
                         std::vector<std::pair<std::string, std::string>> env = {}) {
        clientPort_ = FreePort();
        std::vector<std::string> args = {"-mod", "client", "-hst", GatewayUrl(), "-grp", "g2", "-aid", "a1",
                                         "-tid", "s1", "-lpt", clientPort_, "-pbk", AgentCertFlag(), "-pks", "unused"};
        args.insert(args.end(), tokenArgs.begin(), tokenArgs.end());
        Process& p = *agents_.emplace_back(start(args, std::move(env)));
        EXPECT_TRUE(p.WaitForOutput("client is listening on port# " + clientPort_, kStart)) << p.Stdout();
        return p;
    }
    // Any agent process of the test, stopped with the others.
    Process& StartAgent(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
        return *agents_.emplace_back(start(std::move(args), std::move(env)));
    }
    // An application connection to the client agent.
    net::ConnPtr App() const { return net::dial("127.0.0.1", clientPort_); }

    // Writes `data` in pieces of `piece` bytes while reading the echo back;
    // returns what came back before the connection ended or stalled.
    static std::string RoundTrip(net::Conn& app, const std::string& data, size_t piece) {
        std::thread writer([&] {
            try {
                for (size_t at = 0; at < data.size(); at += piece) app.write(data.data() + at, std::min(piece, data.size() - at));
            } catch (...) {
            }
        });
        std::string back = core::test::ReadUpTo(app, data.size());
        writer.join();
        return back;
    }
    static std::string RandomBytes(size_t n, unsigned seed) {
        std::string s(n, '\0');
        for (auto& c : s) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
        return s;
    }

    // Stops a process by its id: SIGINT, then SIGKILL when it lingers.
    static void Stop(Process& p) {
        p.Signal(SIGINT);
        if (!p.Wait(std::chrono::seconds(10))) p.Kill();
    }

    std::unique_ptr<ServiceProcess> service_;
    std::unique_ptr<Process> gateway_;
    std::vector<std::unique_ptr<Process>> agents_;
    std::string home_, gatewayPort_, clientPort_;
    std::vector<std::string> gatewayExtra_;  // more gateway flags, set before SetUp
    std::vector<std::pair<std::string, std::string>> gatewayEnv_;  // more gateway environment, set before SetUp

private:
    std::unique_ptr<Process> start(std::vector<std::string> args,
                                   std::vector<std::pair<std::string, std::string>> env) const {
        ProcessOptions o;
        o.program = BuiltProgram("tq-agent");
        o.args = std::move(args);
        o.env = std::move(env);
        o.env.emplace_back("HOME", home_);
        o.unsetEnv = {"VCAP_APPLICATION", "CF_INSTANCE_INDEX", "TQ_TOKEN", "TQ_TOKEN_FILE"};
        return std::make_unique<Process>(o);
    }
};

}  // namespace tq::test
