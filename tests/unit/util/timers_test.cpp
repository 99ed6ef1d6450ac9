// Timer entries of a task group: a repeating entry whose runs end at once
// keeps running.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "util/tasks.h"
#include "util/timers.h"

namespace tq::util {
namespace {

// A run that ends before its start is looked at must not be taken for one
// the group refused: that dropped the function of an entry already
// rescheduled, and its next run failed.
TEST(Timers, RepeatingEntryWithInstantRunsKeepsRunning) {
    auto group = TaskGroup::Make("timers-test");
    std::atomic<int> runs{0};
    auto timer = Every(*group, std::chrono::milliseconds(1), "tick", [&] { ++runs; });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (runs < 200 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(runs.load(), 200);
    EXPECT_TRUE(timer.Active());
    group->Join(std::chrono::seconds(5));
    EXPECT_FALSE(timer.Active());
}

}  // namespace
}  // namespace tq::util
