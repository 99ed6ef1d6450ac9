// The gateway's front door under connections that send nothing or too much:
// real tq-service, gateway and agents. Silent connections neither stop an
// agent's admission, a tunnel, nor "/health"; a large body is refused before
// it has been sent; a silent connection is closed after the header time-out.
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>

#include "e2e/tunnel_fixture.h"
#include "unit/net/http_test_client.h"

namespace tq::test {
namespace {

using namespace std::chrono_literals;

// The gateway takes its header time-out from the environment it inherits.
class FrontDoor : public TunnelFixture {
protected:
    explicit FrontDoor(const char* headerTimeoutSeconds) : timeout_(headerTimeoutSeconds) {}
    void SetUp() override {
        ::setenv("TQ_HEADER_TIMEOUT", timeout_, 1);
        TunnelFixture::SetUp();
    }
    void TearDown() override {
        TunnelFixture::TearDown();
        ::unsetenv("TQ_HEADER_TIMEOUT");
    }
    int HealthStatus() {
        auto c = net::dial("127.0.0.1", gatewayPort_, 5s);
        c->setReadDeadline(net::Clock::now() + 10s);
        const std::string req = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
        c->write(req.data(), req.size());
        return net::testing::readAnswer(*c).status;
    }

    const char* timeout_;
    EchoResource resource_;
    // Closed only after the gateway has stopped: their ports are left free.
    std::vector<std::shared_ptr<net::TcpConn>> silent_;
};

// Longer than the test: the silent connections stay for all of it. The
// processes get the descriptor limit common on hosts, 1024, which a
// connection holding more than one descriptor would exhaust.
class FrontDoorUnderSilence : public FrontDoor {
protected:
    FrontDoorUnderSilence() : FrontDoor("120") {}
    void SetUp() override {
        rlimit lim{1024, 1024};
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);  // inherited by the processes started
        FrontDoor::SetUp();
    }
};

class FrontDoorImpatient : public FrontDoor {
protected:
    FrontDoorImpatient() : FrontDoor("1") {}
};

TEST_F(FrontDoorUnderSilence, FiveHundredSilentConnectionsStopNoTunnelAndNoHealth) {
    // From ten addresses, each below the per-source cap: all of them held.
    for (int i = 0; i < 500; ++i) silent_.push_back(net::testing::dialFrom("127.0.0." + std::to_string(2 + i % 10), gatewayPort_));

    StartServer(resource_.Port());
    StartClient();
    auto app = App();
    const std::string sent = RandomBytes(256 << 10, 7);
    EXPECT_TRUE(RoundTrip(*app, sent, 4096) == sent);
    EXPECT_EQ(HealthStatus(), 200);

    // Still open: the time-out has not passed.
    char c;
    silent_[0]->setReadDeadline(net::Clock::now() + 100ms);
    try {
        silent_[0]->read(&c, 1);
        ADD_FAILURE() << "the gateway ended a silent connection early";
    } catch (const net::NetError& e) {
        EXPECT_TRUE(e.timeout()) << e.what();
    }
}

TEST_F(FrontDoorImpatient, ALargeBodyIsRefusedBeforeItIsSent) {
    auto c = net::dial("127.0.0.1", gatewayPort_, 5s);
    c->setReadDeadline(net::Clock::now() + 20s);
    constexpr size_t kBody = 64 << 20;
    const std::string head = "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
    c->write(head.data(), head.size());
    std::atomic<size_t> sent{0};
    std::atomic<bool> answered{false};
    std::thread body([&] {
        const std::string piece(64 << 10, 'b');
        try {
            while (sent < kBody && !answered) {
                c->write(piece.data(), piece.size());
                sent += piece.size();
            }
        } catch (const net::NetError&) {  // the gateway closed it
        }
    });
    const int status = net::testing::readAnswer(*c).status;
    const size_t sentWhenAnswered = sent.load();
    answered = true;
    c->close();
    body.join();
    EXPECT_NE(status, 0);
    EXPECT_LT(sentWhenAnswered, kBody);
    EXPECT_EQ(HealthStatus(), 200);
}

TEST_F(FrontDoorImpatient, ASilentConnectionIsClosedAfterTheHeaderTimeout) {
    auto c = net::dial("127.0.0.1", gatewayPort_, 5s);
    const auto start = std::chrono::steady_clock::now();
    c->setReadDeadline(net::Clock::now() + 8s);  // well short of the default 10 s
    char b;
    size_t got = 1;
    try {
        got = c->read(&b, 1);
    } catch (const net::NetError& e) {
        EXPECT_FALSE(e.timeout()) << "not closed within 8 s";
        got = 0;
    }
    EXPECT_EQ(got, 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
}

}  // namespace
}  // namespace tq::test
