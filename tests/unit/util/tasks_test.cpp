#include "util/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/within.h"
#include "util/chan.h"
#include "util/log.h"
#include "util/timers.h"

namespace tq::util {
namespace {

using namespace std::chrono_literals;

using test::Within;

TEST(TaskGroup, JoinWaitsForEveryTaskThenRefusesNewOnes) {
    auto g = TaskGroup::Make("join");
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::atomic<int> ended{0};
    for (int i = 0; i < 3; ++i)
        g->Start("worker", [gate, &ended] {
            gate.wait();
            ++ended;
        });
    // A task started by a task while Join waits is waited for too.
    g->Start("parent", [g, gate, &ended] {
        gate.wait();
        g->Start("child", [&ended] {
            std::this_thread::sleep_for(20ms);
            ++ended;
        });
    });
    std::thread opener([&] {
        std::this_thread::sleep_for(30ms);
        release.set_value();
    });
    EXPECT_EQ(g->Join(5s), 0u);
    EXPECT_EQ(ended.load(), 4);
    opener.join();

    bool ran = false;
    TaskHandle late = g->Start("late", [&ran] { ran = true; });
    EXPECT_TRUE(late.Done());
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(ran);
    EXPECT_EQ(g->Running(), 0u);
}

TEST(TaskGroup, JoinReportsTasksThatOutliveTheBound) {
    Init("gateway", "0", false);
    auto g = TaskGroup::Make("slow");
    Chan<int> stop;
    TaskHandle h = g->Start("stuck", [&stop] { stop.recv(); });
    testing::internal::CaptureStdout();
    EXPECT_EQ(g->Join(50ms), 1u);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[task stuck of slow did not end within 50 ms.]"), std::string::npos) << out;
    stop.send(1);
    EXPECT_TRUE(h.WaitFor(5s));
}

TEST(TaskGroup, JoinFromInsideATaskDoesNotWaitForItself) {
    auto g = TaskGroup::Make("self");
    std::atomic<size_t> left{99};
    std::atomic<bool> siblingEnded{false};
    g->Start("sibling", [&] {
        std::this_thread::sleep_for(30ms);
        siblingEnded = true;
    });
    TaskHandle joiner = g->Start("joiner", [g, &left] { left = g->Join(5s); });
    ASSERT_TRUE(joiner.WaitFor(5s));  // within far less than the bound
    EXPECT_EQ(left.load(), 0u);
    EXPECT_TRUE(siblingEnded.load());
}

TEST(TaskGroup, AFailureIsReportedAndEndsOnlyItsTask) {
    Init("gateway", "0", false);
    auto g = TaskGroup::Make("faults");
    Chan<int> go;
    std::atomic<bool> otherFinished{false};
    TaskHandle other = g->Start("other", [&] {
        go.recv();
        otherFinished = true;
    });
    testing::internal::CaptureStdout();
    TaskHandle bad = g->Start("badTask", [] { throw std::runtime_error("went wrong"); });
    ASSERT_TRUE(bad.WaitFor(5s));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[badTask went wrong]"), std::string::npos) << out;
    EXPECT_FALSE(other.Done());
    go.send(1);
    EXPECT_TRUE(other.WaitFor(5s));
    EXPECT_TRUE(otherFinished.load());
}

TEST(TaskGroup, ThreadsAreReused) {
    auto g = TaskGroup::Make("reuse");
    ASSERT_TRUE(g->Start("one", [] {}).WaitFor(5s));
    // The thread goes idle just after its task is marked done.
    ASSERT_TRUE(Within(5s, [] { return TaskPoolCounts().idle >= 1 && TaskPoolCounts().busy == 0; }));
    const PoolCounts before = TaskPoolCounts();
    Chan<int> go;
    TaskHandle two = g->Start("two", [&go] { go.recv(); });
    ASSERT_TRUE(Within(5s, [] { return TaskPoolCounts().busy == 1; }));
    const PoolCounts during = TaskPoolCounts();
    EXPECT_EQ(during.busy + during.idle, before.busy + before.idle);  // no thread was made for it
    go.send(1);
    EXPECT_TRUE(two.WaitFor(5s));
}

TEST(Timers, AfterRunsOnceAndCancelStopsItAndDropsItsCaptures) {
    auto g = TaskGroup::Make("after");
    std::atomic<int> runs{0};
    Timer once = After(*g, 10ms, "once", [&runs] { ++runs; });
    ASSERT_TRUE(Within(5s, [&] { return runs.load() == 1 && !once.Active(); }));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_FALSE(once.Cancel());  // it ran already

    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    Timer later = After(*g, 1h, "later", [held, &runs] { ++runs; });
    held.reset();
    EXPECT_FALSE(watch.expired());
    EXPECT_TRUE(later.Cancel());
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(later.Active());
    EXPECT_FALSE(later.Cancel());
}

TEST(Timers, EveryNeverOverlapsAndStopsOnCancel) {
    auto g = TaskGroup::Make("every");
    std::atomic<int> inside{0}, most{0}, runs{0};
    Timer tick = Every(*g, 5ms, "tick", [&] {
        most = std::max(most.load(), ++inside);
        std::this_thread::sleep_for(15ms);  // longer than the period
        ++runs;
        --inside;  // last: once nothing is inside, the count is final
    });
    ASSERT_TRUE(Within(5s, [&] { return runs.load() >= 4; }));
    EXPECT_TRUE(tick.Cancel());
    ASSERT_TRUE(Within(5s, [&] { return inside.load() == 0; }));
    const int stopped = runs.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runs.load(), stopped);
    EXPECT_EQ(most.load(), 1);
    EXPECT_FALSE(tick.Active());
}

// A fast run of a repeating entry may end before the timer thread has
// looked at its start; the entry must go on all the same.
TEST(Timers, EveryWithAnInstantRunKeepsTicking) {
    auto g = TaskGroup::Make("instant");
    std::atomic<int> runs{0};
    Timer tick = Every(*g, 1ms, "instant", [&runs] { ++runs; });
    EXPECT_TRUE(Within(5s, [&] { return runs.load() >= 200; })) << runs.load();
    EXPECT_TRUE(tick.Active());
    tick.Cancel();
    g->Join(5s);  // a run in progress still counts into `runs`
}

TEST(Timers, JoinCancelsTheGroupsTimers) {
    auto g = TaskGroup::Make("owner");
    auto other = TaskGroup::Make("bystander");
    std::atomic<int> runs{0}, otherRuns{0};
    Timer a = After(*g, 50ms, "a", [&runs] { ++runs; });
    Timer e = Every(*g, 10ms, "e", [&runs] { ++runs; });
    Timer keep = After(*other, 20ms, "keep", [&otherRuns] { ++otherRuns; });
    g->Join(1s);
    const int atJoin = runs.load();
    EXPECT_FALSE(a.Active());
    EXPECT_FALSE(e.Active());
    EXPECT_TRUE(Within(5s, [&] { return otherRuns.load() == 1; }));
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(runs.load(), atJoin);
}

}  // namespace
}  // namespace tq::util
