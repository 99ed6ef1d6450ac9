// The gateway with built-in client over real loopback connections: a local
// connection announced with b4, paired with the server agent's data
// connection (b5), piped after b7 in 256-byte messages, and torn down with
// an end that tells how the tunnel ended.
#include <gtest/gtest.h>

#include "core/gateways/conn_counter.h"
#include "gw_client_fixture.h"

namespace tq::core::test {
namespace {

using GWClientTunnel = GWClientFixture;

TEST_F(GWClientTunnel, RequestsPairsPipesAndTearsDown) {
    Hire();
    auto super = DialSuper();
    const int64_t connections = ConnectionsSinceLaunch();
    auto app = App();
    auto b4 = super->NextControl();
    const std::string bindId = b4.Get("a2");
    EXPECT_EQ(bindId.size(), 10u);
    EXPECT_EQ(b4.m, (std::map<std::string, std::string>{{"a1", "b4"}, {"a2", bindId}, {"a4", "cli1"}, {"a5", "gw1:0"}}));
    EXPECT_EQ(View().Super("srv1", "r1", "g1")->UsageRate.load(), 1);

    auto data = DialData(bindId);
    auto b5 = SplitB5(super->NextControl().Get("a6"));
    EXPECT_EQ(b5.SessionId.size(), 10u);
    EXPECT_EQ(b5.ClientId, "cli1");
    EXPECT_EQ(b5.BindId, bindId);
    EXPECT_EQ(b5.GatewayID, "gw1");
    EXPECT_EQ(b5.ResourceAddress, "127.0.0.1:" + View().LocalPorts()[0]);
    EXPECT_TRUE(View().Sessions().Has(b5.SessionId));
    EXPECT_EQ(View().Slots().Taken(View().Sessions()), 1u);
    EXPECT_EQ(ConnectionsSinceLaunch() - connections, 1);

    // Nothing is piped before the server agent confirms.
    app->write("early", 5);
    EXPECT_EQ(EndingOf(*app, std::chrono::milliseconds(200)), Ending::Open);
    EXPECT_EQ(data->data.Size(), 0u);
    super->SendControl(ctl::B7(b5.SessionId, bindId));
    EXPECT_EQ(data->data.Take(), "early");

    // A 1000-byte write reaches the server agent in messages of at most 256 bytes.
    const std::string big = std::string(1000, 'a');
    app->write(big.data(), big.size());
    std::string got;
    while (got.size() < big.size()) {
        auto m = data->data.Take();
        ASSERT_TRUE(m);
        EXPECT_LE(m->size(), LOCAL_READ_SIZE);
        got += *m;
    }
    EXPECT_EQ(got, big);
    data->Send("hello");
    EXPECT_EQ(ReadUpTo(*app, 5), "hello");
    EXPECT_GE(View().Settings().Report->LastUsage.load(), int64_t(5 + 4 * 256));

    // The health output lists the local connection under the role's own id.
    auto health = net::dial("127.0.0.1", View().FusePort());
    const std::string get = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    health->write(get.data(), get.size());
    EXPECT_NE(ReadUpTo(*health, 1000).find("health"), std::string::npos);
    ASSERT_EQ(healthPool.size(), 1u);
    EXPECT_EQ(healthPool[0].ClientID, "cli1");
    EXPECT_EQ(healthPool[0].ClientConfig.BindID, bindId);
    ASSERT_EQ(healthSessions.count(b5.SessionId), 1u);
    EXPECT_EQ(healthSessions[b5.SessionId].ClientConfig.BindID, bindId);
    EXPECT_EQ(healthSessions[b5.SessionId].ServerConfig.ID, "srv1");
    EXPECT_EQ(healthSupers, 1u);

    // The application's end of stream reaches the server agent as a close frame.
    app->close();
    EXPECT_TRUE(data->WaitEnded());
    EXPECT_EQ(data->CloseCode(), std::optional<int>(1000));
    EXPECT_TRUE(Eventually([&] {
        return View().Sessions().Len() == 0 && View().Locals().Len() == 0 && View().Slots().Taken(View().Sessions()) == 0;
    }));
    EXPECT_FALSE(super->Ended());
}

TEST_F(GWClientTunnel, EndsTellHowTheTunnelEnded) {
    struct Case {
        const char* name;
        std::function<void(Tunnel&)> end;
        Ending app;                     // what the application sees
        std::optional<int> closeCode;   // what the server agent sees (its own close is not echoed)
    };
    const std::vector<Case> cases = {
        {"server agent's close frame", [](Tunnel& t) { t.data->EndNormally(); }, Ending::Eof, std::nullopt},
        {"server agent cut", [](Tunnel& t) { t.data->conn->Close(); }, Ending::Reset, std::nullopt},
        {"application reset", [](Tunnel& t) { t.app->reset(); }, Ending::Open, std::nullopt},
    };
    Hire();
    auto super = DialSuper();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = Open(*super);
        t.app->write("x", 1);
        EXPECT_EQ(t.data->data.Take(), "x");
        c.end(t);
        if (c.app != Ending::Open) EXPECT_EQ(EndingOf(*t.app), c.app);
        EXPECT_TRUE(t.data->WaitEnded());
        EXPECT_EQ(t.data->CloseCode(), c.closeCode);
        EXPECT_TRUE(Eventually([&] { return View().Sessions().Len() == 0 && View().Locals().Len() == 0; }));
    }
}

TEST_F(GWClientTunnel, LeastUsedSuperConnectionGetsTheRequest) {
    Hire();
    auto a = DialSuper("r1");
    auto b = DialSuper("r2");
    View().Super("srv1", "r1", "g1")->UsageRate = 3;
    View().Super("srv1", "r2", "g1")->UsageRate = 1;
    auto app = App();
    EXPECT_EQ(b->NextControl().Code(), "b4");
    EXPECT_EQ(View().Super("srv1", "r2", "g1")->UsageRate.load(), 2);
    EXPECT_EQ(a->control.Size(), 0u);
}

TEST_F(GWClientTunnel, LocalConnectionsThatGetNoPipeAreClosed) {
    Hire(nullptr, [](GWClientView v) { v.SetLocalPendingTimeout(std::chrono::milliseconds(300)); });
    // No super connection: at once.
    auto alone = App();
    EXPECT_NE(EndingOf(*alone), Ending::Open);

    auto super = DialSuper();
    // The b4 finds no taker.
    auto unanswered = App();
    const std::string unansweredBind = super->NextControl().Get("a2");
    EXPECT_EQ(EndingOf(*unanswered), Ending::Reset);
    EXPECT_TRUE(Eventually([&] { return !View().Locals().Has(unansweredBind); }));

    // The data connection came, the b7 never does.
    auto unconfirmed = App();
    const std::string bindId = super->NextControl().Get("a2");
    auto data = DialData(bindId);
    auto b5 = SplitB5(super->NextControl().Get("a6"));
    EXPECT_EQ(EndingOf(*unconfirmed), Ending::Reset);
    EXPECT_TRUE(data->WaitEnded());
    EXPECT_TRUE(Eventually([&] { return View().Sessions().Len() == 0 && View().Slots().Taken(View().Sessions()) == 0; }));
    // A late b7 starts nothing.
    super->SendControl(ctl::B7(b5.SessionId, bindId));
    EXPECT_FALSE(super->Ended());
}

}  // namespace
}  // namespace tq::core::test
