// The tunnel through the gateway over real loopback connections: pairing a
// client with a server data connection, relaying both ways, and tearing the
// pair down; the teardown paths of the handlers and the timers.
#include <gtest/gtest.h>

#include "core/gateway/gateway_hand_over.h"
#include "core/gateways/conn_counter.h"
#include "core/gateways/keys.h"
#include "gateway_fixture.h"

namespace tq::core::test {
namespace {

using GatewayRelay = GatewayFixture;

// Walks one tunnel through its whole exchange: b1 to the client, b2 back, b4 to the super
// connection, b5 once the data connection has joined, b7 back, b3 to the client. Then it relays
// both ways and closes the server's end.
TEST_F(GatewayRelay, PairsRelaysAndTearsDown) {
    auto superConf = SuperSettings("srv1", "r1", "g1");
    auto super = DialSuper("srv1", "r1", "g1");
    // The count runs for the whole process, so only a difference means anything. Taken after the
    // super connection is filed, it grows by 2: the client and the data connection.
    const int64_t connections = ConnectionsSinceLaunch();

    auto cli = Dial(ClientSettings("cli1", "srv1", "g1"));
    auto b1 = cli->NextControl();
    ASSERT_EQ(b1.Code(), "b1");
    const std::string bindId = b1.Get("a2");
    EXPECT_EQ(bindId.size(), 10u);
    cli->Send("early");  // before the session exists: held until the pairing
    cli->SendControl(ctl::B2(bindId));
    auto b4 = super->NextControl();
    // The a5 field joins the fixture's GatewayID and ReferenceID: "gw1" and "0" give "gw1:0".
    EXPECT_EQ(b4.m, (std::map<std::string, std::string>{{"a1", "b4"}, {"a2", bindId}, {"a4", "cli1"}, {"a5", "gw1:0"}}));

    auto [data, b5] = Join(*super, superConf, bindId);
    EXPECT_EQ(b5.SessionId.size(), 10u);
    EXPECT_EQ(b5.ClientId, "cli1");
    EXPECT_EQ(b5.BindId, bindId);
    EXPECT_EQ(b5.GatewayID, "gw1");
    EXPECT_EQ(b5.ResourceAddress, "127.0.0.1:5000");
    EXPECT_TRUE(View().Sessions().Has(b5.SessionId));
    // The held message arrives although b7 has not been sent yet: delivery follows the pairing,
    // not the server's acknowledgement.
    EXPECT_EQ(data->data.Take(), "early");
    EXPECT_EQ(ConnectionsSinceLaunch() - connections, 2);

    super->SendControl(ctl::B7(b5.SessionId, bindId));
    auto b3 = cli->NextControl();
    EXPECT_EQ(b3.m, (std::map<std::string, std::string>{{"a1", "b3"}, {"a2", bindId}, {"a3", b5.SessionId}}));

    const std::string big(100000, 'x');
    cli->Send("hello");
    EXPECT_EQ(data->data.Take(), "hello");
    data->Send(big);
    EXPECT_EQ(cli->data.Take(), big);
    EXPECT_EQ(data->data.Size(), 0u);
    // Usage counts message bytes of both directions, including those held before the pairing:
    // "early" 5, "hello" 5 and 100000 back make 100010. The control messages add nothing.
    EXPECT_EQ(View().Settings().Report->LastUsage.load(), int64_t(5 + 5 + big.size()));
    EXPECT_EQ(View().Super("srv1", "r1", "g1")->UsageRate.load(), 1);

    // In a session the client stays in the pool.
    EXPECT_TRUE(View().Clients().Has(bindId));
    // Closing the server's end must take the client, the session and the pool entry with it, but
    // leave the super connection open for other clients.
    data->conn->Close();
    EXPECT_TRUE(cli->WaitEnded());
    EXPECT_TRUE(Eventually([&] { return View().Sessions().Len() == 0 && View().Clients().Len() == 0; }));
    EXPECT_FALSE(super->Ended());
}

// A client holds the full 64 KiB before its pairing, and the server agent's
// data connection reads nothing until b5 has come, as the server agent does:
// b5 comes, another client is admitted meanwhile, and the held messages
// arrive in order before a later one. (That the pairing writes nothing, even
// where the kernel's buffers take less, is shown by the hand-over's test.)
TEST_F(GatewayRelay, HeldMessagesWaitForTheDataConnectionWithoutHoldingUpAdmissions) {
    auto superConf = SuperSettings("srv1", "r1", "g1");
    auto super = DialSuper("srv1", "r1", "g1");
    auto [cli, bindId] = Announce(*super, ClientSettings("cli1", "srv1", "g1"));
    // Two halves fill the hold exactly to its limit, which is still accepted.
    const std::string first(HOLD_LIMIT / 2, 'a'), second(HOLD_LIMIT / 2, 'b');
    cli->Send(first);
    cli->Send(second);
    auto& usage = View().Settings().Report->LastUsage;
    // Without this wait the data connection could be paired before both messages were read, and
    // they might then pass without being held.
    ASSERT_TRUE(Eventually([&] { return usage.load() == int64_t(HOLD_LIMIT); })) << "both are held";

    auto c = superConf;
    c.ClientType = "server";
    c.BindId = bindId;
    net::Header h;
    h.set(HEADER_KO_OPTIONS, KoOptions(c));
    // Dialled without a Peer, whose thread would start reading at once; this connection reads
    // nothing until ReadMessage is called below.
    auto data = net::ws::Dialer().Dial(AgentUrl(), h).first;

    EXPECT_EQ(super->NextControl().Code(), "b5");
    // The first client's held messages are still unread here, so a b1 and b4 for a second client
    // show that admissions go on. The same client id gets a bind id of its own.
    auto [other, otherBind] = Announce(*super, ClientSettings("cli1", "srv1", "g1"));
    EXPECT_NE(otherBind, bindId);
    cli->Send("later");

    EXPECT_EQ(data->ReadMessage().second, first);
    EXPECT_EQ(data->ReadMessage().second, second);
    EXPECT_EQ(data->ReadMessage().second, "later");
    data->Close();
}

TEST_F(GatewayRelay, LeastUsedSuperConnectionGetsTheClient) {
    auto a = DialSuper("srv1", "r1", "g1");
    auto b = DialSuper("srv1", "r2", "g1");
    // Never candidates: another server, one whose id starts with the target's, another group.
    auto other = DialSuper("srv2", "r1", "g1");
    auto prefixed = DialSuper("srv10", "r1", "g1");
    auto otherGroup = DialSuper("srv1", "r1", "g10");
    // The two candidates stand at 3 and 1. The others stand at 0, so a choice that matched server
    // or group loosely would pick one of them instead.
    View().Super("srv1", "r1", "g1")->UsageRate = 3;
    View().Super("srv1", "r2", "g1")->UsageRate = 1;
    View().Super("srv2", "r1", "g1")->UsageRate = 0;
    View().Super("srv10", "r1", "g1")->UsageRate = 0;
    View().Super("srv1", "r1", "g10")->UsageRate = 0;

    auto [cli, bindId] = Announce(*b, ClientSettings("cli1", "srv1", "g1"));
    // Announcing the client already raises the count, from 1 to 2, before a data connection joins.
    EXPECT_EQ(View().Super("srv1", "r2", "g1")->UsageRate.load(), 2);
    EXPECT_EQ(a->control.Size(), 0u);
    EXPECT_EQ(other->control.Size() + prefixed->control.Size() + otherGroup->control.Size(), 0u);
}

TEST_F(GatewayRelay, PendingTimerRemovesOnlyClientsThatSendNothing) {
    // Set before any client is admitted, and well below the 10 seconds that WaitEnded allows.
    View().SetPendingTimeout(std::chrono::seconds(2));
    auto superConf = SuperSettings("srv1", "r1", "g1");
    auto super = DialSuper("srv1", "r1", "g1");
    // Admitted first, so its timer would be the first to fire.
    auto [active, activeBind] = Announce(*super, ClientSettings("cli1", "srv1", "g1"));
    auto [activeData, activeB5] = Join(*super, superConf, activeBind);
    super->SendControl(ctl::B7(activeB5.SessionId, activeBind));
    EXPECT_EQ(active->NextControl().Code(), "b3");
    active->Send("x");
    EXPECT_EQ(activeData->data.Take(), "x");

    // This client has a session but sends no data message. Its b2 does not keep it: the timer ends
    // it, and its data connection with it.
    auto [paired, pairedBind] = Announce(*super, ClientSettings("cli1", "srv1", "g1"));
    auto [pairedData, pairedB5] = Join(*super, superConf, pairedBind);
    auto unannounced = Dial(ClientSettings("cli1", "srv1", "g1"));
    EXPECT_EQ(unannounced->NextControl().Code(), "b1");

    EXPECT_TRUE(paired->WaitEnded());
    EXPECT_TRUE(pairedData->WaitEnded());
    EXPECT_TRUE(unannounced->WaitEnded());
    // The one session and one client left belong to the active pair, which must still relay after
    // the others are gone.
    EXPECT_TRUE(Eventually([&] { return View().Sessions().Len() == 1 && View().Clients().Len() == 1; }));
    EXPECT_FALSE(active->Ended());
    active->Send("y");
    EXPECT_EQ(activeData->data.Take(), "y");
}

TEST_F(GatewayRelay, ServerAcknowledgingAGoneClientEndsTheSession) {
    auto superConf = SuperSettings("srv1", "r1", "g1");
    auto super = DialSuper("srv1", "r1", "g1");
    auto [cli, bindId] = Announce(*super, ClientSettings("cli1", "srv1", "g1"));
    auto [data, b5] = Join(*super, superConf, bindId);
    // Removes only the pool entry; the client's own connection stays open. The b7 then names a
    // bind id the gateway no longer finds, and the session must end rather than wait for a client.
    View().Clients().Delete(bindId);
    super->SendControl(ctl::B7(b5.SessionId, bindId));
    EXPECT_TRUE(data->WaitEnded());
    EXPECT_TRUE(Eventually([&] { return View().Sessions().Len() == 0; }));
    EXPECT_FALSE(super->Ended());
}

TEST_F(GatewayRelay, ClientMessagesThatCannotBeServedEndTheClient) {
    struct Case {
        const char* name;
        // Called just before sending, so that a case can change the gateway's state first; the
        // super connection is passed by reference so that a case can drop it.
        std::function<std::string(const std::string& bindId, std::unique_ptr<Peer>& super)> message;
    };
    const std::vector<Case> cases = {
        {"unknown bind id", [](const std::string&, auto&) { return ctl::B2("0000000000"); }},
        {"super connection gone", [&](const std::string& bindId, std::unique_ptr<Peer>& super) {
             // Dropping the peer closes its connection. The wait matters: a b2 sent while the
             // super connection was still filed could be served normally.
             super.reset();
             EXPECT_TRUE(Eventually([&] { return View().Supers().Len() == 0; }));
             return ctl::B2(bindId);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto super = DialSuper("srv1", "r1", "g1");
        auto cli = Dial(ClientSettings("cli1", "srv1", "g1"));
        const std::string bindId = cli->NextControl().Get("a2");
        cli->SendControl(c.message(bindId, super));
        EXPECT_TRUE(cli->WaitEnded());
        EXPECT_TRUE(Eventually([&] { return View().Clients().Len() == 0; }));
        super.reset();  // the next case files the same super key
        EXPECT_TRUE(Eventually([&] { return View().Supers().Len() == 0; }));
    }
}

TEST_F(GatewayRelay, UnusedUpgradedConnectionsAreClosed) {
    // The upgrade itself succeeds in these cases, so Dial does not throw; the gateway closes each
    // connection afterwards, here after a short linger.
    View().SetUnusedConnLinger(std::chrono::milliseconds(50));
    struct Case {
        const char* name;
        std::function<void(conf::Config&)> setup;
        bool b6;  // the super connection hears that nobody waits
    };
    // A b6 goes out only when the settings are valid, a bind id is given and the super connection
    // is found. The instance "r9" has none filed, and level 10 is refused although its bind id is
    // the same as in the first case.
    const std::vector<Case> cases = {
        {"data connection for a bind id nobody waits under", [](auto& c) { c.BindId = "0000000000"; }, true},
        {"data connection without bind id", [](auto&) {}, false},
        {"data connection of an unknown instance", [](auto& c) {
             c.BindId = "0000000000";
             c.ReferenceID = "r9";
         }, false},
        {"unknown kind", [](auto& c) { c.ClientType = "watcher"; }, false},
        {"invalid compression level", [](auto& c) {
             c.CompressionLevel = 10;
             c.BindId = "0000000000";
         }, false},
    };
    auto super = DialSuper("srv1", "r1", "g1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A data connection presents its super connection's id, reference and group; only the kind
        // and the bind id set it apart.
        auto settings = SuperSettings("srv1", "r1", "g1");
        settings.ClientType = "server";
        c.setup(settings);
        auto data = Dial(settings);
        EXPECT_TRUE(data->WaitEnded());
        if (c.b6) {
            EXPECT_EQ(super->NextControl().m, (std::map<std::string, std::string>{
                                                  {"a1", "b6"}, {"a2", "0000000000"}, {"a5", "gw1:0"}}));
        }
        // Checked once the data connection has ended: no message beyond the expected b6 may have
        // arrived.
        EXPECT_EQ(super->control.Size(), 0u);
        EXPECT_EQ(View().Sessions().Len(), 0u);
    }
    EXPECT_FALSE(super->Ended());
}

// Six threads dial with the same id, reference and group at once. A losing twin may be refused in
// the handshake or admitted and closed later; both are fine as long as one stays open and filed.
TEST_F(GatewayRelay, TwinSuperConnectionsKeepOne) {
    constexpr int kTwins = 6;
    std::vector<std::unique_ptr<Peer>> admitted(kTwins);
    std::vector<std::thread> dials;
    for (int i = 0; i < kTwins; ++i)
        dials.emplace_back([&, i] {
            try {
                // Each thread writes only its own slot, and the slots are read after the joins, so
                // no lock is needed. A refused dial leaves its slot null; its exception must be
                // caught here, as one leaving the thread would end the program.
                admitted[i] = Dial(SuperSettings("srv1", "r1", "g1"));
            } catch (const std::exception&) {
            }
        });
    for (auto& t : dials) t.join();
    auto open = [&] {
        int n = 0;
        for (auto& p : admitted) n += p && !p->Ended();
        return n;
    };
    // Polled because a twin's close can arrive after its dial has returned.
    EXPECT_TRUE(Eventually([&] { return open() == 1; }));
    EXPECT_EQ(View().Supers().Len(), 1u);
    // The one kept is the one filed.
    for (auto& p : admitted)
        if (p && p->Ended()) p.reset();
    for (auto& p : admitted)
        if (p) p.reset();
    // Only the survivor was still open, so the map emptying after its close shows that the entry
    // was its own.
    EXPECT_TRUE(Eventually([&] { return View().Supers().Len() == 0; }));
}

}  // namespace
}  // namespace tq::core::test
