// Admission at the gateway with built-in client and its start: the session
// limit held by slots, connections nothing will use, the group check of its
// own settings and the ports it binds; Fire leaves nothing behind.
#include <gtest/gtest.h>

#include "gw_client_fixture.h"
#include "net/ws/error.h"
#include "util/tasks.h"
#include "util/timers.h"

namespace tq::core::test {
namespace {

using GWClientAdmission = GWClientFixture;

int RefusalStatus(const std::function<void()>& dial) {
    try {
        dial();
    } catch (const net::ws::HandshakeError& e) {
        EXPECT_EQ(e.body(), GATEWAY_REFUSAL_BODY);
        return e.status();
    }
    return 101;
}

TEST_F(GWClientAdmission, SessionLimitHoldsBySlots) {
    Hire();
    auto super = DialSuper();
    auto app = App();
    const std::string bindId = super->NextControl().Get("a2");
    // Every slot taken: a data connection is refused and its local
    // connection cut at once; so is any other kind.
    std::vector<SessionSlots::Reservation> taken;
    for (auto r = View().Slots().Take(View().Sessions()); r.Held(); r = View().Slots().Take(View().Sessions())) taken.push_back(std::move(r));
    EXPECT_EQ(taken.size(), MAX_SESSIONS);
    EXPECT_EQ(RefusalStatus([&] { DialData(bindId); }), 401);
    EXPECT_EQ(EndingOf(*app), Ending::Reset);
    EXPECT_EQ(RefusalStatus([&] { Dial(SuperSettings("r2")); }), 401);
    EXPECT_EQ(View().Sessions().Len(), 0u);

    // One slot free: a data connection takes it; a refused admission gives it back.
    taken.pop_back();
    auto bad = SuperSettings();
    bad.ClientType = "server";
    bad.BindId = "";
    auto unused = Dial(bad);  // upgraded, then refused: no bind id
    EXPECT_TRUE(Eventually([&] { return View().Slots().Taken(View().Sessions()) == MAX_SESSIONS - 1; }));
    auto app2 = App();
    const std::string bind2 = super->NextControl().Get("a2");
    auto data = DialData(bind2);
    EXPECT_EQ(super->NextControl().Code(), "b5");
    EXPECT_EQ(View().Slots().Taken(View().Sessions()), MAX_SESSIONS);
    EXPECT_EQ(View().Sessions().Len(), 1u);
}

TEST_F(GWClientAdmission, ConnectionsNothingWillUseAreClosedAfterTheLinger) {
    Hire(nullptr, [](GWClientView v) { v.SetUnusedConnLinger(std::chrono::milliseconds(200)); });
    auto super = DialSuper();
    // A data connection for no pending local connection gets b6 and no session.
    auto stray = DialData("nobody0000");
    auto b6 = super->NextControl();
    EXPECT_EQ(b6.m, (std::map<std::string, std::string>{{"a1", "b6"}, {"a2", "nobody0000"}, {"a5", "gw1:0"}}));
    // A client agent is upgraded and told nothing.
    auto client = SuperSettings();
    client.ClientType = "client";
    auto cli = Dial(client);
    EXPECT_TRUE(stray->WaitEnded());
    EXPECT_TRUE(cli->WaitEnded());
    EXPECT_EQ(cli->control.Size(), 0u);
    EXPECT_EQ(View().Sessions().Len(), 0u);
    EXPECT_EQ(View().Slots().Taken(View().Sessions()), 0u);
    // A second super connection of one instance is refused.
    EXPECT_EQ(RefusalStatus([&] { Dial(SuperSettings()); }), 401);
    EXPECT_FALSE(super->Ended());
}

TEST_F(GWClientAdmission, OwnGroupCheckRefusedOpensNoPort) {
    for (auto c : {Settings("srv1"), Settings("stranger")}) {
        SCOPED_TRACE(c->Id);
        Hire(c);
        EXPECT_FALSE(View().Listening());
        EXPECT_TRUE(View().LocalPorts().empty());
        gw->Fire(FireDeadline{});
    }
}

TEST_F(GWClientAdmission, ListensOnEveryPortTrimmed) {
    const std::string p1 = FreePort(), p2 = FreePort();
    auto c = Settings();
    c->ResourcePorts = " " + p1 + " ," + p2;
    Hire(c);
    EXPECT_EQ(View().LocalPorts(), (std::vector<std::string>{p1, p2, View().LocalPorts()[2]}));
    auto super = DialSuper();
    // Each connection's b5 names the port it was accepted on.
    auto t1 = Open(*super, 0);
    auto t2 = Open(*super, 1);
    EXPECT_EQ(t1.resourceAddress, "127.0.0.1:" + p1);
    EXPECT_EQ(t2.resourceAddress, "127.0.0.1:" + p2);
}

TEST_F(GWClientAdmission, TakenPortEndsTheStartWithStatusOne) {
    // The child runs the test afresh, with a service of its own for the group check.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto taken = net::Listener::listen("", "0");
    auto c = Settings();
    c->ResourcePorts = taken->port();
    EXPECT_EXIT(
        {
            try {
                Hire(c);
            } catch (const StartFailure&) {
                std::_Exit(1);  // as a process of this one role ends
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), "");
}

TEST_F(GWClientAdmission, FireLeavesNothingBehind) {
    Hire();
    auto super = DialSuper();
    auto t = Open(*super);
    auto waiting = App();
    super->NextControl();
    gw->Fire(FireDeadline{});
    EXPECT_EQ(View().Tasks(), 0u);
    EXPECT_EQ(View().Sessions().Len() + View().Supers().Len() + View().Locals().Len(), 0u);
    EXPECT_NE(EndingOf(*t.app), Ending::Open);
    EXPECT_NE(EndingOf(*waiting), Ending::Open);
    EXPECT_TRUE(super->WaitEnded());
}

}  // namespace
}  // namespace tq::core::test
