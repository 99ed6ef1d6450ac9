// How the gateway ends what it relays: the other side of a tunnel learns
// whether its peer ended normally (close frame) or was cut; control
// messages too long for a ping end their client at once, data messages past
// the tunnel's limit their sender; malformed control messages cannot flood
// the log; the pending timer may spare paired clients; a client that sends
// more than the hold before its pairing is cut.
#include <gtest/gtest.h>

#include "core/gateway/gateway_hand_over.h"
#include "core/tunnel/ws_endpoints.h"
#include "gateway_fixture.h"

namespace tq::core::test {
namespace {

class GatewayEnds : public GatewayFixture {
protected:
    // Log lines go to standard output, where the cases read them.
    static void SetUpTestSuite() {
        setenv("HOME", ::testing::TempDir().c_str(), 1);
        util::Init("gateway", "0", false);
    }
};

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(GatewayEnds, OtherSideSeesACloseFrameOnlyWhenItsPeerSentOne) {
    struct Case {
        const char* name;
        bool clientEnds;  // else the server side does
        bool normally;
    };
    const Case cases[] = {
        {"client ends normally", true, true},
        {"client is cut", true, false},
        {"server side ends normally", false, true},
        {"server side is cut", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = Open();
        Peer& ending = c.clientEnds ? *t.client : *t.data;
        Peer& other = c.clientEnds ? *t.data : *t.client;
        if (c.normally) ending.EndNormally();
        else ending.conn->Close();
        ASSERT_TRUE(other.WaitEnded());
        if (c.normally) EXPECT_EQ(other.CloseCode(), std::optional<int>(1000));
        else EXPECT_EQ(other.CloseCode(), std::nullopt);
        EXPECT_TRUE(Eventually([&] { return View().Sessions().Len() == 0 && View().Clients().Len() == 0; }));
        t.super.reset();
        EXPECT_TRUE(Eventually([&] { return View().Supers().Len() == 0; }));
    }
}

// A data message may carry TUNNEL_MESSAGE_LIMIT bytes either way; one byte
// more ends its sender with 1009 and the session with it, so no peer can
// make the gateway hold more of a message than that.
TEST_F(GatewayEnds, MessagePastTheTunnelLimitEndsItsSenderWith1009) {
    const std::string most(TUNNEL_MESSAGE_LIMIT, 'm');
    for (bool fromClient : {true, false}) {
        SCOPED_TRACE(fromClient ? "client to server" : "server to client");
        auto t = Open();
        Peer& from = fromClient ? *t.client : *t.data;
        Peer& to = fromClient ? *t.data : *t.client;
        from.Send(most);
        EXPECT_EQ(to.data.Take().value_or("").size(), most.size());
        try {
            from.Send(most + "x");
        } catch (const net::NetError&) {
            // the gateway may have closed before the whole message was written
        }
        ASSERT_TRUE(from.WaitEnded());
        EXPECT_EQ(from.CloseCode(), std::optional<int>(net::ws::CloseMessageTooBig));
        EXPECT_TRUE(to.WaitEnded());
        EXPECT_EQ(to.data.Size(), 0u);
        EXPECT_TRUE(Eventually([&] { return View().Sessions().Len() == 0 && View().Clients().Len() == 0; }));
        t.super.reset();
        EXPECT_TRUE(Eventually([&] { return View().Supers().Len() == 0; }));
    }
}

// The hold is a refusal, not a failed write: the client is cut (no close
// frame), the line says why, and the client's entry goes with it.
TEST_F(GatewayEnds, AClientThatOverfillsItsHoldBeforeThePairingIsCut) {
    auto super = DialSuper("srv1", "r1", "g1");
    auto [cli, bindId] = Announce(*super, ClientSettings("cli1", "srv1", "g1"));
    ::testing::internal::CaptureStdout();
    cli->Send(std::string(HOLD_LIMIT, 'a'));
    cli->Send("one byte too many");
    const bool ended = cli->WaitEnded();
    EXPECT_TRUE(Eventually([&] { return View().Clients().Len() == 0; }));
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended);
    EXPECT_EQ(cli->CloseCode(), std::nullopt);
    EXPECT_EQ(count(out, "[client (bind# " + bindId + ") sent more than " + std::to_string(HOLD_LIMIT) +
                             " bytes before its session was paired.]"),
              1u)
        << out;
    EXPECT_EQ(View().Sessions().Len(), 0u);
}

TEST_F(GatewayEnds, ControlMessageTooLongForAPingEndsTheClientAtOnce) {
    // The pending timer would end the client only after 12 s; every wait here ends sooner.
    struct Case {
        const char* code;
        std::function<void(conf::Config& client)> setup;
    };
    const Case cases[] = {
        {"b4", [&](conf::Config&) { View().Settings().ReferenceID = std::string(90, 'r'); }},
        {"b5", [&](conf::Config& client) { client.ResourceAddress = std::string(90, 'x'); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        View().Settings().ReferenceID = "0";
        auto clientConf = ClientSettings("cli1", "srv1", "g1");
        c.setup(clientConf);
        const std::string expected = c.code == std::string("b4")
            ? ctl::B4("0123456789", "cli1", GatewayKey("gw1", View().Settings().ReferenceID))
            : ctl::B5({"0123456789", "cli1", "0123456789", "gw1", clientConf.ResourceAddress});
        auto superConf = SuperSettings("srv1", "r1", "g1");
        auto super = DialSuper("srv1", "r1", "g1");
        ::testing::internal::CaptureStdout();
        auto cli = Dial(clientConf);
        const std::string bindId = cli->NextControl().Get("a2");
        cli->SendControl(ctl::B2(bindId));
        std::unique_ptr<Peer> data;
        if (c.code == std::string("b5")) {
            EXPECT_EQ(super->NextControl().Code(), "b4");
            auto dataConf = superConf;
            dataConf.ClientType = "server";
            dataConf.BindId = bindId;
            data = Dial(dataConf);
            EXPECT_TRUE(data->WaitEnded());
        }
        EXPECT_TRUE(cli->WaitEnded());
        EXPECT_TRUE(Eventually([&] { return View().Sessions().Len() == 0 && View().Clients().Len() == 0; }));
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(count(out, std::string("control message ") + c.code + " of " + std::to_string(expected.size()) +
                                 " bytes does not fit in a ping frame"),
                  1u)
            << out;
        EXPECT_EQ(super->control.Size(), 0u);
        EXPECT_FALSE(super->Ended());
        super.reset();
        EXPECT_TRUE(Eventually([&] { return View().Supers().Len() == 0; }));
    }
}

TEST_F(GatewayEnds, MalformedControlMessagesAreLoggedOncePerSecondPerConnection) {
    auto super = DialSuper("srv1", "r1", "g1");
    auto [cli, bindId] = std::pair<std::unique_ptr<Peer>, std::string>{};
    ::testing::internal::CaptureStdout();
    cli = Dial(ClientSettings("cli1", "srv1", "g1"));
    bindId = cli->NextControl().Get("a2");
    for (int i = 0; i < 20; ++i) cli->SendControl("{");
    cli->SendControl(ctl::B2(bindId));
    EXPECT_EQ(super->NextControl().Code(), "b4");  // every message before it was handled
    for (int i = 0; i < 20; ++i) super->SendControl("{");
    super->SendControl(ctl::B7("0123456789", bindId));
    EXPECT_EQ(cli->NextControl().Code(), "b3");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(out, "control message is not JSON"), 2u) << out;
    EXPECT_FALSE(cli->Ended());
    EXPECT_FALSE(super->Ended());
}

TEST_F(GatewayEnds, PendingTimerForUnpairedClientsOnlySparesPairedOnes) {
    View().SetPendingUnpairedOnly(true);
    View().SetPendingTimeout(std::chrono::seconds(1));
    auto superConf = SuperSettings("srv1", "r1", "g1");
    auto super = DialSuper("srv1", "r1", "g1");
    // Paired first and silent, so its timer would be the first to fire.
    auto [paired, pairedBind] = Announce(*super, ClientSettings("cli1", "srv1", "g1"));
    auto [pairedData, pairedB5] = Join(*super, superConf, pairedBind);
    auto unpaired = Dial(ClientSettings("cli1", "srv1", "g1"));
    EXPECT_EQ(unpaired->NextControl().Code(), "b1");

    EXPECT_TRUE(unpaired->WaitEnded());
    EXPECT_TRUE(Eventually([&] { return View().Clients().Len() == 1; }));
    EXPECT_FALSE(paired->Ended());
    EXPECT_TRUE(View().Sessions().Has(pairedB5.SessionId));
    pairedData->Send("from the resource");
    EXPECT_EQ(paired->data.Take(), "from the resource");
}

}  // namespace
}  // namespace tq::core::test
