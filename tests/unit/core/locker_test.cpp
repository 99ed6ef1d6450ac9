#include "core/locker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tq::core {
namespace {

// Runs `n` copies of `f(i)` at once and waits for all.
template <typename F>
void together(int n, F f) {
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i) ts.emplace_back([&, i] { f(i); });
    for (auto& t : ts) t.join();
}

TEST(Locker, ConcurrentCountersLoseNoUpdate) {
    eLocker errs;
    together(8, [&](int) {
        for (int k = 0; k < 2000; ++k)
            errs.Modify("gw:" + std::to_string(k % 4), [](std::optional<int64_t>& v) { v = v.value_or(0) + 1; });
    });
    int64_t total = 0;
    for (const auto& [key, n] : errs.Entries()) total += n;
    EXPECT_EQ(total, 8 * 2000);
    EXPECT_EQ(errs.Get("gw:0"), 8 * 500);
    // Resetting removes the entry.
    errs.Modify("gw:0", [](std::optional<int64_t>& v) { v.reset(); });
    EXPECT_FALSE(errs.Has("gw:0"));
}

TEST(Locker, OnlyOneTakerAndOneInserterWin) {
    Locker<std::string> pool;
    for (int round = 0; round < 50; ++round) {
        pool.Set("bind", "conn");
        std::atomic<int> taken{0}, inserted{0};
        together(6, [&](int i) {
            if (pool.Take("bind")) ++taken;
            if (pool.Insert("super", std::to_string(i))) ++inserted;
        });
        EXPECT_EQ(taken, 1);
        EXPECT_EQ(inserted, 1);
        EXPECT_TRUE(pool.Delete("super"));
    }
}

TEST(Locker, WalksStayConsistentWhileOthersInsertAndDelete) {
    Locker<int> m;
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread writer([&] {
        for (int k = 0; k < 20000; ++k) {
            m.Set("k" + std::to_string(k % 64), k % 64);
            m.Delete("k" + std::to_string((k + 32) % 64));
        }
        stop = true;
    });
    together(3, [&](int) {
        while (!stop) {
            for (const auto& [key, v] : m.Entries())
                if (key != "k" + std::to_string(v)) ++bad;
            auto hit = m.FindFirst([](const std::string& key, int) { return key.find('7') != std::string::npos; });
            if (hit && hit->first.find('7') == std::string::npos) ++bad;
            if (m.Len() > 64) ++bad;
        }
    });
    writer.join();
    EXPECT_EQ(bad, 0);
}

TEST(sLocker, EndedConnectionLeavesItsTimeBehind) {
    sLocker supers;
    auto t0 = std::chrono::system_clock::now();
    auto old = std::make_shared<WSocket>(nullptr), newer = std::make_shared<WSocket>(nullptr);
    supers.Add("gw:0", old, t0);
    supers.Add("gw:1", newer, t0);
    supers.Add("gw:0", newer, t0);
    // The ended connection's reader must not remove its successor.
    EXPECT_FALSE(supers.Delete("gw:0", old));
    EXPECT_EQ(supers.Get("gw:0"), newer);
    EXPECT_TRUE(supers.Delete("gw:0", newer));
    EXPECT_FALSE(supers.Get("gw:0"));
    EXPECT_EQ(supers.Established("gw:0"), t0);
    ASSERT_EQ(supers.Entries().size(), 1u);
    EXPECT_EQ(supers.Entries()[0].key, "gw:1");
    EXPECT_EQ(supers.Entries()[0].established, t0);
}

}  // namespace
}  // namespace tq::core
