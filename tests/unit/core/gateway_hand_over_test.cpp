// The hand-over of a client's messages to its session: a pairing that comes
// while messages stream in neither loses nor reorders one, the pairing
// writes nothing (the server side reads only once it is told of the
// session), and what may be held before the pairing is bounded.
#include "core/gateway/gateway_hand_over.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "unit/core/ws_pair.h"

namespace tq::core {
namespace {

// Bound of a wait that ends at once when all is well.
constexpr auto kPairWait = std::chrono::seconds(10);

AgentPtr serverSide(const WSocketPtr& conn) {
    auto o = std::make_shared<conf::Config>();
    o->Id = "srv1";
    return std::make_shared<Agent>(o->Id, conn, o);
}

TEST(SessionHandOver, PairingWhileMessagesArriveKeepsEveryOneInOrder) {
    constexpr int kMessages = 2000;
    for (int pairAt : {0, 1, 500, kMessages}) {
        SCOPED_TRACE(pairAt);
        auto p = test::MakeWsPair();
        test::Closer closer{p};
        auto received = std::async(std::launch::async, [&] {
            std::vector<std::string> got;
            while (got.size() < size_t(kMessages)) got.push_back(p.agent->ReadMessage().second);
            return got;
        });
        SessionHandOver h("0123456789", false);
        std::promise<void> reached;
        std::thread writer([&] {
            for (int i = 0; i < kMessages; ++i) {
                if (i == pairAt) reached.set_value();
                h.Write(std::to_string(i));
            }
            if (pairAt == kMessages) reached.set_value();
        });
        reached.get_future().wait();  // the pairing races with the writes that follow
        EXPECT_TRUE(h.Pair("S", serverSide(p.gw)));
        h.FlushHeld();
        writer.join();
        ASSERT_EQ(received.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        auto got = received.get();
        for (int i = 0; i < kMessages; ++i) ASSERT_EQ(got[i], std::to_string(i));
        EXPECT_EQ(h.SessionId(), "S");
    }
}

TEST(SessionHandOver, HoldsABoundedAmountAndPairsOnlyOnce) {
    auto p = test::MakeWsPair();
    test::Closer closer{p};
    SessionHandOver h("0123456789", false);
    h.Write(std::string(HOLD_LIMIT, 'x'));
    EXPECT_TRUE(h.Pair("S", serverSide(p.gw)));
    EXPECT_FALSE(h.Pair("T", serverSide(p.gw)));
    h.FlushHeld();
    EXPECT_EQ(p.agent->ReadMessage().second.size(), HOLD_LIMIT);
    auto ended = h.End();
    EXPECT_EQ(ended.sessionId, "S");

    // A message the full hold refused leaves a gap: no message after it
    // is held, and no session is paired.
    SessionHandOver full("0123456789", false);
    full.Write(std::string(HOLD_LIMIT, 'x'));
    EXPECT_THROW(full.Write("y"), HoldOverflow);
    EXPECT_THROW(full.Write(""), HoldOverflow);
    EXPECT_FALSE(full.Pair("S", serverSide(p.gw)));
    EXPECT_EQ(full.End().sessionId, "");

    SessionHandOver gone("0123456789", false);
    gone.End();
    EXPECT_FALSE(gone.Pair("S", serverSide(p.gw))) << "a client whose reader ended takes no session";
}

// A server side that does not read yet, with socket buffers far below what is
// held: the pairing returns at once; the held messages go out when flushed,
// and a message the client sends meanwhile waits for them and comes after.
// A reader that ends before the flush still gets its held messages through.
TEST(SessionHandOver, PairingWritesNothingAndTheFlushKeepsOrder) {
    for (bool endEarly : {false, true}) {
        SCOPED_TRACE(endEarly);
        auto p = test::MakeWsPair(4096);
        SessionHandOver h("0123456789", false);
        const std::string first(HOLD_LIMIT / 2, 'a'), second(HOLD_LIMIT / 2, 'b');
        h.Write(first);
        h.Write(second);
        std::shared_future<bool> paired = std::async(std::launch::async, [&] { return h.Pair("S", serverSide(p.gw)); }).share();
        auto later = std::async(std::launch::async, [&] {
            paired.wait();
            if (endEarly) h.End();
            else h.Write("later");
        });
        auto flush = std::async(std::launch::async, [&] {
            paired.wait();
            h.FlushHeld();
        });
        test::Closer closer{p};  // ends a blocked write should the pairing write
        ASSERT_EQ(paired.wait_for(kPairWait), std::future_status::ready) << "the pairing waits for the reader";
        EXPECT_TRUE(paired.get());
        EXPECT_EQ(p.agent->ReadMessage().second, first);
        EXPECT_EQ(p.agent->ReadMessage().second, second);
        if (!endEarly) {
            EXPECT_EQ(p.agent->ReadMessage().second, "later");
        }
        later.get();
        flush.get();
    }
}

}  // namespace
}  // namespace tq::core
