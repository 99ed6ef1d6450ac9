// The first end decides once: of many threads ending at the same moment
// exactly one wins, and what runs before the end is either seen by the
// winner or refused.
#include "util/first_end.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace tq::util {
namespace {

TEST(FirstEnd, ManyEndAtOnceExactlyOneWins) {
    constexpr int kThreads = 16;
    for (int round = 0; round < 200; ++round) {
        FirstEnd end;
        std::atomic<int> winners{0}, ranInside{0};
        std::latch start(kThreads);
        std::vector<std::thread> ts;
        for (int i = 0; i < kThreads; ++i)
            ts.emplace_back([&, i] {
                start.arrive_and_wait();
                const bool won = i % 2 ? end.Take() : end.Take([&] { ++ranInside; });
                if (won) ++winners;
            });
        for (auto& t : ts) t.join();
        ASSERT_EQ(winners.load(), 1);
        ASSERT_LE(ranInside.load(), 1);
        EXPECT_TRUE(end.Taken());
        EXPECT_FALSE(end.Take());
    }
}

// Something attached before the end is always seen by the winner; one
// attached after is refused, so it is never left behind.
TEST(FirstEnd, WhatComesBeforeTheEndIsSeenByTheWinner) {
    for (int round = 0; round < 500; ++round) {
        FirstEnd end;
        bool attached = false, seen = false;
        std::latch start(2);
        bool accepted = false;
        std::thread attach([&] {
            start.arrive_and_wait();
            accepted = end.UnlessTaken([&] { attached = true; });
        });
        std::thread finish([&] {
            start.arrive_and_wait();
            end.Take([&] { seen = attached; });
        });
        attach.join();
        finish.join();
        ASSERT_EQ(accepted, seen) << "an attachment was accepted but the winner did not see it, or the reverse";
    }
}

}  // namespace
}  // namespace tq::util
