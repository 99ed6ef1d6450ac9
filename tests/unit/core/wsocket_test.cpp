/*
 * Joins two WSocket ends in one process and checks what one end sees of the other's data, pings
 * and close. Each test takes a fresh pair from MakeWsPair; tests that send data write it through
 * p.gw and read it through p.agent. ReadMessage does not return a ping but hands it to the handler
 * on the way, so the handler is set before the first read, and PingLog is checked only after a
 * data message sent behind the ping has been read.
 */
#include "core/tunnel/wsocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/ws/error.h"
#include "net/ws/frame.h"
#include "unit/core/ws_pair.h"

namespace tq::core {
namespace {

using namespace std::chrono_literals;
using net::ws::BinaryMessage;
using net::ws::PingMessage;

// Collects the pings a reading task sees, in order, beside its data messages.
struct PingLog {
    std::mutex mu;
    std::vector<std::string> pings;
    void install(WSocket& ws) {
        ws.SetPingHandler([this](const std::string& p) {
            std::lock_guard lk(mu);
            pings.push_back(p);
        });
    }
};

TEST(WSocket, PingAndLargeDataWrittenTogetherArriveIntact) {
    auto p = test::MakeWsPair();
    PingLog log;
    log.install(*p.agent);
    constexpr int kRounds = 200;
    std::string big(256 * 1024, '\0');
    // The bytes run 3, 10, 17 and so on and repeat only after 256, so a ping that landed inside
    // the message, or a shifted piece of it, makes the comparison fail.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);

    // The rounds send 200 times 256 KiB, 50 MiB in all; without a reader at work the writes would
    // block once the socket buffers are full.
    auto reader = std::async(std::launch::async, [&] {
        int ok = 0;
        for (int r = 0; r < kRounds; ++r) {
            auto [type, data] = p.agent->ReadMessage();
            ok += (type == BinaryMessage && data == big);
        }
        return ok;
    });
    // Declared after the future and so destroyed before it: a future from std::async waits for its
    // task when it is destroyed.
    test::Closer closer{p};
    for (int r = 0; r < kRounds; ++r) {
        std::string ping = R"({"a1":"b4","a2":")" + std::to_string(r) + R"("})";
        std::thread pinger([&] { p.gw->WriteMessage(PingMessage, ping); });
        p.gw->WriteMessage(BinaryMessage, big);
        // Joining in each round keeps the string alive for the thread and the pings in the order
        // checked below.
        pinger.join();
    }
    ASSERT_EQ(reader.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(reader.get(), kRounds);
    // The last ping may still be in flight behind the last data message.
    p.gw->WriteMessage(BinaryMessage, "end");
    EXPECT_EQ(p.agent->ReadMessage().second, "end");
    std::lock_guard lk(log.mu);
    ASSERT_EQ(log.pings.size(), static_cast<size_t>(kRounds));
    for (int r = 0; r < kRounds; ++r) EXPECT_EQ(log.pings[r], R"({"a1":"b4","a2":")" + std::to_string(r) + R"("})");
}

TEST(WSocket, CompressionLevelOutsideRangeFails) {
    auto p = test::MakeWsPair();
    for (int64_t level : {-2, -1, 0, 9}) EXPECT_NO_THROW(p.gw->SetCompressionLevel(level)) << level;
    // The last value would become 5 if it were cut to 32 bits, so the range has to be checked on
    // all 64.
    for (int64_t level : {int64_t{-3}, int64_t{10}, (int64_t{1} << 32) + 5}) {
        try {
            p.gw->SetCompressionLevel(level);
            ADD_FAILURE() << level;
        } catch (const net::ws::Error& e) {
            EXPECT_STREQ(e.what(), "websocket: invalid compression level");
        }
    }
}

TEST(WSocket, OverlongPingIsRefusedAndNothingIsWritten) {
    auto p = test::MakeWsPair();
    PingLog log;
    log.install(*p.agent);
    // A ping carries 125 bytes at most: 126 is the first length refused, and the log must end up
    // with only the one that passed.
    EXPECT_THROW(p.gw->WriteMessage(PingMessage, std::string(126, 'x')), net::ws::Error);
    p.gw->WriteMessage(PingMessage, std::string(125, 'y'));
    p.gw->WriteMessage(BinaryMessage, "after");
    auto [type, data] = p.agent->ReadMessage();
    EXPECT_EQ(type, BinaryMessage);
    EXPECT_EQ(data, "after");
    std::lock_guard lk(log.mu);
    EXPECT_EQ(log.pings, std::vector<std::string>{std::string(125, 'y')});
}

TEST(WSocket, BlockedReadDelaysNeitherWritesNorClose) {
    auto p = test::MakeWsPair();
    auto reading = std::async(std::launch::async, [&] { return p.gw->ReadMessage(); });
    test::Closer closer{p};
    std::this_thread::sleep_for(50ms);  // let the read block first
    p.gw->WriteMessage(BinaryMessage, "while reading");
    // The agent sends nothing, so the read does not end by itself; a call here that waited for it
    // would hang the test.
    p.gw->SetCompressionLevel(1);
    p.gw->SetWriteDeadline({});
    EXPECT_EQ(p.agent->ReadMessage().second, "while reading");
    p.gw->Close();
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
    EXPECT_ANY_THROW(reading.get());
    EXPECT_ANY_THROW(p.gw->WriteMessage(BinaryMessage, "closed"));
}

TEST(WSocket, HandlerFailureEndsTheRead) {
    auto p = test::MakeWsPair();
    p.agent->SetPingHandler([](const std::string& payload) {
        if (!payload.empty()) throw std::runtime_error("client not found");
    });
    p.gw->WriteMessage(PingMessage, "");  // ignored by the handler
    p.gw->WriteMessage(PingMessage, "x");
    try {
        p.agent->ReadMessage();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "client not found");
    }
}

TEST(WSocket, NextLetsHandlersRunAndDiscardsData) {
    auto p = test::MakeWsPair();
    PingLog log;
    log.install(*p.agent);
    p.gw->WriteMessage(BinaryMessage, "dropped");
    p.gw->WriteMessage(PingMessage, "p1");
    p.gw->WriteMessage(BinaryMessage, "kept");
    // The payload of the first message is left unread here; the read that follows has to skip it
    // and give p1 to the handler before it returns.
    EXPECT_EQ(p.agent->Next().type, BinaryMessage);
    EXPECT_EQ(p.agent->ReadMessage().second, "kept");
    std::lock_guard lk(log.mu);
    EXPECT_EQ(log.pings, std::vector<std::string>{"p1"});
}

TEST(WSocket, RemoteAddrIsThePeersAddress) {
    auto p = test::MakeWsPair();
    EXPECT_EQ(p.gw->RemoteAddr(), p.agent->UnderlyingConn()->LocalAddr());
    EXPECT_EQ(p.gw->RemoteAddr().rfind("127.0.0.1:", 0), 0u);
}

}  // namespace
}  // namespace tq::core
