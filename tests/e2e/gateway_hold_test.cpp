// A client that sends 1 MiB early, through the real gateway process, while
// the server agent's data connection (a peer of the test) reads nothing for
// a while: other clients are admitted and carry bytes meanwhile, and the
// early bytes either arrive whole and in order (what came before the
// pairing fits the 64 KiB hold) or the client is cut by the hold, told in
// the gateway's log, and its late data connection is refused with b6.
#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/gateway/gateway_hand_over.h"
#include "core/gateways/keys.h"
#include "core/tunnel/upgrade_headers.h"
#include "e2e/tunnel_fixture.h"

namespace tq::test {
namespace {

using core::test::Peer;

constexpr size_t kMiB = 1 << 20;
constexpr size_t kPiece = 16 * 1024;

class GatewayHold : public TunnelFixture {
protected:
    conf::Config agentOptions(const std::string& type, const std::string& id) const {
        conf::Config c = core::test::AgentOptions(GatewayUrl(), type, id, AgentToken(id));
        c.GroupID = "g2";
        return c;
    }
    conf::Config superOptions() const {
        conf::Config c = agentOptions("admin", "s1");
        c.ReferenceID = "7";
        return c;
    }
    // A client of a1 for s1, announced: its peer and bind id, with the b4
    // taken from the super connection.
    std::pair<std::unique_ptr<Peer>, std::string> announce(Peer& super) const {
        conf::Config c = agentOptions("client", "a1");
        c.TargetServerId = "s1";
        c.ResourceAddress = "127.0.0.1:5000";
        auto cli = core::test::DialAgent(GatewayUrl(), c);
        auto b1 = cli->NextControl();
        EXPECT_EQ(b1.Code(), "b1");
        const std::string bindId = b1.Get("a2");
        cli->SendControl(core::ctl::B2(bindId));
        auto b4 = super.NextControl();
        EXPECT_EQ(b4.Code(), "b4");
        EXPECT_EQ(b4.Get("a2"), bindId);
        return {std::move(cli), bindId};
    }
    // The data connection of the bind, read by nobody until the test does.
    std::shared_ptr<net::ws::Conn> dialData(const std::string& bindId) const {
        conf::Config c = superOptions();
        c.ClientType = "server";
        c.BindId = bindId;
        net::Header h;
        h.set(core::HEADER_KO_OPTIONS, core::KoOptions(c));
        return net::ws::Dialer().Dial(GatewayUrl(), h).first;
    }
    // The b5 of the bind on the super connection, answered with b7; the
    // client's b3 taken.
    static void confirm(Peer& super, Peer& client, const std::string& bindId) {
        auto b5 = super.NextControl();
        ASSERT_EQ(b5.Code(), "b5");
        const auto fields = core::SplitB5(b5.Get("a6"));
        ASSERT_EQ(fields.BindId, bindId);
        super.SendControl(core::ctl::B7(fields.SessionId, bindId));
        EXPECT_EQ(client.NextControl().Code(), "b3");
    }
    // Another client admitted and paired while the slow one waits: bytes
    // both ways.
    void otherSessionCarriesBytes(Peer& super) {
        auto [cli, bindId] = announce(super);
        auto data = std::make_unique<Peer>(dialData(bindId));
        confirm(super, *cli, bindId);
        cli->Send("to the server");
        EXPECT_EQ(data->data.Take(), "to the server");
        data->Send("to the client");
        EXPECT_EQ(cli->data.Take(), "to the client");
    }
    // Sends `bytes` in pieces from a thread of its own; a cut connection
    // ends the sending.
    static std::thread sendAll(Peer& client, const std::string& bytes) {
        return std::thread([&client, &bytes] {
            try {
                for (size_t at = 0; at < bytes.size(); at += kPiece) client.Send(bytes.substr(at, kPiece));
            } catch (...) {
            }
        });
    }
    // Everything the data connection carries until `n` bytes came or it
    // ended (bounded by kStart), read one message at a time with a pause
    // after each.
    static std::string readSlowly(net::ws::Conn& data, size_t n) {
        std::string got;
        data.SetReadDeadline(net::Clock::now() + kStart);
        try {
            while (got.size() < n) {
                got += data.ReadMessage().second;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the scenario: a slow reader
            }
        } catch (...) {
        }
        return got;
    }

    // The super connection of s1, once the gateway's health lists it.
    std::unique_ptr<Peer> super() {
        auto s = core::test::DialAgent(GatewayUrl(), superOptions());
        EXPECT_TRUE(Eventually([&] { return superConnections() == 1; })) << gateway_->Stdout();
        return s;
    }
    size_t superConnections() const {
        auto c = net::dial("127.0.0.1", gatewayPort_);
        const std::string get = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        c->write(get.data(), get.size());
        const std::string answer = core::test::ReadUpTo(*c, 1 << 20);
        return nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4))["SuperConns"].size();
    }
    bool WaitForOutput(const std::string& text, size_t n) const { return WaitForCount(*gateway_, text, n, kStart); }
};

// What fits the hold is held; the rest follows the pairing. The data
// connection reads nothing until another client has been admitted, paired
// and carried bytes both ways; then all of the 1 MiB arrives in order.
TEST_F(GatewayHold, EarlyBytesWithinTheHoldArriveWholeThroughASlowDataConnection) {
    auto s = super();
    auto [cli, bindId] = announce(*s);
    const std::string bytes = RandomBytes(kMiB, 11);
    const size_t early = core::HOLD_LIMIT - kPiece;
    for (size_t at = 0; at < early; at += kPiece) cli->Send(bytes.substr(at, kPiece));
    auto data = dialData(bindId);
    confirm(*s, *cli, bindId);
    const std::string rest = bytes.substr(early);
    std::thread sender = sendAll(*cli, rest);

    otherSessionCarriesBytes(*s);
    otherSessionCarriesBytes(*s);

    const std::string got = readSlowly(*data, bytes.size());
    sender.join();
    EXPECT_EQ(got.size(), bytes.size());
    EXPECT_TRUE(got == bytes) << "the bytes arrived out of order or changed";
    EXPECT_FALSE(cli->Ended());
    data->Close();
}

// 1 MiB before the pairing is more than the hold: the client is cut, the
// gateway says why, others are admitted and carry bytes, and the data
// connection that comes late for the bind is refused with b6.
TEST_F(GatewayHold, OneMebibyteBeforeThePairingCutsTheClientAndBlocksNoOne) {
    auto s = super();
    auto [cli, bindId] = announce(*s);
    const std::string bytes = RandomBytes(kMiB, 12);
    std::thread sender = sendAll(*cli, bytes);
    otherSessionCarriesBytes(*s);
    EXPECT_TRUE(cli->WaitEnded());
    sender.join();
    EXPECT_TRUE(WaitForOutput("client (bind# " + bindId + ") sent more than " + std::to_string(core::HOLD_LIMIT) +
                                  " bytes before its session was paired.",
                              1))
        << gateway_->Stdout();

    auto data = std::make_unique<Peer>(dialData(bindId));
    auto b6 = s->NextControl();
    EXPECT_EQ(b6.Code(), "b6");
    EXPECT_EQ(b6.Get("a2"), bindId);
    otherSessionCarriesBytes(*s);
    EXPECT_FALSE(s->Ended());
}

// The data connection is dialled while the 1 MiB is on its way, so the
// pairing falls anywhere in it: either the client is paired while what it
// sent fits the hold, and all of the 1 MiB arrives in order, or the hold
// cuts it, the gateway says so, and the data connection is refused with
// b6; never a session that gets the stream with a gap.
TEST_F(GatewayHold, BytesRacingThePairingArriveWholeOrTheHoldCutsTheClient) {
    auto s = super();
    auto [cli, bindId] = announce(*s);
    const std::string bytes = RandomBytes(kMiB, 13);
    std::thread sender = sendAll(*cli, bytes);
    auto data = dialData(bindId);
    auto answer = s->NextControl();
    const std::string cut = "client (bind# " + bindId + ") sent more than " + std::to_string(core::HOLD_LIMIT) +
                            " bytes before its session was paired.";
    if (answer.Code() == "b5") {
        s->SendControl(core::ctl::B7(core::SplitB5(answer.Get("a6")).SessionId, bindId));
        const std::string got = readSlowly(*data, bytes.size());
        EXPECT_EQ(got.size(), bytes.size());
        EXPECT_TRUE(got == bytes) << "the bytes arrived out of order or with a gap";
    } else {
        EXPECT_EQ(answer.Code(), "b6");
        EXPECT_TRUE(cli->WaitEnded());
    }
    sender.join();
    otherSessionCarriesBytes(*s);
    if (answer.Code() == "b5") EXPECT_EQ(Occurrences(*gateway_, cut), 0u) << gateway_->Stdout();
    else EXPECT_TRUE(WaitForOutput(cut, 1)) << gateway_->Stdout();
    data->Close();
}

}  // namespace
}  // namespace tq::test
