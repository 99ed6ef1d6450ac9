// Timer entries of a task group: a repeating entry whose runs end at once
// keeps running; an entry whose task no thread can be made for is logged
// and tried again, and the process goes on.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "util/log.h"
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

// Reads the pipe into `seen` until it holds `text`; false after `bound`.
bool ReadUntil(int fd, const std::string& text, std::string& seen, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (seen.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        seen.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// In a process of its own: with no thread to be had (RLIMIT_NPROC of 0, as
// an unprivileged user, since root is not bound by it) a due entry's start
// fails on the timer thread. It is logged, the process goes on, and once
// threads can be made again the entry runs. Exit status 0 when all held.
[[noreturn]] void RunWithoutThreads() {
    int out[2];
    if (::pipe(out) != 0) std::_Exit(2);
    ::dup2(out[1], STDOUT_FILENO);
    Init("gateway", "0", false);
    auto group = TaskGroup::Make("starved");
    // The timer thread is made while threads can be, by an entry that never
    // comes due; the pool holds no thread (an idle one ends within 20 s),
    // so the next task needs a new one.
    After(*group, std::chrono::hours(1), "never", [] {}).Cancel();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((TaskPoolCounts().idle > 0 || TaskPoolCounts().busy > 0) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
    rlimit saved{};
    ::getrlimit(RLIMIT_NPROC, &saved);
    rlimit none = saved;
    none.rlim_cur = 0;
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(4);

    std::atomic<bool> ran{false};
    After(*group, std::chrono::milliseconds(0), "late", [&] { ran = true; });
    std::string seen;
    const bool logged = ReadUntil(out[0], "[timer late of starved could not start:", seen, std::chrono::seconds(10));
    const bool notYet = !ran.load();
    ::setrlimit(RLIMIT_NPROC, &saved);
    const auto again = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ran && std::chrono::steady_clock::now() < again) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::fprintf(stderr, "%s\nlogged=%d notYet=%d ran=%d\n", seen.c_str(), logged, notYet, ran.load());
    std::_Exit(logged && notYet && ran ? 0 : 1);
}

TEST(TimersDeathTest, AnEntryWhoseTaskCannotStartIsLoggedAndTriedAgain) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RunWithoutThreads(), testing::ExitedWithCode(0), "logged=1 notYet=1 ran=1");
}

}  // namespace
}  // namespace tq::util
