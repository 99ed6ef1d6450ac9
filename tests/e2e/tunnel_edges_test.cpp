// A whole tunnel of real processes at its edges: the resource refusing,
// closing first or never answering, VLAN addressing, a data connection for
// an unknown bind id, and a server agent that is gone.
#include "e2e/gateway_probes.h"
#include "e2e/tunnel_fixture.h"
#include "support/unanswered_port.h"
#include "support/within.h"

namespace tq::test {
namespace {

using core::test::DialAgent;
using core::test::EndsSoon;
using core::test::ReadUpTo;

// Accepts connections, writes a farewell on each and closes it.
class ClosingResource {
public:
    ClosingResource() : listener_(net::Listener::listen("127.0.0.1", "0")) {
        thread_ = std::thread([this] {
            try {
                for (;;) {
                    auto c = listener_->accept();
                    c->write("bye", 3);
                    c->close();
                }
            } catch (...) {
            }
        });
    }
    ~ClosingResource() {
        listener_->close();
        thread_.join();
    }
    std::string Port() const { return listener_->port(); }

private:
    std::shared_ptr<net::Listener> listener_;
    std::thread thread_;
};

class TunnelEdges : public TunnelFixture {
protected:
    // The settings an agent of this test dials the gateway with.
    conf::Config Agent(const std::string& type, const std::string& ref) const {
        conf::Config c;
        c.GatewayHost = util::Url::Parse(GatewayUrl());
        c.ClientType = type;
        c.Id = type == "client" ? "a1" : "s1";
        c.TargetServerId = "s1";
        c.GroupID = "g2";
        c.ReferenceID = ref;
        c.SetOAuthToken(AgentToken(c.Id));
        c.OperationType = core::OP_TCP;
        c.Ip = std::vector<std::string>{"127.0.0.1"};
        return c;
    }
    // An application whose tunnel the client agent is to end at once: true
    // when it ends within the bound. On a loaded machine the agent's reset
    // can come before the dial has looked at its connection, which then
    // fails with it: ended too.
    bool RefusedApplicationEnds() const {
        net::ConnPtr app;
        try {
            app = App();
        } catch (const net::NetError& e) {
            return std::string(e.what()).find("connection reset by peer") != std::string::npos;
        }
        return EndsSoon(*app);
    }
};

TEST_F(TunnelEdges, ResourceClosingFirstDeliversItsBytesThenEndsTheApplication) {
    ClosingResource resource;
    StartServer(resource.Port());
    StartClient();
    auto app = App();
    EXPECT_EQ(ReadUpTo(*app, 3), "bye");
    EXPECT_TRUE(EndsSoon(*app));
}

TEST_F(TunnelEdges, ResourceThatRefusesEndsTheApplication) {
    Process& server = StartServer(FreePort());
    StartClient();
    auto app = App();
    EXPECT_TRUE(EndsSoon(*app));
    EXPECT_TRUE(server.WaitForOutput("failed to add resource for bindId: ", kStart)) << server.Stdout();
}

// Interrupted while it dials a resource that never answers, the server
// agent stops at once: no task outlives its stop, the exit status is 0.
TEST_F(TunnelEdges, ServerStoppedWhileItsResourceDialWaitsEndsCleanly) {
    UnansweredPort silent;
    Process& server = StartServer(silent.Port());
    StartClient();
    auto app = App();
    ASSERT_TRUE(Within(kStart, [&] { return silent.DialInProgress(); }, std::chrono::milliseconds(20)));
    server.Signal(SIGINT);
    EXPECT_EQ(server.Wait(std::chrono::seconds(20)).value_or(-1), 0) << server.Stdout();
    EXPECT_EQ(server.Stdout().find("did not end"), std::string::npos) << server.Stdout();
    EXPECT_NE(server.Stdout().find("dial tcp 127.0.0.1:" + silent.Port() + ": operation was canceled"), std::string::npos)
        << server.Stdout();
}

TEST_F(TunnelEdges, VlanServerDialsTheAddressTheClientSideNamed) {
    EchoResource resource;
    Process& server = StartServer("");
    auto client = Agent("client", "0");
    client.ResourceAddress = resource.Address();
    auto peer = DialAgent(GatewayUrl(), client);
    const std::string bind = peer->NextControl().Get("a2");
    peer->SendControl(core::ctl::B2(bind));
    EXPECT_EQ(peer->NextControl().Code(), "b3");
    peer->Send("through vlan");
    EXPECT_EQ(peer->data.Take(), "through vlan");
    EXPECT_NE(server.Stdout().find("successful added resource (" + resource.Address() + ")"), std::string::npos);
}

TEST_F(TunnelEdges, DataConnectionForAnUnknownBindIdGetsB6) {
    auto super = DialAgent(GatewayUrl(), Agent("admin", "7"));
    // The b6 goes on the super connection once the gateway has filed it
    // (the upgrade's answer comes first).
    ASSERT_TRUE(Within(std::chrono::seconds(10), [&] {
        return LocalPage(gatewayPort_, "/metrics").find("\ntq_super_connections 1\n") != std::string::npos;
    }));
    auto data = Agent("server", "7");
    data.BindId = "NOSUCHBIND";
    auto dataPeer = DialAgent(GatewayUrl(), data);
    EXPECT_EQ(super->NextControl().m,
              (std::map<std::string, std::string>{{"a1", "b6"}, {"a2", "NOSUCHBIND"}, {"a5", "zone-1:0"}}));
}

TEST_F(TunnelEdges, ServerAgentGoneRefusesNewApplicationsAndEndsOpenOnes) {
    EchoResource resource;
    Process& server = StartServer(resource.Port());
    StartClient();
    auto open = App();
    ASSERT_EQ(RoundTrip(*open, "before", 16), "before");
    server.Kill();
    EXPECT_TRUE(EndsSoon(*open));
    // Once the gateway has let go of its super connection (on its own task,
    // in no fixed order with the open tunnel's end), a new tunnel is refused
    // at admission, not left pending until its timer.
    ASSERT_TRUE(gateway_->WaitForOutput("support connection for Server Agent Id#s1 has been deleted.", kStart))
        << gateway_->Stdout();
    EXPECT_TRUE(RefusedApplicationEnds());
    EXPECT_TRUE(gateway_->WaitForOutput("superconn associated with server agent#s1 could not be found.", kStart))
        << gateway_->Stdout();
}

}  // namespace
}  // namespace tq::test
