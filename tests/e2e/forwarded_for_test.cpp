// The gateway behind a real haproxy with "option forwardfor": the allow list
// judges the address haproxy saw, whatever X-Forwarded-For the client forged.
// haproxy learns that address from a PROXY protocol line, as behind a load
// balancer, so it can lie outside loopback while every byte stays on it.
#include <fstream>

#include "core/gateway/gateway.h"
#include "core/tunnel/upgrade_headers.h"
#include "e2e/tunnel_fixture.h"

namespace tq::test {
namespace {

constexpr const char* kHaproxy = "/usr/sbin/haproxy";

class ForwardedFor : public TunnelFixture {
protected:
    // Set in the constructor because gtest runs it before SetUp, where the gateway is started with
    // these arguments.
    ForwardedFor() { gatewayExtra_ = {"-wtl", "10.0.0.0/8"}; }

    void StartHaproxy() {
        ASSERT_TRUE(std::filesystem::exists(kHaproxy)) << "haproxy is missing: scripts/install-deps.sh installs it";
        proxyPort_ = FreePort();
        const std::string cfg = home_ + "/haproxy.cfg";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before haproxy reads it.
        std::ofstream(cfg) << "global\n  maxconn 64\n"
                           << "defaults\n  mode http\n  timeout connect 5s\n  timeout client 30s\n"
                           << "  timeout server 30s\n  timeout tunnel 30s\n"
                           << "frontend agents\n  bind 127.0.0.1:" << proxyPort_ << " accept-proxy\n"
                           << "  option forwardfor\n  default_backend gateway\n"
                           << "backend gateway\n  server gw 127.0.0.1:" << gatewayPort_ << "\n";
        ProcessOptions o;
        o.program = kHaproxy;
        // With -db haproxy stays in the foreground, so haproxy_ holds the process that serves and
        // can stop it.
        o.args = {"-db", "-f", cfg};
        haproxy_ = std::make_unique<Process>(o);
        // A refused dial throws until haproxy listens, so the exception counts as "not yet" and
        // the dial is retried.
        ASSERT_TRUE(Eventually([&] {
            try {
                return net::dial("127.0.0.1", proxyPort_) != nullptr;
            } catch (const net::NetError&) {
                return false;
            }
        })) << haproxy_->Stdout() << haproxy_->Stderr();
    }
    void TearDown() override {
        // Null when StartHaproxy was not reached or failed early.
        if (haproxy_) Stop(*haproxy_);
        TunnelFixture::TearDown();
    }

    // A super connection upgrade through haproxy from `source` (told in the
    // PROXY line) carrying `forged` as its X-Forwarded-For: the gateway's
    // answer head.
    std::string Upgrade(const std::string& source, const std::string& forged, const std::string& ref) {
        conf::Config c;
        c.GatewayHost = util::Url::Parse(GatewayUrl());
        c.ClientType = "admin";
        c.Id = "s1";
        c.GroupID = "g2";
        c.ReferenceID = ref;
        c.SetOAuthToken(AgentToken("s1"));
        c.Ip = std::vector<std::string>{"127.0.0.1"};
        // The PROXY line must precede the first HTTP byte, as accept-proxy expects it there.
        std::string request = "PROXY TCP4 " + source + " 127.0.0.1 40000 " + proxyPort_ + "\r\n" +
                              "GET /agent HTTP/1.1\r\nHost: 127.0.0.1:" + proxyPort_ +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                              "Ko-Options: " + core::KoOptions(c) + "\r\n";
        // haproxy adds its own X-Forwarded-For after a forged one, so the gateway then sees two;
        // with `forged` empty it sees only haproxy's.
        if (!forged.empty()) request += "X-Forwarded-For: " + forged + "\r\n";
        request += "\r\n";
        auto conn = net::dial("127.0.0.1", proxyPort_);
        conn->write(request.data(), request.size());
        std::string head;
        conn->setReadDeadline(net::Clock::now() + std::chrono::seconds(20));
        char ch;
        // Stops at the blank line instead of waiting for end of stream, since a 101 leaves the
        // connection open.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 && conn->read(&ch, 1) == 1)
            head += ch;
        return head;
    }

    std::string proxyPort_;
    std::unique_ptr<Process> haproxy_;
};

TEST_F(ForwardedFor, TheAllowListJudgesTheAddressHaproxySaw) {
    // An ASSERT inside the helper only leaves the helper; this wrapper ends the test too.
    ASSERT_NO_FATAL_FAILURE(StartHaproxy());
    const struct {
        const char* name;
        std::string source, forged, ref, status;
    } cases[] = {
        {"an allowed forged line from outside the list", "203.0.113.7", "10.1.2.3", "0", "HTTP/1.1 401"},
        {"a forged line outside the list from inside it", "10.4.4.4", "203.0.113.9", "1", "HTTP/1.1 101"},
        {"nothing forged, from inside the list", "10.4.4.5", "", "2", "HTTP/1.1 101"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string head = Upgrade(c.source, c.forged, c.ref);
        // Compares just the prefix, such as "HTTP/1.1 401"; an empty head fails as a mismatch.
        EXPECT_EQ(head.substr(0, c.status.size()), c.status) << head << "\n" << gateway_->Stdout();
    }
    EXPECT_EQ(Occurrences(*gateway_, "[ip is prohibited.]"), 1u) << gateway_->Stdout();
}

}  // namespace
}  // namespace tq::test
