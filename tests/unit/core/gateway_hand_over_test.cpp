// The hand-over of a client's messages to its session: a pairing that comes
// while messages stream in neither loses nor reorders one, and what may be
// held before the pairing is bounded.
#include "core/gateway_hand_over.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "unit/core/ws_pair.h"

namespace tq::core {
namespace {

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
    EXPECT_THROW(h.Write("y"), HoldOverflow);
    EXPECT_TRUE(h.Pair("S", serverSide(p.gw)));
    EXPECT_FALSE(h.Pair("T", serverSide(p.gw)));
    EXPECT_EQ(p.agent->ReadMessage().second.size(), HOLD_LIMIT);
    auto ended = h.End();
    EXPECT_EQ(ended.sessionId, "S");

    SessionHandOver gone("0123456789", false);
    gone.End();
    EXPECT_FALSE(gone.Pair("S", serverSide(p.gw))) << "a client whose reader ended takes no session";
}

}  // namespace
}  // namespace tq::core
