// The server agent's tunnels: data connections asked for by b4, sessions
// set up by b5, the pipe to the resource, and the waits that must end.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <stdexcept>

#include "core/tunnel/ws_endpoints.h"

#include "fire_log.h"
#include "server_agent_fixture.h"
#include "support/unanswered_port.h"

namespace tq::core::test {
namespace {

using ServerAgentSession = ServerAgentFixture;

TEST_F(ServerAgentSession, B4DialsADataConnectionOnBehalfOfTheClient) {
    auto super = Connect();
    auto data = AskForData(*super, "BIND000001");
    EXPECT_EQ(data->options.ClientType, "server");
    EXPECT_EQ(data->options.BindId, "BIND000001");
    EXPECT_EQ(data->options.OperationType, OP_TCP);
    EXPECT_EQ(data->header.get("X-Cf-App-Instance"), kGwKey);
    EXPECT_FALSE(data->header.has("X_sub_id"));
    auto entry = probe().Pooled("BIND000001");
    EXPECT_EQ(entry->id, "c1");
    EXPECT_EQ(entry->gwKey, kGwKey);
}

TEST_F(ServerAgentSession, DataDialForAnUnlistedKeyLogsTheListAndFails) {
    setenv("HOME", ::testing::TempDir().c_str(), 1);
    util::Init("server", "00", true);
    probe().List("gw9:1", Instance(gw.Url()));
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(srv->addServerInst(ControlMessage{{{"a1", "b4"}, {"a2", "bind1"}, {"a5", kGwKey}}}, "b0"),
                 std::runtime_error);
    const std::string out = ::testing::internal::GetCapturedStdout();
    util::Init("server", "00", false);
    EXPECT_NE(out.find("map[a1:b4 a2:bind1 a5:gw1:0] map[gw9:1:{gw1  0 0 true  " + gw.Url() + "}] \"gwKey\" gw1:0"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[[gw9:1]]"), std::string::npos) << out;
    EXPECT_EQ(gw.Count("server"), 0);
}

TEST_F(ServerAgentSession, B5PipesBothWaysAndAnswersB7) {
    struct Case {
        const char* name;
        bool vlan;
        bool b5First;  // the b5 overtakes the data connection
    } cases[] = {{"resource from the settings", false, false},
                 {"vlan: resource named by the client side", true, false},
                 {"b5 before the data connection is filed", false, true}};
    auto super = Connect();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bind = "BIND00000" + std::to_string(n), sid = "SESS00000" + std::to_string(n++);
        srv->Config()->VLAN = c.vlan;
        srv->Config()->ResourcePorts = c.vlan ? FreePort() : resource.Port();  // vlan: the settings' resource is closed
        const auto usageBefore = srv->Config()->Report->LastUsage.load();
        const std::string b5 = ctl::B5({sid, "c1", bind, "gw1", resource.Address()});
        DialledPtr data;
        if (c.b5First) {
            super->peer->SendControl(b5);
            super->peer->SendControl(ctl::B4(bind, "c1", kGwKey));
            data = gw.Next("server");  // the waiting b5 takes it from the pool at once
            ASSERT_TRUE(data);
        } else {
            data = AskForData(*super, bind);
            super->peer->SendControl(b5);
        }
        auto b7 = super->peer->NextControl();
        EXPECT_EQ(b7.m, (std::map<std::string, std::string>{{"a1", "b7"}, {"a3", sid}, {"a2", bind}}));
        EXPECT_FALSE(probe().Pooled(bind).has_value());
        EXPECT_TRUE(probe().HasSession(sid));

        data->peer->Send("hello");
        EXPECT_EQ(data->peer->data.Take(), "hello");
        EXPECT_EQ(srv->Config()->Report->LastUsage.load() - usageBefore, 5 + 256) << "a resource read counts 256";

        data->peer->conn->Close();  // the gateway ends the session
        EXPECT_TRUE(Eventually([&] { return !probe().HasSession(sid); }));
    }
}

// A resource that ends its stream ends the tunnel with a close frame, so the
// far side can tell a complete transfer.
TEST_F(ServerAgentSession, ResourceClosingFirstEndsTheDataConnectionNormally) {
    EchoResource closing(true);
    srv->Config()->ResourcePorts = closing.Port();
    auto super = Connect();
    auto data = AskForData(*super, "BIND000001");
    std::atomic<int> closeCode{0};
    data->peer->conn->SetCloseHandler([&](int code, const std::string&) { closeCode = code; });
    super->peer->SendControl(ctl::B5({"SESS000001", "c1", "BIND000001", "gw1", ""}));
    EXPECT_EQ(super->peer->NextControl().Code(), "b7");
    EXPECT_TRUE(data->peer->WaitEnded());
    EXPECT_EQ(closeCode.load(), net::ws::CloseNormalClosure);
    EXPECT_TRUE(Eventually([&] { return probe().Sessions() == 0; }));
}

// How the tunnel ended decides how the resource's connection ends: normally
// after a close frame, with a reset when the tunnel broke off.
TEST_F(ServerAgentSession, TunnelEndReachesTheResourceAsItHappened) {
    struct Case {
        const char* name;
        bool closeFrame;
        const char* resourceSees;
    } cases[] = {{"close frame", true, "eof"}, {"cut without a close frame", false, "reset"}};
    auto super = Connect();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bind = "BIND00000" + std::to_string(n), sid = "SESS00000" + std::to_string(n++);
        auto data = AskForData(*super, bind);
        super->peer->SendControl(ctl::B5({sid, "c1", bind, "gw1", ""}));
        ASSERT_EQ(super->peer->NextControl().Code(), "b7");
        data->peer->Send("ping");
        ASSERT_EQ(data->peer->data.Take(), "ping");
        if (c.closeFrame)
            data->peer->conn->WriteControl(net::ws::CloseMessage, std::string("\x03\xe8", 2), net::Deadline{});
        else
            data->peer->conn->Close();
        EXPECT_EQ(resource.ends.Take(), c.resourceSees);
        EXPECT_TRUE(Eventually([&] { return !probe().HasSession(sid); }));
    }
}

// The data connection takes a message of TUNNEL_MESSAGE_LIMIT bytes; one
// byte more ends it with 1009 and the session with it.
TEST_F(ServerAgentSession, DataMessagePastTheTunnelLimitEndsTheConnectionWith1009) {
    auto super = Connect();
    auto data = AskForData(*super, "BIND000001");
    super->peer->SendControl(ctl::B5({"SESS000001", "c1", "BIND000001", "gw1", ""}));
    ASSERT_EQ(super->peer->NextControl().Code(), "b7");
    const std::string most(TUNNEL_MESSAGE_LIMIT, 'm');
    data->peer->Send(most);
    size_t echoed = 0;
    while (echoed < most.size())
        if (auto m = data->peer->data.Take()) echoed += m->size();
        else break;
    EXPECT_EQ(echoed, most.size());
    try {
        data->peer->Send(most + "x");
    } catch (const net::NetError&) {
        // the agent may have closed before the whole message was written
    }
    ASSERT_TRUE(data->peer->WaitEnded());
    EXPECT_EQ(data->peer->CloseCode(), std::optional<int>(net::ws::CloseMessageTooBig));
    EXPECT_TRUE(Eventually([&] { return probe().Sessions() == 0; }));
}

TEST_F(ServerAgentSession, B5WithoutAResourceOrWithShortFieldsGetsNoB7) {
    auto super = Connect();
    auto data = AskForData(*super, "BIND000001");
    super->peer->SendControl(R"({"a1":"b5","a6":"SESS000001|c1|BIND000001"})");
    // The resource refuses: the data connection is closed and leaves the pool.
    srv->Config()->ResourcePorts = FreePort();
    super->peer->SendControl(ctl::B5({"SESS000002", "c1", "BIND000001", "gw1", ""}));
    EXPECT_TRUE(data->peer->WaitEnded());
    EXPECT_TRUE(Eventually([&] { return !probe().Pooled("BIND000001").has_value(); }));
    EXPECT_EQ(probe().Sessions(), 0u);

    // The next tunnel's b7 is the first control message the gateway gets.
    srv->Config()->ResourcePorts = resource.Port();
    AskForData(*super, "BIND000002");
    super->peer->SendControl(ctl::B5({"SESS000003", "c1", "BIND000002", "gw1", ""}));
    EXPECT_EQ(super->peer->NextControl().Get("a3"), "SESS000003");
}

// A resource that never answers the connect: the dial ends at its time-out,
// or at once when the role is fired, and no task outlives the Fire.
TEST_F(ServerAgentSession, AnUnansweredResourceDialEndsAtItsBoundOrAtFire) {
    ::tq::test::UnansweredPort silent;
    srv->Config()->ResourcePorts = silent.Port();
    auto super = Connect();
    {
        SCOPED_TRACE("time-out");
        ::setenv("TQ_RESOURCE_DIAL_TIMEOUT", "0.2", 1);
        auto data = AskForData(*super, "BIND000001");
        super->peer->SendControl(ctl::B5({"SESS000001", "c1", "BIND000001", "gw1", ""}));
        EXPECT_TRUE(data->peer->WaitEnded());
        EXPECT_TRUE(Eventually([&] { return !probe().Pooled("BIND000001").has_value(); }));
        ::unsetenv("TQ_RESOURCE_DIAL_TIMEOUT");
    }
    SCOPED_TRACE("Fire");
    auto data = AskForData(*super, "BIND000002");
    super->peer->SendControl(ctl::B5({"SESS000002", "c1", "BIND000002", "gw1", ""}));
    ASSERT_TRUE(Eventually([&] { return silent.DialInProgress(); }));
    const std::string out = LogOfFire("server", [&] { srv->Fire(FireDeadline{}); });
    EXPECT_EQ(out.find("did not end"), std::string::npos) << out;
    EXPECT_NE(out.find("dial tcp 127.0.0.1:" + silent.Port() + ": operation was canceled"), std::string::npos) << out;
    EXPECT_TRUE(data->peer->WaitEnded());
}

TEST_F(ServerAgentSession, PoolWaitWakesAtTheFilingAndGivesUpAtItsBound) {
    using std::chrono::milliseconds;
    const auto now = std::chrono::system_clock::now();
    probe().SetPoolWaitBound(std::chrono::seconds(60));
    auto waiting = std::async(std::launch::async, [&] {
        return srv->xfetchPendingCSocketInPool("c1", "BIND", [] { return true; });
    });
    // An entry of another client under that bind id is not taken.
    probe().File(ServerPoolEntry{"c2", nullptr, "BIND", kGwKey, now});
    EXPECT_EQ(waiting.wait_for(milliseconds(300)), std::future_status::timeout);
    probe().File(ServerPoolEntry{"c1", nullptr, "BIND", kGwKey, now});
    ASSERT_EQ(waiting.wait_for(kWait), std::future_status::ready) << "woken by the filing, long before the bound";
    EXPECT_EQ(waiting.get()->id, "c1");
    EXPECT_TRUE(probe().Pooled("BIND").has_value()) << "the session set-up takes it out";

    probe().SetPoolWaitBound(milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(srv->xfetchPendingCSocketInPool("c1", "NOSUCHBIND", [] { return true; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(300)) << "not given up before the bound";
    EXPECT_FALSE(srv->xfetchPendingCSocketInPool("c1", "NOSUCHBIND", [] { return false; }));
}

// A b5 whose data connection never comes holds up neither the next message
// on the super connection that carried it nor its end, and stops waiting as
// soon as that connection ends, not at the bound. The attempt counts as
// running until then, though the task that dialled has ended with its b4.
TEST_F(ServerAgentSession, PoolWaitEndsWithTheSuperConnectionThatAsked) {
    probe().SetPoolWaitBound(std::chrono::seconds(60));
    auto super = Connect();
    auto first = AskForData(*super, "BIND000001");  // handled by the task that dialled
    super->peer->SendControl(ctl::B5({"SESS000001", "c1", "NOSUCHBIND", "gw1", ""}));
    ASSERT_TRUE(Eventually([&] { return probe().Running() == 2; })) << "the super reader and the waiting b5";
    auto next = AskForData(*super, "BIND000002");
    ASSERT_TRUE(Eventually([&] { return probe().Running() == 2; })) << "the b4 handled, the b5 still waiting";
    EXPECT_TRUE(srv->Redial().Running(kGwKey));
    super->peer->conn->Close();
    EXPECT_TRUE(Eventually([&] { return probe().Running() == 0; }));
    EXPECT_TRUE(AttemptEnded());
}

TEST_F(ServerAgentSession, DataConnectionNoB5ClaimsIsClosedAfterTheBound) {
    probe().SetPoolWaitBound(std::chrono::milliseconds(300));
    auto super = Connect();
    auto data = AskForData(*super, "BIND000001");
    super->peer->SendControl(ctl::B6("BIND000001", kGwKey));
    EXPECT_TRUE(data->peer->WaitEnded());
    EXPECT_FALSE(probe().Pooled("BIND000001").has_value());
}

}  // namespace
}  // namespace tq::core::test
