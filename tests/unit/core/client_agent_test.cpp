// The client agent between applications on loopback and a gateway
// stand-in: its listeners, the settings of each dial, the wait for b1 and
// b3, the 128-byte messages, and every way a tunnel ends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "core/client.h"
#include "net/ws/frame.h"
#include "server_agent_gateway_stub.h"
#include "util/log.h"

namespace tq::core::test {
namespace {

class ClientAgent : public ::testing::Test {
protected:
    ClientAgent() {
        if (std::getenv("TQ_TEST_LOG")) util::Init("client", "00", true);
        auto c = std::make_shared<conf::Config>();
        c->ClientType = "client";
        c->Id = "c1";
        c->TargetServerId = "s1";
        c->GroupID = "g1";
        c->Version = conf::REV;
        c->GatewayHost = util::Url::Parse(gw.Url());
        c->LocalPort = FreePort();
        c->SetValidSettings(true);
        cli = std::make_shared<Client>(c, [](net::ResponseWriter& w, const net::Request&, const schema::Report&,
                                             const std::string& version, const std::string& id) {
            w.write("health " + version + " " + id);
        });
    }
    ~ClientAgent() override {
        cli->Fire();
        gw.Stop();
    }

    // An application connection to a local port, once the agent listens.
    net::ConnPtr App(const std::string& port) {
        net::ConnPtr c;
        EXPECT_TRUE(Eventually([&] {
            try {
                c = net::dial("127.0.0.1", port);
                return true;
            } catch (const net::NetError&) {
                return false;
            }
        }));
        return c;
    }
    // An application connection whose tunnel the gateway has confirmed.
    std::pair<net::ConnPtr, DialledPtr> Tunnel(const std::string& bind, const std::string& sid) {
        auto app = App(cli->_conf->LocalPort);
        auto d = gw.Next("client");
        d->peer->SendControl(ctl::B1(bind));
        d->peer->control.Take();  // b2
        d->peer->SendControl(ctl::B3(sid, bind));
        return {app, d};
    }

    GatewayStub gw;
    std::shared_ptr<Client> cli;
};

TEST_F(ClientAgent, ListensOnEveryPortAndTellsTheGatewayWhichOneWasUsed) {
    const std::string p1 = FreePort(), p2 = FreePort();
    cli->_conf->ResourcePorts = " " + p1 + " ," + p2;
    cli->Hire();
    for (const auto& port : {p1, p2, cli->_conf->LocalPort}) {
        SCOPED_TRACE(port);
        auto app = App(port);
        auto d = gw.Next("client");
        ASSERT_TRUE(d);
        EXPECT_EQ(d->options.ResourceAddress, "127.0.0.1:" + port);
        EXPECT_EQ(d->options.ResourceNetwork, "tcp");
        EXPECT_EQ(d->options.OperationType, OP_TCP);
        EXPECT_EQ(d->options.ClientType, "client");
        EXPECT_TRUE(d->options.Ip.has_value());
        EXPECT_FALSE(d->header.has("X-Cf-App-Instance"));
    }
    EXPECT_TRUE(cli->_conf->ResourceAddress.empty()) << "each dial has its own copy of the settings";

    cli->Fire();
    EXPECT_TRUE(Eventually([&] {
        try {
            net::dial("127.0.0.1", p1);
            return false;
        } catch (const net::NetError&) {
            return true;
        }
    }));
}

TEST_F(ClientAgent, BytesWaitForB3AndLeaveIn128ByteMessages) {
    cli->Hire();
    auto app = App(cli->_conf->LocalPort);
    auto d = gw.Next("client");
    ASSERT_TRUE(d);
    std::string sent(1000, '\0');
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);
    app->write(sent.data(), sent.size());

    // Keepalives, unknown codes and garbage are ignored; the tunnel stays.
    d->peer->SendControl("");
    d->peer->SendControl(R"({"a1":"zz","a2":"x"})");
    d->peer->SendControl("{");
    d->peer->SendControl(ctl::B1("BIND000001"));
    EXPECT_EQ(d->peer->control.Take(), R"({"a1":"b2","a2":"BIND000001"})");
    EXPECT_EQ(d->peer->data.Size(), 0u) << "nothing goes out before b3";

    d->peer->SendControl(ctl::B3("SESS000001", "BIND000001"));
    std::string got;
    int messages = 0;
    while (got.size() < sent.size()) {
        auto m = d->peer->data.Take();
        ASSERT_TRUE(m);
        EXPECT_LE(m->size(), 128u);
        got += *m;
        ++messages;
    }
    EXPECT_EQ(got, sent);

    d->peer->Send("reply");
    EXPECT_EQ(ReadUpTo(*app, 5), "reply");
    EXPECT_EQ(cli->_conf->Report->LastUsage.load(), 128 * messages + 5) << "a local read counts 128";
}

TEST_F(ClientAgent, ApplicationConnectionEndsWithItsTunnel) {
    const struct {
        const char* name;
        bool refuse;
        int confirmations;  // 0: none, 1: b1, 2: b1 and b3
        bool closeFrame;
    } cases[] = {
        {"gateway refuses the dial", true, 0, false},
        {"gateway drops the tunnel before b1", false, 0, false},
        {"gateway drops the tunnel between b1 and b3", false, 1, false},
        {"gateway drops an established tunnel", false, 2, false},
        {"gateway sends a close frame", false, 2, true},
    };
    cli->Hire();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gw.refuse = c.refuse;
        auto app = App(cli->_conf->LocalPort);
        if (!c.refuse) {
            auto d = gw.Next("client");
            ASSERT_TRUE(d);
            if (c.confirmations >= 1) d->peer->SendControl(ctl::B1("BIND000001"));
            if (c.confirmations >= 2) d->peer->SendControl(ctl::B3("SESS000001", "BIND000001"));
            if (c.closeFrame)
                d->peer->conn->WriteControl(net::ws::CloseMessage, std::string("\x03\xe8", 2), net::Deadline{});
            else
                d->peer->conn->Close();
        }
        EXPECT_TRUE(EndsSoon(*app));
    }
}

TEST_F(ClientAgent, PipeReturnsWhenTheTunnelEndsBeforeItWasConfirmed) {
    auto l = net::Listener::listen("127.0.0.1", "0");
    auto app = net::dial("127.0.0.1", l->port());
    auto local = std::make_shared<TcpStream>(l->accept());
    for (int confirmations : {0, 1}) {
        SCOPED_TRACE(confirmations);
        auto tunnel = cli->xaddClientInst(*cli->_conf, OP_TCP);
        auto d = gw.Next("client");
        ASSERT_TRUE(d);
        auto piping = std::async(std::launch::async, [&] { cli->xpipeTwoWay(tunnel, local, OP_TCP); });
        if (confirmations) d->peer->SendControl(ctl::B1("BIND000001"));
        d->peer->conn->Close();
        if (piping.wait_for(kWait) != std::future_status::ready) {
            ADD_FAILURE() << "the pipe still waits";
            tunnel.queues.Close();  // let it return so the test can end
        }
    }
}

TEST_F(ClientAgent, ApplicationClosingFirstClosesTheTunnel) {
    cli->Hire();
    auto [app, d] = Tunnel("BIND000001", "SESS000001");
    app->close();
    EXPECT_TRUE(d->peer->WaitEnded());
}

TEST_F(ClientAgent, HireWithRefusedSettingsOpensNoPortAndReturns) {
    cli->_conf->SetValidSettings(false);
    cli->Hire();
    EXPECT_THROW(net::dial("127.0.0.1", cli->_conf->LocalPort), net::NetError);
}

TEST_F(ClientAgent, HealthAccessWithTheAgentsOAuthClient) {
    const std::string realm = "Basic realm=\"TQ Client Health APIs\"";
    const struct {
        const char* name;
        bool on;
        std::string authorization;
        int status;
        std::string body;
    } cases[] = {
        {"off", false, "", 200, std::string("health ") + conf::REV + " c1"},
        {"no credentials", true, "", 401, R"({"err":"internal error","reason":"not a basic aithentication request."})"},
        {"wrong user", true, net::basicAuthValue("other", "csecret"), 401,
         R"({"err":"internal error","reason":"authentication failed."})"},
        {"client credentials", true, net::basicAuthValue("cid", "csecret"), 200,
         std::string("health ") + conf::REV + " c1"},
    };
    cli->_conf->ClientId = "cid";
    cli->_conf->ClientSecret = "csecret";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cli->_conf->HealthAuth = c.on;
        net::Request r;
        if (!c.authorization.empty()) r.header.set("Authorization", c.authorization);
        net::ResponseWriter w(nullptr, nullptr);
        cli->HealthHandler(w, r);
        EXPECT_EQ(w.status(), c.status);
        EXPECT_EQ(w.header().get("WWW-Authenticate"), c.status == 401 ? realm : "");
        EXPECT_EQ(w.body(), c.body);
    }
}

}  // namespace
}  // namespace tq::core::test
