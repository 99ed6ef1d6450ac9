// deploy/squid: both agents leave through squid as their HTTP CONNECT proxy
// (-pxy). Squid writes a tunnel's line when the tunnel ends, so its log is
// read once the agents and squid have stopped.
#include <sys/stat.h>

#include "e2e/deploy_fixture.h"

namespace tq::test {
namespace {

constexpr const char* kSquid = "/usr/sbin/squid";

class DeploySquid : public DeployFixture {
protected:
    DeploySquid() : proxyPort_(FreePort()) {}

    std::string ProxyUrl() const { return "http://127.0.0.1:" + proxyPort_; }

    void StartSquid() {
        // Squid started as root works as its own account: its files lie in
        // a folder open to it.
        ::chmod(home_.c_str(), 0711);
        dir_ = home_ + "/squid";
        std::filesystem::create_directories(dir_);
        ::chmod(dir_.c_str(), 0777);
        const std::string cfg = dir_ + "/tq-agents.conf";
        std::ofstream(cfg) << Recipe("squid/tq-agents.conf",
                                     {{"http_port 3128", "http_port 127.0.0.1:" + proxyPort_},
                                      {"src 10.0.2.0/24", "src 127.0.0.1"},
                                      {"dstdomain gateway.example.com service.example.com", "dst 127.0.0.1"},
                                      {"port 443", "port " + gatewayPort_ + " " + ServicePort()}})
                           << "visible_hostname localhost\npid_filename " << dir_ << "/squid.pid\n"
                           << "cache_log " << dir_ << "/cache.log\naccess_log stdio:" << dir_ << "/access.log\n"
                           << "coredump_dir " << dir_ << "\nshutdown_lifetime 1 seconds\n";
        StartHelper(kSquid, {"-N", "-f", cfg}, proxyPort_);
    }
    std::string ServicePort() const { return service_->Url().substr(service_->Url().rfind(':') + 1); }

    EchoResource resource_;
    std::string proxyPort_, dir_;
};

TEST_F(DeploySquid, BothAgentsTunnelThroughTheConnectProxy) {
    ASSERT_NO_FATAL_FAILURE(StartSquid());
    StartServer(resource_.Port(), "0", {"-pxy", ProxyUrl()});
    StartClient({"-tkn", AgentToken("a1"), "-pxy", ProxyUrl()});

    constexpr size_t kTunnels = 3;
    for (size_t i = 0; i < kTunnels; ++i) {
        auto app = App();
        const std::string sent = RandomBytes(128 << 10, 60 + static_cast<unsigned>(i));
        EXPECT_TRUE(RoundTrip(*app, sent, 4096) == sent) << gateway_->Stdout();
    }

    for (auto& p : agents_) Stop(*p);
    for (auto& h : helpers_) Stop(*h);
    // At least, per tunnel, the client's connection and the server agent's
    // data connection, and the super connection: none went direct.
    const std::string log = ReadFile(dir_ + "/access.log");
    size_t connects = 0;
    const std::string tunnel = "CONNECT 127.0.0.1:" + gatewayPort_;
    for (size_t at = log.find(tunnel); at != std::string::npos; at = log.find(tunnel, at + 1)) ++connects;
    EXPECT_GE(connects, 2 * kTunnels + 1) << log << ReadFile(dir_ + "/cache.log");
}

}  // namespace
}  // namespace tq::test
