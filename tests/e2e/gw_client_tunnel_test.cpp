// The gateway with built-in client as a real process: server agents (real
// processes, or a raw peer of the test) connect to its fuse-mode port, and
// applications of this process to its local port. Bytes both ways byte for
// byte, least-used spreading over two server instances, the bounded wait of
// a local connection nobody serves, and the session limit under a burst.
#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/tunnel_fixture.h"
#include "unit/core/gw_client_fixture.h"

namespace tq::test {
namespace {

using core::test::DialAgent;
using core::test::Ending;
using core::test::EndingOf;
using core::test::ReadUpTo;

class GWClientProcess : public TunnelFixture {
protected:
    void SetUp() override {
        StartService({"s1"});
        home_ = MakeTempDir("gwclient");
        gatewayPort_ = FreePort();  // the fuse-mode port the server agents dial
        clientPort_ = FreePort();
        Process& p = StartAgent({"-mod", "gw:client", "-zon", "zone-1", "-grp", "g2", "-aid", "a1", "-tid", "s1",
                                 "-sst", service_->Url(), "-gpt", gatewayPort_, "-lpt", clientPort_, "-hst",
                                 GatewayUrl(), "-tkn", kGatewayToken, "-pbk", AgentCertFlag(), "-pks", "unused"},
                                // The burst test's 80 data connections come from one
                                // address; the front door's cap per address must not
                                // close any before the session limit judges it.
                                {{"INSTANCE_INDEX", "0"}, {"TQ_MAX_PENDING_PER_SOURCE", "128"}});
        gwc_ = &p;
        ASSERT_TRUE(p.WaitForOutput("client is listening on port# " + clientPort_, kStart)) << p.Stdout();
        ASSERT_NE(p.Stdout().find("gw:client is listening on the fuse-mode port# " + gatewayPort_), std::string::npos);
    }

    // A super connection of server agent s1, instance `ref`, dialled by the test.
    std::unique_ptr<core::test::Peer> RawServer(const std::string& ref, const std::string& type = "admin",
                                                 const std::string& bindId = "") {
        conf::Config c;
        c.GatewayHost = util::Url::Parse(GatewayUrl());
        c.ClientType = type;
        c.Id = "s1";
        c.ReferenceID = ref;
        c.GroupID = "g2";
        c.BindId = bindId;
        c.SetOAuthToken(AgentToken("s1"));
        c.OperationType = core::OP_TCP;
        c.Ip = std::vector<std::string>{"127.0.0.1"};
        return DialAgent(GatewayUrl(), c);
    }
    nlohmann::json Health() const {
        auto c = net::dial("127.0.0.1", gatewayPort_);
        const std::string get = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        c->write(get.data(), get.size());
        const std::string answer = ReadUpTo(*c, 1 << 20);
        return nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
    }

    Process* gwc_ = nullptr;
    EchoResource resource_;
};

TEST_F(GWClientProcess, TwoServerInstancesShareTheLocalConnections) {
    Process& first = StartServer(resource_.Port(), "0");
    Process& second = StartServer(resource_.Port(), "1");
    for (int i = 0; i < 4; ++i) {
        auto app = App();
        EXPECT_EQ(RoundTrip(*app, "ping" + std::to_string(i), 1), "ping" + std::to_string(i)) << gwc_->Stdout();
    }
    const std::string taken = "successful added resource";
    EXPECT_EQ(Occurrences(first, taken), 2u) << first.Stdout();
    EXPECT_EQ(Occurrences(second, taken), 2u) << second.Stdout();
    // Each b5 named the local port the application was accepted on.
    EXPECT_EQ(Occurrences(first, "to VLAN address: 127.0.0.1:" + clientPort_) +
                  Occurrences(second, "to VLAN address: 127.0.0.1:" + clientPort_),
              4u);
}

TEST_F(GWClientProcess, BytesBothWaysByteForByte) {
    StartServer(resource_.Port());
    auto small = App();
    EXPECT_EQ(RoundTrip(*small, "small writes, one byte each", 1), "small writes, one byte each");
    const std::string big = RandomBytes(10 << 20, 7);
    auto large = App();
    EXPECT_EQ(RoundTrip(*large, big, 64 * 1024) == big, true) << gwc_->Stdout().substr(0, 4000);
    std::vector<std::thread> parallel;
    std::atomic<int> same{0};
    for (unsigned i = 0; i < 8; ++i)
        parallel.emplace_back([&, i] {
            auto app = App();
            const std::string data = RandomBytes(300000, i + 1);
            if (RoundTrip(*app, data, 1000) == data) ++same;
        });
    for (auto& t : parallel) t.join();
    EXPECT_EQ(same.load(), 8);
}

TEST_F(GWClientProcess, RawServerSeesTheAcceptedPortAndMessagesOf256Bytes) {
    auto super = RawServer("7");
    ASSERT_TRUE(core::test::Eventually([&] { return Health()["SuperConns"].size() == 1; }));
    auto app = App();
    auto b4 = super->NextControl();
    ASSERT_EQ(b4.Code(), "b4");
    auto data = RawServer("7", "server", b4.Get("a2"));
    auto b5 = core::SplitB5(super->NextControl().Get("a6"));
    EXPECT_EQ(b5.ResourceAddress, "127.0.0.1:" + clientPort_);
    super->SendControl(core::ctl::B7(b5.SessionId, b5.BindId));
    const std::string bytes = RandomBytes(1000, 3);
    app->write(bytes.data(), bytes.size());
    std::string got;
    while (got.size() < bytes.size()) {
        auto m = data->data.Take();
        ASSERT_TRUE(m);
        EXPECT_LE(m->size(), 256u);
        got += *m;
    }
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(Health()["ClientPool"][0]["clientConfig"]["id"], "a1");
}

TEST_F(GWClientProcess, LocalConnectionNobodyServesIsClosed) {
    // No server agent at all: at once.
    auto alone = App();
    EXPECT_NE(EndingOf(*alone), Ending::Open);
    // A server agent that never answers its b4: after the bound.
    auto silent = RawServer("7");
    ASSERT_TRUE(core::test::Eventually([&] { return Health()["SuperConns"].size() == 1; }));
    auto waiting = App();
    EXPECT_EQ(silent->NextControl().Code(), "b4");
    EXPECT_EQ(EndingOf(*waiting, std::chrono::seconds(30)), Ending::Reset) << gwc_->Stdout();
    EXPECT_EQ(Occurrences(*gwc_, "waited longer than expected for its server, is now being closed."), 1u);
    EXPECT_TRUE(Health()["ClientPool"].empty());
}

TEST_F(GWClientProcess, BurstOfEightyLeavesAtMostFiftySessions) {
    StartServer(resource_.Port());
    std::vector<net::ConnPtr> apps(80);
    std::vector<std::thread> dials;
    std::atomic<int> echoed{0};
    for (size_t i = 0; i < apps.size(); ++i)
        dials.emplace_back([&, i] {
            try {
                apps[i] = App();
                apps[i]->write("x", 1);
                if (ReadUpTo(*apps[i], 1) == "x") ++echoed;
            } catch (...) {
                // a refused application may be reset under its write or read
            }
        });
    for (auto& t : dials) t.join();
    const auto sessions = Health()["Sessions"].size();
    EXPECT_LE(sessions, 50u);
    EXPECT_LE(echoed.load(), 50);
    EXPECT_GE(echoed.load(), 1);
    EXPECT_TRUE(WaitForCount(*gwc_, "maximum 50 sessions exceeded. try again later.", 80 - sessions, kStart));
}

}  // namespace
}  // namespace tq::test
