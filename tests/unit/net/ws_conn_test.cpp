/*
 * Checks WebSocket connections in two setups. A pair joins two real endpoints, so whatever one
 * writes the other must read back; a raw setup puts one endpoint against a plain connection, where
 * the test writes hand-made frames and inspects the exact bytes that return. Pings, pongs and
 * close frames are handled while a side reads, so tests send a data message after a control frame
 * and read it to know that the frame has been dealt with. Large messages are written from a second
 * thread, since a writer blocks once the buffers fill and nobody reads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/ws/error.h"
#include "ws_fixture.h"

using namespace tq::net::ws;
using namespace wstest;

namespace {

// One parameter set: the message size, whether compression is on, and the write buffer size given
// to the pair.
struct RoundTrip {
    size_t size;
    bool compression;
    size_t writeBuf;
};

class WsRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Sizes straddle the 7-bit, 16-bit and 64-bit length forms and the fragment
// size, in both directions, plain and deflated.
TEST_P(WsRoundTrip, MessagesArriveIntactBothWays) {
    const auto p = GetParam();
    auto pr = makePair(p.compression, p.writeBuf);
    const std::string msg = pattern(p.size, unsigned(p.size));
    for (auto [from, to] : {std::pair{pr.client, pr.server}, std::pair{pr.server, pr.client}}) {
        // The message can be larger than the socket buffers, so writing and reading on one thread
        // could block for good.
        std::thread w([&, from = from] {
            from->WriteMessage(BinaryMessage, msg);
            // A second message shows that the reader stopped exactly at the end of the first; a
            // length error would garble this one.
            from->WriteMessage(TextMessage, "next");
        });
        auto [t, got] = to->ReadMessage();
        EXPECT_EQ(t, BinaryMessage);
        EXPECT_EQ(got.size(), msg.size());
        EXPECT_TRUE(got == msg);
        EXPECT_EQ(to->ReadMessage(), std::make_pair(int(TextMessage), std::string("next")));
        w.join();
    }
}

// 125 is the last size in the 7-bit form, 126 the first and 65535 the last in the 16-bit form, and
// 65536 the first in the 64-bit form. Size 0 covers the empty message, which must still arrive as
// a message.
INSTANTIATE_TEST_SUITE_P(Sizes, WsRoundTrip,
                         ::testing::Values(RoundTrip{0, false, 4096}, RoundTrip{125, false, 4096},
                                           RoundTrip{126, false, 0}, RoundTrip{65535, false, 0},
                                           RoundTrip{65536, false, 0}, RoundTrip{1 << 20, false, 1024},
                                           RoundTrip{0, true, 4096}, RoundTrip{125, true, 4096},
                                           RoundTrip{300000, true, 1024}, RoundTrip{1 << 20, true, 0}));

// Every level gives a stream the peer can inflate; out-of-range levels are
// refused with the fixed text.
TEST(WsConn, CompressionLevels) {
    auto pr = makePair(true);
    // A long run of one letter followed by patterned data, so each level meets input that packs
    // well and input that packs less well.
    const std::string msg = std::string(5000, 'a') + pattern(3000);
    // The level changes between messages on one open connection and the peer is not told, so each
    // stream must inflate without knowing it.
    for (int level = -2; level <= 9; ++level) {
        pr.client->SetCompressionLevel(level);
        pr.client->WriteMessage(BinaryMessage, msg);
        EXPECT_EQ(pr.server->ReadMessage().second, msg) << "level " << level;
    }
    // The values just outside the accepted range of -2 to 9, and one far beyond it.
    for (int bad : {-3, 10, 100}) {
        try {
            pr.client->SetCompressionLevel(bad);
            ADD_FAILURE() << bad << " accepted";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "websocket: invalid compression level");
        }
    }
}

TEST(WsConn, CompressedFramesCarryRsv1AndPlainOnesDoNot) {
    // The endpoint is the server side, so its frames are unmasked and the payload can be compared
    // directly.
    auto r = makeRaw(true, true);
    r.ws->WriteMessage(BinaryMessage, std::string(1000, 'x'));
    r.ws->EnableWriteCompression(false);
    r.ws->WriteMessage(BinaryMessage, "plain");
    // Closing gives readAll an end of stream to stop at.
    r.ws->Close();
    const std::string wire = readAll(*r.raw);
    ASSERT_GE(wire.size(), 2u);
    EXPECT_EQ(uint8_t(wire[0]), 0xC2);  // FIN + RSV1 + binary
    // With no mask bit this byte is the payload length itself; a value under 100 also rules out
    // the longer length forms, which put 126 or 127 here.
    EXPECT_LT(uint8_t(wire[1]), 100);   // deflated far below 1000 bytes
    // The plain frame is the last 7 bytes: 0x82 is FIN and binary without RSV1, 5 is the length,
    // then the text.
    EXPECT_EQ(wire.substr(wire.size() - 7), std::string("\x82\x05plain", 7));
}

// A peer's ping reaches an installed handler and nothing is answered; with
// no handler the reader answers with a pong carrying the same payload.
TEST(WsConn, PingHandlerReplacesThePong) {
    auto pr = makePair();
    std::vector<std::string> pongs;
    pr.client->SetPongHandler([&](const std::string& p) { pongs.push_back(p); });
    std::string seen;
    pr.server->SetPingHandler([&](const std::string& p) { seen = p; });

    // The ping comes first on the wire, so by the time the server returns "data" it has passed the
    // ping to the handler.
    pr.client->WriteControl(PingMessage, "hello", {});
    pr.client->WriteMessage(BinaryMessage, "data");
    EXPECT_EQ(pr.server->ReadMessage().second, "data");
    EXPECT_EQ(seen, "hello");
    // A pong would have been sent before "back" and so read before it. Once the client has "back",
    // an empty list proves that no pong was written.
    pr.server->WriteMessage(BinaryMessage, "back");
    EXPECT_EQ(pr.client->ReadMessage().second, "back");
    EXPECT_TRUE(pongs.empty());

    // Setting a null handler brings the automatic pong back, and the same exchange now has to
    // produce one.
    pr.server->SetPingHandler(nullptr);
    pr.client->WriteControl(PingMessage, "again", {});
    pr.client->WriteMessage(BinaryMessage, "data");
    EXPECT_EQ(pr.server->ReadMessage().second, "data");
    pr.server->WriteMessage(BinaryMessage, "back");
    EXPECT_EQ(pr.client->ReadMessage().second, "back");
    EXPECT_EQ(pongs, std::vector<std::string>{"again"});
}

// An exception thrown by a handler comes out of ReadMessage and is kept: the second read throws
// the same text and does not go on to the message that follows the ping.
TEST(WsConn, HandlerFailureEndsTheReadAndStays) {
    auto pr = makePair();
    pr.server->SetPingHandler([](const std::string& p) { throw std::runtime_error("handler: " + p); });
    pr.client->WriteMessage(PingMessage, "x");
    pr.client->WriteMessage(BinaryMessage, "never seen");
    for (int i = 0; i < 2; ++i) {
        try {
            pr.server->ReadMessage();
            ADD_FAILURE() << "read succeeded";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "handler: x");
        }
    }
}

TEST(WsConn, CloseIsEchoedUnlessAHandlerTakesIt) {
    auto pr = makePair();
    // 0x03e8 is 1000, the close code in network byte order. The literal is split because the `b`
    // of "bye" would otherwise be read as another hex digit, and the length 5 counts two code
    // bytes and three letters.
    pr.client->WriteControl(CloseMessage, std::string("\x03\xe8" "bye", 5), {});
    try {
        pr.server->ReadMessage();
        ADD_FAILURE();
    } catch (const CloseError& e) {
        EXPECT_EQ(e.code(), 1000);
        EXPECT_EQ(e.text(), "bye");
        EXPECT_STREQ(e.what(), "websocket: close 1000 (normal): bye");
    }
    try {
        // The client sees the server's answer as a close of its own, with the same code.
        pr.client->ReadMessage();
        ADD_FAILURE();
    } catch (const CloseError& e) {
        EXPECT_EQ(e.code(), 1000);  // the echo
    }

    auto q = makePair();
    int code = 0;
    q.server->SetCloseHandler([&](int c, const std::string&) { code = c; });
    // An empty close payload carries no code, so the handler is given 1005 in its place.
    q.client->WriteControl(CloseMessage, "", {});
    EXPECT_THROW(q.server->ReadMessage(), CloseError);
    EXPECT_EQ(code, CloseNoStatusReceived);
    // Had the server echoed the close, the client's next read would throw; getting this message
    // shows that the handler replaced the echo.
    q.server->WriteMessage(BinaryMessage, "not a close");
    EXPECT_EQ(q.client->ReadMessage().second, "not a close");
}

TEST(WsConn, FragmentsReassembleAroundControlFrames) {
    auto r = makeRaw(true);
    std::string seen;
    r.ws->SetPingHandler([&](const std::string& p) { seen += p; });
    // One message in three fragments, with a ping in each gap. FIN is clear on the first two data
    // frames and set on the last, while each ping is complete in itself.
    const std::string wire = frame(BinaryMessage, "ab", false) + frame(PingMessage, "p1") +
                             frame(ContinuationFrame, "cd", false) + frame(PingMessage, "p2") +
                             frame(ContinuationFrame, "ef", true);
    r.raw->write(wire.data(), wire.size());
    // A single read takes in all five frames: the fragments join up, and the pings go to the
    // handler without ending or entering the message.
    EXPECT_EQ(r.ws->ReadMessage(), std::make_pair(int(BinaryMessage), std::string("abcdef")));
    EXPECT_EQ(seen, "p1p2");
}

// With Pings::ToCaller every ping that Next reads is its result, in the order
// of the wire, also one inside a message being discarded; neither the handler
// nor a pong sees it. A ping inside a message its reader reads goes to the
// handler.
TEST(WsConn, NextHandsItsPingsToTheCaller) {
    auto r = makeRaw(true);
    std::string handled;
    r.ws->SetPingHandler([&](const std::string& p) { handled += p; });
    // Pings stand in four places: before a message, inside one that is left unread, between
    // messages, and inside one that is read. A close frame ends the sequence.
    const std::string wire = frame(PingMessage, "p1") + frame(BinaryMessage, "ab", false) + frame(PingMessage, "p2") +
                             frame(ContinuationFrame, "cd", true) + frame(PingMessage, "p3") +
                             frame(BinaryMessage, "x", false) + frame(PingMessage, "p4") +
                             frame(ContinuationFrame, "y", true) + frame(CloseMessage, "\x03\xe8");
    r.raw->write(wire.data(), wire.size());
    // Each ping result must carry its payload and no end, as a ping does not finish the
    // connection.
    auto ping = [&](const std::string& payload) {
        const auto next = r.ws->Next(tq::net::ws::Pings::ToCaller);
        EXPECT_EQ(next.end, nullptr);
        EXPECT_EQ(next.type, PingMessage);
        EXPECT_EQ(next.ping, payload);
    };
    ping("p1");
    EXPECT_EQ(r.ws->Next(tq::net::ws::Pings::ToCaller).type, BinaryMessage);  // left unread
    // This call has to skip the rest of the unread message. It finds p2 between "ab" and "cd" and
    // returns it; the next call drops "cd" and returns p3.
    ping("p2");
    ping("p3");
    auto next = r.ws->Next(tq::net::ws::Pings::ToCaller);
    ASSERT_EQ(next.type, BinaryMessage);
    char buf[8];
    std::string got;
    // Reading through the reader crosses p4, which goes to the handler because the caller is not
    // in Next at that moment.
    for (size_t n; (n = next.reader.Read(buf, sizeof buf)) > 0;) got.append(buf, n);
    EXPECT_EQ(got, "xy");
    EXPECT_EQ(handled, "p4");
    next = r.ws->Next(tq::net::ws::Pings::ToCaller);
    ASSERT_NE(next.end, nullptr);
    EXPECT_EQ(next.end->code(), 1000);
    r.ws->Close();
    // Only the echo of the close is on the wire, so none of the four pings was answered.
    EXPECT_EQ(readAll(*r.raw), frame(CloseMessage, "\x03\xe8", true, false));  // the echo, no pong
}

// Calling Next abandons whatever is left of the current message. Here 10 bytes at most are read
// out of 50000, and the next call must skip the remainder, across its fragments, to reach
// "second".
TEST(WsConn, NextReaderDiscardsTheUnreadRest) {
    auto pr = makePair(false, 1000);
    const std::string big = pattern(50000);
    std::thread w([&] {
        pr.client->WriteMessage(BinaryMessage, big);
        pr.client->WriteMessage(TextMessage, "second");
    });
    auto [t1, r1, end1, ping1] = pr.server->Next();
    EXPECT_EQ(t1, BinaryMessage);
    char buf[10];
    ASSERT_GT(r1.Read(buf, sizeof buf), 0u);
    EXPECT_EQ(buf[0], big[0]);
    auto [t2, r2, end2, ping2] = pr.server->Next();
    EXPECT_EQ(t2, TextMessage);
    EXPECT_EQ(end2, nullptr);
    // A reader from an abandoned message reports its end; it must not take bytes from the message
    // that is now current.
    EXPECT_EQ(r1.Read(buf, sizeof buf), 0u);  // the first message is gone
    std::string got;
    for (size_t n; (n = r2.Read(buf, sizeof buf)) > 0;) got.append(buf, n);
    EXPECT_EQ(got, "second");
    w.join();
}

// Limits apply to the message as delivered, so a deflated message that
// inflates past the limit fails too, also when it arrives in many pieces.
TEST(WsConn, ReadLimit) {
    // `fits` must arrive whole and `over` must fail, on the same connection and under the same
    // limit.
    struct Case {
        bool compressed;
        size_t limit;
        std::string fits, over;
    };
    const std::vector<Case> cases = {
        {false, 1000, std::string(1000, 'a'), std::string(100000, 'a')},
        {true, 1000, std::string(1000, 'a'), std::string(100000, 'a')},
        // raw about 80 KB, below the limit; inflated 150 KB, above it
        {true, 100000, pattern(90000), pattern(80000) + std::string(70000, '\0')},
    };
    for (const auto& c : cases) {
        auto pr = makePair(c.compressed, 0);
        pr.server->SetReadLimit(c.limit);
        // The server stops reading in the middle of `over`, so the client's write may fail with a
        // NetError; only the server's result counts.
        std::thread w([&] {
            try {
                pr.client->WriteMessage(BinaryMessage, c.fits);
                pr.client->WriteMessage(BinaryMessage, c.over);
            } catch (const tq::net::NetError&) {
            }
        });
        // In the first two cases the size equals the limit, 1000 against 1000, so the limit itself
        // is still allowed.
        EXPECT_EQ(pr.server->ReadMessage().second.size(), c.fits.size());
        EXPECT_THROW(pr.server->ReadMessage(), Error) << c.compressed << " " << c.limit;
        w.join();
    }
}

// Bytes sent by the raw peer that the endpoint must refuse. `server` picks the endpoint's role,
// which decides whether incoming frames have to be masked.
struct Malformed {
    const char* name;
    bool server;  // the side under test
    std::string wire;
};

TEST(WsConn, ProtocolErrorsCloseTheConnection) {
    // 0x89 is FIN and ping, 0xfe is the mask bit with the 16-bit length form, and 00 7e is 126.
    // Four key bytes and the payload follow. Control payloads end at 125, so this is one too many.
    const std::string pingIn126 = std::string("\x89\xfe\x00\x7e", 4) + std::string(4, '\0') + std::string(126, 'p');
    // 0xff is the mask bit with the 64-bit length form, and the first length byte 0x80 sets the
    // top bit, which the protocol requires to be zero.
    const std::string hugeLength = std::string("\x82\xff\x80", 3) + std::string(7, '\0') + std::string(4, '\0');
    // The number after the mask flag sets the reserved bits: 4 is RSV1, which needs compression to
    // be negotiated, and 2 is RSV2.
    const std::vector<Malformed> cases = {
        {"unmasked client frame", true, frame(BinaryMessage, "x", true, false)},
        {"masked server frame", false, frame(BinaryMessage, "x", true, true)},
        {"reserved bit without extension", true, frame(BinaryMessage, "x", true, true, 4)},
        {"reserved bit 2", true, frame(BinaryMessage, "x", true, true, 2)},
        {"unknown opcode", true, frame(3, "x")},
        {"unknown control opcode", true, frame(11, "x")},
        {"126-byte ping", true, pingIn126},
        {"fragmented ping", true, frame(PingMessage, "x", false)},
        {"impossible length", true, hugeLength},
        {"continuation with nothing to continue", true, frame(ContinuationFrame, "x")},
        {"new message inside a fragmented one", true, frame(BinaryMessage, "a", false) + frame(BinaryMessage, "b")},
        {"one-byte close payload", true, frame(CloseMessage, "x")},
        {"close code 1005 on the wire", true, frame(CloseMessage, std::string("\x03\xed", 2))},
    };
    for (const auto& c : cases) {
        auto r = makeRaw(c.server);
        r.raw->write(c.wire.data(), c.wire.size());
        EXPECT_THROW(r.ws->ReadMessage(), Error) << c.name;
        // The fault stays with the connection: a second read fails too and does not carry on in
        // the middle of a broken stream.
        EXPECT_THROW(r.ws->ReadMessage(), Error) << c.name << " (again)";
        // The peer gets a protocol-error close frame, then end of stream.
        std::string back = readAll(*r.raw);
        // Yields the decoded header together with its size in bytes, which is where the payload
        // starts.
        auto h = DecodeHeader(reinterpret_cast<const uint8_t*>(back.data()), back.size());
        ASSERT_TRUE(h) << c.name;
        EXPECT_EQ(h->first.opcode, CloseMessage) << c.name;
        std::string payload = back.substr(h->second);
        // An endpoint in the client role masks what it sends, so its payload has to be unmasked
        // before it can be compared.
        if (h->first.masked) ApplyMask(reinterpret_cast<uint8_t*>(payload.data()), payload.size(), h->first.mask, 0);
        // 0x03ea is 1002, the code for a protocol error.
        EXPECT_EQ(payload, std::string("\x03\xea", 2)) << c.name;
    }
}

// Text must be UTF-8 across fragment borders; a fault closes with 1007.
TEST(WsConn, TextOrCloseReasonThatIsNotUtf8ClosesWith1007) {
    // Holds characters of two, three and four bytes.
    const std::string valid = "h\xc3\xa9llo \xe2\x82\xac \xf0\x9d\x84\x9e";
    auto fine = makeRaw(true);
    // The cuts fall inside characters: the first fragment ends after one of the two bytes of c3
    // a9, the second after two of the three bytes of e2 82 ac. Checking each fragment by itself
    // would refuse this valid text.
    const std::string wire = frame(TextMessage, valid.substr(0, 2), false) + frame(ContinuationFrame, valid.substr(2, 7), false) +
                             frame(ContinuationFrame, valid.substr(9)) + frame(BinaryMessage, "\xff\xfe");
    fine.raw->write(wire.data(), wire.size());
    EXPECT_EQ(fine.ws->ReadMessage().second, valid);
    EXPECT_EQ(fine.ws->ReadMessage().second, "\xff\xfe");  // binary is not looked at

    // Most faults show in a single byte sequence. The cut-off one shows only at the end of the
    // message, when the empty last fragment leaves e2 82 unfinished. In the close reason, c3 asks
    // for a continuation byte and 28 is not one.
    const std::vector<Malformed> cases = {
        {"byte that never starts a character", true, frame(TextMessage, "ok\xff")},
        {"overlong form", true, frame(TextMessage, "\xc0\xaf")},
        {"surrogate", true, frame(TextMessage, "\xed\xa0\x80")},
        {"past U+10FFFF", true, frame(TextMessage, "\xf4\x90\x80\x80")},
        {"cut off at the end", true, frame(TextMessage, "\xe2\x82", false) + frame(ContinuationFrame, "")},
        {"server side too", false, frame(TextMessage, "\x80", true, false)},
        {"close reason", true, frame(CloseMessage, std::string("\x03\xe8\xc3\x28", 4))},
    };
    for (const auto& c : cases) {
        auto r = makeRaw(c.server);
        r.raw->write(c.wire.data(), c.wire.size());
        EXPECT_THROW(r.ws->ReadMessage(), Error) << c.name;
        std::string back = readAll(*r.raw);
        auto h = DecodeHeader(reinterpret_cast<const uint8_t*>(back.data()), back.size());
        ASSERT_TRUE(h) << c.name;
        EXPECT_EQ(h->first.opcode, CloseMessage) << c.name;
        std::string payload = back.substr(h->second);
        if (h->first.masked) ApplyMask(reinterpret_cast<uint8_t*>(payload.data()), payload.size(), h->first.mask, 0);
        // 0x03ef is 1007, so a text fault is told apart from the 1002 of other protocol errors.
        EXPECT_EQ(payload, std::string("\x03\xef", 2)) << c.name;
    }
}

TEST(WsConn, CompressedFrameAcceptedOnlyWhenNegotiated) {
    // Compression is negotiated here, so RSV1 is allowed in principle and only its place can make
    // it wrong.
    auto r = makeRaw(true, true);
    // "abc" deflated raw without the sync-flush tail
    const std::string z("\x4a\x4c\x4a\x06\x00", 5);
    const std::string wire = frame(BinaryMessage, z, true, true, 4);
    r.raw->write(wire.data(), wire.size());
    EXPECT_EQ(r.ws->ReadMessage().second, "abc");
    // The first frame is plain and the continuation sets RSV1, which must fail although the same
    // bit was accepted a moment ago.
    const std::string cont = frame(BinaryMessage, "a", false) + frame(ContinuationFrame, "b", true, true, 4);
    r.raw->write(cont.data(), cont.size());
    EXPECT_THROW(r.ws->ReadMessage(), Error);  // RSV1 is for the first frame only
}

// A refused control frame writes nothing: the next bytes on the wire belong
// to the following message.
TEST(WsConn, OverlongControlPayloadIsRefusedBeforeWriting) {
    auto r = makeRaw(true);
    // 125 bytes is the largest control payload, so this ping goes out and must be the first thing
    // on the wire.
    r.ws->WriteControl(PingMessage, std::string(125, 'p'), {});
    // Both ways of sending a control frame have to refuse it. The unary plus turns each lambda
    // into a plain function pointer, giving the list a single element type.
    for (auto write : {+[](Conn& c) { c.WriteControl(PingMessage, std::string(126, 'p'), {}); },
                       +[](Conn& c) { c.WriteMessage(PingMessage, std::string(126, 'p')); }}) {
        try {
            write(*r.ws);
            ADD_FAILURE() << "126-byte ping accepted";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "websocket: invalid control frame");
        }
    }
    r.ws->WriteMessage(BinaryMessage, "z");
    r.ws->Close();
    const std::string wire = readAll(*r.raw);
    // 0x7d is 125, the length of the ping that was allowed. The data frame follows directly, so
    // neither refused call left a header or part of a payload behind.
    EXPECT_EQ(wire, std::string("\x89\x7d", 2) + std::string(125, 'p') + "\x82\x01z");
}

// One writer sends big data messages while another sends pings; the reader
// must see every message whole and every ping payload exact.
TEST(WsConn, ConcurrentDataAndPingStayIntact) {
    // Each message of 200000 bytes takes many writes, which gives the pings from the other thread
    // plenty of chances to land in between.
    auto pr = makePair(false, 0);
    constexpr int kRounds = 200;
    const std::string big = pattern(200000, 7);
    std::atomic<int> pings{0};
    std::atomic<bool> badPing{false};
    pr.server->SetPingHandler([&](const std::string& p) {
        // The running count gives the number each ping must carry, so a lost, repeated or
        // reordered ping is caught as well as a damaged one.
        if (p != "{\"ping\":" + std::to_string(pings.load()) + "}") badPing = true;
        ++pings;
    });
    std::thread data([&] {
        for (int i = 0; i < kRounds; ++i) pr.client->WriteMessage(BinaryMessage, big);
    });
    std::thread ctl([&] {
        for (int i = 0; i < kRounds; ++i) pr.client->WriteMessage(PingMessage, "{\"ping\":" + std::to_string(i) + "}");
        // Written by the ping thread after its last ping, so once the reader has "done" it has
        // passed every ping.
        pr.client->WriteMessage(TextMessage, "done");
    });
    int datas = 0;
    // The two writers finish in either order, so the loop needs both "done" and all 200 data
    // messages. Stopping at the first of them could leave a writer blocked and the joins waiting.
    for (bool done = false; !done || datas < kRounds;) {
        auto [t, m] = pr.server->ReadMessage();
        if (t == TextMessage) {
            done = true;
        } else {
            EXPECT_TRUE(m == big) << "round " << datas;
            ++datas;
        }
    }
    ctl.join();
    data.join();
    EXPECT_EQ(pings.load(), kRounds);
    EXPECT_FALSE(badPing.load());
}

// The ends every connection comes to are results of Next, the same at every
// later read; ReadMessage throws them as it always did, and the close frame
// is answered as before.
TEST(WsConn, ExpectedEndsAreResultsThatStay) {
    using K = ReadEnd::Kind;
    // The bytes the peer sends before its stream ends, and the end that Next must then report.
    struct Case {
        const char* name;
        std::string wire;  // from the peer; then its end of stream
        K kind;
        int code;
        std::string what;
        std::string reply;  // the close frame's payload sent back
        std::string partial = {};  // of a message the end cut short
    };
    // A close reply repeats the code but not the reason, so "bye" is absent from it, and 1005 is
    // answered with an empty payload because it may not be sent. In the last case 9 bytes are 2 of
    // header, 4 of mask key and 3 of payload, so "abc" is what still gets through.
    const Case cases[] = {
        {"normal close with reason", frame(CloseMessage, std::string("\x03\xe8" "bye", 5)), K::CloseFrame, 1000,
         "websocket: close 1000 (normal): bye", std::string("\x03\xe8", 2)},
        {"going away", frame(CloseMessage, std::string("\x03\xe9", 2)), K::CloseFrame, 1001,
         "websocket: close 1001 (going away)", std::string("\x03\xe9", 2)},
        {"application code", frame(CloseMessage, std::string("\x0f\xa1", 2)), K::CloseFrame, 4001,
         "websocket: close 4001", std::string("\x0f\xa1", 2)},
        {"no status", frame(CloseMessage, ""), K::CloseFrame, 1005, "websocket: close 1005 (no status)", ""},
        {"inside a fragmented message", frame(BinaryMessage, "ab", false) + frame(CloseMessage, std::string("\x03\xe8", 2)),
         K::CloseFrame, 1000, "websocket: close 1000 (normal)", std::string("\x03\xe8", 2), "ab"},
        {"end of stream", "", K::EndOfStream, 0, "unexpected EOF", ""},
        {"end of stream inside a frame", frame(BinaryMessage, "abcdef").substr(0, 9), K::EndOfStream, 0,
         "unexpected EOF", "", "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = makeRaw(true);
        r.raw->write(c.wire.data(), c.wire.size());
        // Ends only the peer's sending side; the connection stays open the other way, so the reply
        // can be read further down.
        r.raw->closeWrite();
        auto next = r.ws->Next();
        // For a message that was cut short, Next first returns the message. Its reader gives the
        // bytes that came and then 0, just as for a complete message, so only the following Next
        // tells that the connection ended.
        if (!c.partial.empty()) {
            ASSERT_EQ(next.end, nullptr);
            char buf[16];
            std::string got;
            for (size_t n; (n = next.reader.Read(buf, sizeof buf)) > 0;) got.append(buf, n);
            EXPECT_EQ(got, c.partial);
            next = r.ws->Next();
        }
        ASSERT_NE(next.end, nullptr);
        // The same object as End() returns, not merely an equal one.
        EXPECT_EQ(next.end, r.ws->End());
        EXPECT_EQ(next.end->kind(), c.kind);
        EXPECT_EQ(next.end->code(), c.code);
        EXPECT_EQ(next.end->what(), c.what);
        EXPECT_EQ(r.ws->Next().end, next.end);  // it stays
        // ReadMessage has no result to carry an end, so it throws: CloseError for a close frame,
        // NetError for the end of the stream, with the same text as the end.
        try {
            r.ws->ReadMessage();
            ADD_FAILURE() << "read a message";
        } catch (const CloseError& e) {
            EXPECT_EQ(c.kind, K::CloseFrame);
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(e.what(), c.what);
        } catch (const tq::net::NetError& e) {
            EXPECT_TRUE(e.eof());
            EXPECT_EQ(c.kind, K::EndOfStream);
            EXPECT_EQ(e.what(), c.what);
        }
        if (c.kind != K::CloseFrame) continue;
        r.ws->Close();
        const std::string back = readAll(*r.raw);
        auto h = DecodeHeader(reinterpret_cast<const uint8_t*>(back.data()), back.size());
        ASSERT_TRUE(h);
        EXPECT_EQ(h->first.opcode, CloseMessage);
        // The endpoint is the server side, so the reply is unmasked and can be compared as it
        // stands.
        EXPECT_EQ(back.substr(h->second), c.reply);
    }
    // A fault is no end: it is thrown, by every read.
    auto bad = makeRaw(true);
    const std::string unmasked = frame(BinaryMessage, "x", true, false);
    bad.raw->write(unmasked.data(), unmasked.size());
    // A client frame without a mask is a fault. Next throws for it, both times, and End() stays
    // null, so a caller cannot mistake it for an orderly finish.
    EXPECT_THROW(bad.ws->Next(), Error);
    EXPECT_THROW(bad.ws->Next(), Error);
    EXPECT_EQ(bad.ws->End(), nullptr);
}

// Nothing makes the close wait until the reader has blocked, so it may come before or during Next;
// both must give the same ClosedHere end.
TEST(WsConn, CloseWakesABlockedReaderWithAnEnd) {
    auto pr = makePair();
    const ReadEnd* end = nullptr;
    std::thread t([&] { end = pr.server->Next().end; });
    pr.server->Close();
    // The join has to come before `end` is looked at, since the other thread writes that plain
    // pointer.
    t.join();
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->kind(), ReadEnd::Kind::ClosedHere);
    EXPECT_NE(end->what().find("use of closed network connection"), std::string::npos) << end->what();
    // A read after the local close throws a NetError that says closed, with the text Next already
    // reported.
    try {
        pr.server->ReadMessage();
        ADD_FAILURE();
    } catch (const tq::net::NetError& e) {
        EXPECT_TRUE(e.closed());
        EXPECT_EQ(e.what(), end->what());
    }
}

}  // namespace
