/*
 * Drives a one-value channel through a blocked send, a timed-out receive and a close that must
 * release a waiting receiver.
 */
#include <gtest/gtest.h>

#include <thread>

#include "util/chan.h"

using namespace std::chrono_literals;
using tq::util::Chan;

TEST(Chan, SendBlocksWhileFullAndCloseWakesEveryone) {
    Chan<int> c;
    ASSERT_TRUE(c.send(1));
    EXPECT_FALSE(c.trySend(2));  // room for one value only
    std::thread t([&] { EXPECT_TRUE(c.send(3)); });
    EXPECT_EQ(c.recv(), 1);
    t.join();
    EXPECT_EQ(c.recv(), 3);
    EXPECT_EQ(c.recvFor(10ms), std::nullopt);

    std::thread waiter([&] { EXPECT_EQ(c.recv(), std::nullopt); });
    // Gives waiter time to block inside recv before the close.
    std::this_thread::sleep_for(20ms);
    c.close();
    waiter.join();
    EXPECT_FALSE(c.send(4));
}
