// The client agent between applications on loopback and a gateway
// stand-in: its listeners, the settings of each dial, the wait for b1 and
// b3, the 128-byte messages, every way a tunnel ends and how the
// application learns of it, and Fire.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "core/client_agent/client_agent.h"
#include "net/ws/frame.h"
#include "server_agent_gateway_stub.h"
#include "util/log.h"

namespace tq::core::test {
namespace {

// Joins a gateway stub and a client agent that share one Config object. The constructor does not
// call Hire(), so a test first changes settings through conf, or gw.refuse, and then starts the
// agent itself.
class ClientAgent : public ::testing::Test {
protected:
    ClientAgent() {
        if (std::getenv("TQ_TEST_LOG")) LogToConsole();
        auto c = std::make_shared<conf::Config>();
        c->ClientType = "client";
        c->Id = "c1";
        c->TargetServerId = "s1";
        c->GroupID = "g1";
        c->Version = conf::REV;
        // gw is the first member declared, so it is fully built when this body runs and its
        // address can go into the settings.
        c->GatewayHost = util::Url::Parse(gw.Url());
        c->LocalPort = FreePort();
        c->SetValidSettings(true);
        conf = c;
        // The health callback writes the version and id it is handed, so
        // HealthAccessWithTheAgentsOAuthClient can tell from the body that the request got through
        // to it.
        cli = std::make_shared<Client>(c, [](net::ResponseWriter& w, const net::Request&, const schema::Report&,
                                             const std::string& version, const std::string& id) {
            w.write("health " + version + " " + id);
        });
    }
    // The agent is fired while the gateway still runs. This call also comes after tests that fired
    // the agent themselves or never hired it, so Fire must bear a second call and a call without a
    // start.
    ~ClientAgent() override {
        cli->Fire(FireDeadline{});
        gw.Stop();
    }

    // Log lines on standard output, for tests that read them; before any
    // task of the test starts.
    static void LogToConsole() { util::Init("client", "00", std::getenv("TQ_TEST_LOG") != nullptr); }

    // An application connection to a local port, once the agent listens.
    net::ConnPtr App(const std::string& port) {
        net::ConnPtr c;
        // A refused dial throws NetError and counts as "not yet", so it is tried again. EXPECT
        // does not leave the function: after a failed wait the caller gets c as it was declared.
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
        // The order matters: the application's connection is what makes the agent dial the
        // gateway, so gw.Next() has nothing to return before it.
        auto app = App(conf->LocalPort);
        auto d = gw.Next("client");
        d->peer->SendControl(ctl::B1(bind));
        // Taking b2 shows that b1 was handled, and leaves the mailbox empty for a test that reads
        // control messages later.
        d->peer->control.Take();  // b2
        d->peer->SendControl(ctl::B3(sid, bind));
        return {app, d};
    }

    // Declared before cli, so it is destroyed after it.
    GatewayStub gw;
    std::shared_ptr<conf::Config> conf;
    std::shared_ptr<Client> cli;
};

// How an application connection ended, as the application reads it.
enum class End { Clean, Reset, Open };
// Reads one byte to tell the three ends apart: a read of 0 is an orderly end, a byte or a timeout
// means still open, and another NetError must be a reset. Whatever the application is still owed
// has to be read first, or its first byte is taken for Open.
End EndOf(net::Conn& c) {
    char b;
    c.setReadDeadline(net::Clock::now() + kWait);
    try {
        return c.read(&b, 1) == 0 ? End::Clean : End::Open;
    } catch (const net::NetError& e) {
        // A timeout is a NetError too, so it is sorted out before the text of the error is
        // checked.
        if (e.timeout()) return End::Open;
        EXPECT_NE(std::string(e.what()).find("connection reset by peer"), std::string::npos) << e.what();
        return End::Reset;
    }
}
const char* Name(End e) { return e == End::Clean ? "clean" : e == End::Reset ? "reset" : "open"; }

// The close codes a gateway peer receives from now on.
std::shared_ptr<Mailbox> CloseCodes(Peer& p) {
    // The handler holds its own reference to the mailbox, so a late close code still finds it
    // after the test has let go. Call this before provoking the close, as codes that came earlier
    // are not recorded.
    auto codes = std::make_shared<Mailbox>();
    p.conn->SetCloseHandler([codes](int code, const std::string&) { codes->Put(std::to_string(code)); });
    return codes;
}

TEST_F(ClientAgent, ListensOnEveryPortAndTellsTheGatewayWhichOneWasUsed) {
    const std::string p1 = FreePort(), p2 = FreePort();
    // The blanks around the first port are deliberate: the agent has to trim them. LocalPort is
    // not in this list and must be listened on all the same.
    conf->ResourcePorts = " " + p1 + " ," + p2;
    cli->Hire();
    for (const auto& port : {p1, p2, conf->LocalPort}) {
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
    // Three dials have gone out by now, with three different addresses. Had the agent written them
    // into the shared settings, one connection could send the address of another.
    EXPECT_TRUE(conf->ResourceAddress.empty()) << "each dial has its own copy of the settings";

    cli->Fire(FireDeadline{});
    // Polls until a dial is refused; a dial that succeeds means the listener is still there.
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
    auto app = App(conf->LocalPort);
    auto d = gw.Next("client");
    ASSERT_TRUE(d);
    std::string sent(1000, '\0');
    // The values wrap at 256, so byte 0 is 0 and byte 128 is 896 mod 256 = 128. Neighbouring
    // pieces of 128 bytes therefore differ, and a lost or swapped piece shows in the comparison.
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);
    app->write(sent.data(), sent.size());

    // Keepalives, unknown codes and garbage are ignored; the tunnel stays.
    d->peer->SendControl("");
    d->peer->SendControl(R"({"a1":"zz","a2":"x"})");
    d->peer->SendControl("{");
    d->peer->SendControl(ctl::B1("BIND000001"));
    // The b2 answers the last of the four messages, so its arrival shows that the three before it
    // did not end the tunnel.
    EXPECT_EQ(d->peer->control.Take(), R"({"a1":"b2","a2":"BIND000001"})");
    EXPECT_EQ(d->peer->data.Size(), 0u) << "nothing goes out before b3";

    d->peer->SendControl(ctl::B3("SESS000001", "BIND000001"));
    std::string got;
    int messages = 0;
    // Counts bytes, not messages, because a local read may return less than 128. 1000 bytes need
    // at least 8 messages: 7 * 128 = 896, and 104 more.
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
    // Usage from the application is charged per read at the full 128, while the reply counts its
    // real 5 bytes. With 8 messages that is 8 * 128 + 5 = 1029.
    EXPECT_EQ(conf->Report->LastUsage.load(), 128 * messages + 5) << "a local read counts 128";
}

TEST_F(ClientAgent, ApplicationLearnsHowItsTunnelEnded) {
    const struct {
        const char* name;
        bool refuse;
        int confirmations;  // 0: none, 1: b1, 2: b1 and b3
        bool closeFrame;
        End end;
    } cases[] = {
        {"gateway refuses the dial", true, 0, false, End::Reset},
        {"gateway drops the tunnel before b1", false, 0, false, End::Reset},
        {"gateway drops the tunnel between b1 and b3", false, 1, false, End::Reset},
        {"gateway drops an established tunnel", false, 2, false, End::Reset},
        {"gateway sends a close frame", false, 2, true, End::Clean},
    };
    cli->Hire();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before App(), since the agent dials the gateway as soon as the application connects.
        gw.refuse = c.refuse;
        auto app = App(conf->LocalPort);
        std::shared_ptr<Mailbox> codes;
        // A refused dial yields no peer to take from the stub, so codes stays null; the one row
        // that reads it is not a refused one.
        if (!c.refuse) {
            auto d = gw.Next("client");
            ASSERT_TRUE(d);
            codes = CloseCodes(*d->peer);
            if (c.confirmations >= 1) d->peer->SendControl(ctl::B1("BIND000001"));
            if (c.confirmations >= 2) {
                d->peer->SendControl(ctl::B3("SESS000001", "BIND000001"));
                d->peer->Send("last words");
                // Shows that the tunnel carries data, and empties the application's side so that
                // EndOf() meets the end and not these bytes.
                EXPECT_EQ(ReadUpTo(*app, 10), "last words");
            }
            // The frame's payload is the close code in network byte order: 0x03e8 is 3 * 256 + 232
            // = 1000. The other branch closes the connection without a close frame, which the
            // application must see as a reset.
            if (c.closeFrame)
                d->peer->conn->WriteControl(net::ws::CloseMessage, std::string("\x03\xe8", 2), net::Deadline{});
            else
                d->peer->conn->Close();
        }
        const End end = EndOf(*app);
        EXPECT_EQ(end, c.end) << Name(end);
        if (c.closeFrame) EXPECT_EQ(codes->Take(), "1000") << "the close is answered";
        // Waits for the count to fall to zero, so the next case does not start with a tunnel of
        // this one.
        EXPECT_TRUE(Eventually([&] { return cli->OpenTunnels() == 0; }));
    }
}

TEST_F(ClientAgent, RefusedUpgradeLogsTheAnswer) {
    LogToConsole();
    cli->Hire();
    gw.refuse = true;
    ::testing::internal::CaptureStdout();
    auto app = App(conf->LocalPort);
    // The result is not needed; the call waits for the application's connection to end, by which
    // time the lines looked for below must have been written.
    EndOf(*app);
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("error while adding the client inst."), std::string::npos) << log;
    EXPECT_NE(log.find("the upgrade was refused with status 401 and body: refused"), std::string::npos) << log;
}

// Calls the dial and the pipe directly, without Hire(), so the test owns the listener and can see
// whether xpipeTwoWay returns.
TEST_F(ClientAgent, PipeReturnsWhenTheTunnelEndsBeforeItWasConfirmed) {
    auto l = net::Listener::listen("127.0.0.1", "0");
    for (int confirmations : {0, 1}) {
        SCOPED_TRACE(confirmations);
        auto app = net::dial("127.0.0.1", l->port());
        auto ends = std::make_shared<TunnelEnds>(std::make_shared<TcpStream>(l->accept()));
        auto tunnel = cli->xaddClientInst(*conf, OP_TCP);
        auto d = gw.Next("client");
        ASSERT_TRUE(d);
        // The future is declared after tunnel and ends, so it is destroyed first, and its
        // destructor waits for the pipe while the objects captured by reference still exist.
        auto piping = std::async(std::launch::async, [&] { cli->xpipeTwoWay(tunnel, ends, OP_TCP); });
        if (confirmations) d->peer->SendControl(ctl::B1("BIND000001"));
        d->peer->conn->Close();
        // A bounded wait turns a pipe that hangs into a failure. Without the Close() below, the
        // future's destructor would then block the whole run.
        if (piping.wait_for(kWait) != std::future_status::ready) {
            ADD_FAILURE() << "the pipe still waits";
            tunnel.queues.Close();  // let it return so the test can end
        }
        EXPECT_EQ(EndOf(*app), End::Reset);
    }
}

TEST_F(ClientAgent, ApplicationEndingItsStreamEndsTheTunnelWithACloseFrame) {
    cli->Hire();
    auto [app, d] = Tunnel("BIND000001", "SESS000001");
    // Installed before the application closes, so the code cannot slip past.
    auto codes = CloseCodes(*d->peer);
    app->write("done", 4);
    EXPECT_EQ(d->peer->data.Take(), "done");
    app->close();
    EXPECT_EQ(codes->Take(), "1000");
    EXPECT_TRUE(d->peer->WaitEnded());
    EXPECT_TRUE(Eventually([&] { return cli->OpenTunnels() == 0; }));
}

TEST_F(ClientAgent, FireCutsEveryOpenTunnelAndLeavesNoTask) {
    LogToConsole();
    cli->Hire();
    auto [established, d1] = Tunnel("BIND000001", "SESS000001");
    // This tunnel is dialled but never gets b1, so Fire meets one agent task still waiting for
    // confirmation beside one that relays.
    auto pending = App(conf->LocalPort);
    auto d2 = gw.Next("client");
    ASSERT_TRUE(d2);
    // Both tunnels must be counted before Fire, or the test could pass without having cut two.
    ASSERT_TRUE(Eventually([&] { return cli->OpenTunnels() == 2; }));

    ::testing::internal::CaptureStdout();
    cli->Fire(FireDeadline{});
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.find("did not end"), std::string::npos) << log;
    EXPECT_EQ(cli->OpenTunnels(), 0u);
    // Being fired is a cut and not a normal end, so both applications must read a reset.
    EXPECT_EQ(EndOf(*established), End::Reset);
    EXPECT_EQ(EndOf(*pending), End::Reset);
    EXPECT_TRUE(d1->peer->WaitEnded());
    EXPECT_TRUE(d2->peer->WaitEnded());
    EXPECT_THROW(net::dial("127.0.0.1", conf->LocalPort), net::NetError);
}

// A start that failed is told as one, whatever failed: the caller (the API's
// hire, the process's start) must not take it for a role that serves.
TEST_F(ClientAgent, HireWithRefusedSettingsOpensNoPortAndFails) {
    conf->SetValidSettings(false);
    try {
        cli->Hire();
        // Records the failure without leaving the test, so the port is still checked below.
        ADD_FAILURE() << "the start was taken for one that served";
    } catch (const StartFailure& f) {
        EXPECT_STREQ(f.what(), "agent config was unsuccessful.");
        EXPECT_EQ(f.Setting(), "");
    }
    EXPECT_THROW(net::dial("127.0.0.1", conf->LocalPort), net::NetError);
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
    // The credentials are set for the "off" row too, which shows that HealthAuth alone decides
    // whether they are asked for.
    conf->ClientId = "cid";
    conf->ClientSecret = "csecret";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        conf->HealthAuth = c.on;
        net::Request r;
        // An empty entry leaves the header out altogether, which the agent answers with another
        // reason than wrong credentials.
        if (!c.authorization.empty()) r.header.set("Authorization", c.authorization);
        net::ResponseWriter w(nullptr, nullptr);
        // The handler is called directly, with a writer that has no connection behind it; status,
        // headers and body are read back from the writer.
        cli->HealthHandler(w, r);
        EXPECT_EQ(w.status(), c.status);
        EXPECT_EQ(w.header().get("WWW-Authenticate"), c.status == 401 ? realm : "");
        EXPECT_EQ(w.body(), c.body);
    }
}

}  // namespace
}  // namespace tq::core::test
