// The deployment recipes of deploy/ run with the real programs: a copy of a
// recipe with this test's ports and files, the third-party program (nginx,
// haproxy, squid) started on it by its process id beside the tunnel of
// TunnelFixture, all on loopback. The test thread drives.
#pragma once

#include <fstream>
#include <sstream>

#include "e2e/tunnel_fixture.h"

namespace tq::test {

class DeployFixture : public TunnelFixture {
protected:
    // The recipe deploy/<path> with every `from` replaced by its `to`; a
    // `from` the recipe does not hold fails the test, so recipe and test
    // cannot drift apart unseen.
    static std::string Recipe(const std::string& path, const std::vector<std::pair<std::string, std::string>>& subs) {
        std::ifstream in(std::string(TQ_SOURCE_DIR) + "/deploy/" + path);
        std::ostringstream s;
        s << in.rdbuf();
        std::string text = s.str();
        EXPECT_FALSE(text.empty()) << "deploy/" << path << " is missing";
        for (const auto& [from, to] : subs) {
            size_t at = text.find(from);
            EXPECT_NE(at, std::string::npos) << "deploy/" << path << " no longer holds: " << from;
            for (; at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
        }
        return text;
    }

    // Starts `program` (which must be installed: scripts/install-deps.sh
    // brings it) and waits until it accepts connections on `port`.
    void StartHelper(const std::string& program, std::vector<std::string> args, const std::string& port) {
        ASSERT_TRUE(std::filesystem::exists(program)) << program << " is missing: scripts/install-deps.sh installs it";
        ProcessOptions o;
        o.program = program;
        o.args = std::move(args);
        Process& p = *helpers_.emplace_back(std::make_unique<Process>(o));
        ASSERT_TRUE(Eventually([&] {
            try {
                return net::dial("127.0.0.1", port) != nullptr;
            } catch (const net::NetError&) {
                return false;
            }
        })) << program << ":\n" << p.Stdout() << p.Stderr();
    }

    // Stops the agents, the helpers and then the tunnel's own processes.
    void TearDown() override {
        for (auto& p : agents_) Stop(*p);
        for (auto& h : helpers_) Stop(*h);
        TunnelFixture::TearDown();
    }

    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::vector<std::unique_ptr<Process>> helpers_;
};

}  // namespace tq::test
