// The server agent's tunnels: data connections asked for by b4, sessions
// set up by b5, the pipe to the resource, and the waits that must end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "server_agent_fixture.h"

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
    auto entry = srv->_poolLocker.Get("BIND000001");
    EXPECT_EQ(entry->id, "c1");
    EXPECT_EQ(entry->gwKey, kGwKey);
}

TEST_F(ServerAgentSession, DataDialForAnUnlistedKeyLogsTheListAndFails) {
    setenv("HOME", ::testing::TempDir().c_str(), 1);
    util::Init("server", "00", true);
    srv->_gateway_list.Set("gw9:1", Instance(gw.Url()));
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
        srv->_conf->VLAN = c.vlan;
        srv->_conf->ResourcePorts = c.vlan ? FreePort() : resource.Port();  // vlan: the settings' resource is closed
        const auto usageBefore = srv->_conf->Report->LastUsage.load();
        const std::string b5 = ctl::B5({sid, "c1", bind, "gw1", resource.Address()});
        DialledPtr data;
        if (c.b5First) {
            super->peer->SendControl(b5);
            data = AskForData(*super, bind);
        } else {
            data = AskForData(*super, bind);
            super->peer->SendControl(b5);
        }
        auto b7 = super->peer->NextControl();
        EXPECT_EQ(b7.m, (std::map<std::string, std::string>{{"a1", "b7"}, {"a3", sid}, {"a2", bind}}));
        EXPECT_FALSE(srv->_poolLocker.Has(bind));
        EXPECT_TRUE(srv->_session.Has(sid));

        data->peer->Send("hello");
        EXPECT_EQ(data->peer->data.Take(), "hello");
        EXPECT_EQ(srv->_conf->Report->LastUsage.load() - usageBefore, 5 + 256) << "a resource read counts 256";

        data->peer->conn->Close();  // the gateway ends the session
        EXPECT_TRUE(Eventually([&] { return !srv->_session.Has(sid); }));
    }
}

TEST_F(ServerAgentSession, ResourceClosingFirstEndsTheDataConnection) {
    EchoResource closing(true);
    srv->_conf->ResourcePorts = closing.Port();
    auto super = Connect();
    auto data = AskForData(*super, "BIND000001");
    super->peer->SendControl(ctl::B5({"SESS000001", "c1", "BIND000001", "gw1", ""}));
    EXPECT_EQ(super->peer->NextControl().Code(), "b7");
    EXPECT_TRUE(data->peer->WaitEnded());
    EXPECT_TRUE(Eventually([&] { return srv->_session.Len() == 0; }));
}

TEST_F(ServerAgentSession, B5WithoutAResourceOrWithShortFieldsGetsNoB7) {
    auto super = Connect();
    auto data = AskForData(*super, "BIND000001");
    super->peer->SendControl(R"({"a1":"b5","a6":"SESS000001|c1|BIND000001"})");
    // The resource refuses: the data connection is closed and leaves the pool.
    srv->_conf->ResourcePorts = FreePort();
    super->peer->SendControl(ctl::B5({"SESS000002", "c1", "BIND000001", "gw1", ""}));
    EXPECT_TRUE(data->peer->WaitEnded());
    EXPECT_TRUE(Eventually([&] { return !srv->_poolLocker.Has("BIND000001"); }));
    EXPECT_EQ(srv->_session.Len(), 0u);

    // The next tunnel's b7 is the first control message the gateway gets.
    srv->_conf->ResourcePorts = resource.Port();
    AskForData(*super, "BIND000002");
    super->peer->SendControl(ctl::B5({"SESS000003", "c1", "BIND000002", "gw1", ""}));
    EXPECT_EQ(super->peer->NextControl().Get("a3"), "SESS000003");
}

TEST_F(ServerAgentSession, PoolWaitEndsEmptyWhenNotWantedOrPastItsBound) {
    srv->poolWaitBound = std::chrono::milliseconds(300);
    const struct {
        const char* name;
        bool wanted;
    } cases[] = {{"the super connection that asked has gone", false}, {"the bound has passed", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [dataQ, keyQ] = srv->xfetchPendingCSocketInPool("c1", "NOSUCHBIND", [w = c.wanted] { return w; });
        EXPECT_FALSE(keyQ->recvFor(kWait));
        EXPECT_TRUE(keyQ->closed());
        EXPECT_FALSE(dataQ->recvFor(kWait));
    }
    // An entry of another client under that bind id is not taken.
    srv->_poolLocker.Set("BIND", ServerPoolEntry{"c2", nullptr, "BIND", kGwKey, std::chrono::system_clock::now()});
    auto [dataQ, keyQ] = srv->xfetchPendingCSocketInPool("c1", "BIND");
    EXPECT_FALSE(keyQ->recvFor(kWait));
    EXPECT_TRUE(srv->_poolLocker.Has("BIND"));
}

TEST_F(ServerAgentSession, DataConnectionNoB5ClaimsIsClosedAfterTheBound) {
    srv->poolWaitBound = std::chrono::milliseconds(300);
    auto super = Connect();
    auto data = AskForData(*super, "BIND000001");
    super->peer->SendControl(ctl::B6("BIND000001", kGwKey));
    EXPECT_TRUE(data->peer->WaitEnded());
    EXPECT_FALSE(srv->_poolLocker.Has("BIND000001"));
}

}  // namespace
}  // namespace tq::core::test
