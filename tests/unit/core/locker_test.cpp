#include "core/tunnel/locker.h"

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

// A closed map files nothing, whichever way a caller tries, while what it
// held stays reachable for the teardown that follows.
TEST(Locker, ClosedMapRefusesEveryInsertAndKeepsWhatItHeld) {
    Locker<int> m;
    m.Set("held", 1);
    m.Set("gone", 2);
    const auto held = m.Close();
    ASSERT_EQ(held.size(), 2u);
    int draws = 0;
    EXPECT_FALSE(m.Set("new", 3));
    EXPECT_FALSE(m.Set("held", 4));
    EXPECT_FALSE(m.Insert("new", 3));
    EXPECT_FALSE(m.InsertFresh([&] { return "fresh" + std::to_string(++draws); }, 3));
    m.Modify("new", [](std::optional<int>& v) { v = 3; });
    m.Modify("held", [](std::optional<int>& v) { v = *v + 10; });
    EXPECT_EQ(m.Take("gone"), 2);
    EXPECT_FALSE(m.Has("new"));
    EXPECT_EQ(m.Get("held"), 11);
    EXPECT_EQ(m.Len(), 1u);
    EXPECT_EQ(m.Close().size(), 1u);
}

// Inserts racing the close: each one either is in the map the close hands
// back, or was told it was refused; none is filed unseen.
TEST(Locker, InsertsRacingTheCloseAreEitherHandedBackOrRefused) {
    for (int round = 0; round < 20; ++round) {
        Locker<int> m;
        std::atomic<int> refused{0};
        std::vector<Locker<int>::Entry> handedBack;
        together(5, [&](int i) {
            if (i == 0) {
                handedBack = m.Close();
                return;
            }
            for (int k = 0; k < 200; ++k)
                if (!m.InsertFresh([&] { return std::to_string(i) + ":" + std::to_string(k); }, k)) ++refused;
        });
        EXPECT_EQ(handedBack.size() + refused, 4u * 200);
        EXPECT_EQ(m.Len(), handedBack.size());
    }
}

// A fresh key is drawn again while the drawn one is taken.
TEST(Locker, InsertFreshDrawsAgainWhileTheKeyIsTaken) {
    Locker<int> m;
    m.Set("a", 1);
    m.Set("b", 2);
    const char* draws[] = {"a", "b", "c"};
    int n = 0;
    EXPECT_EQ(m.InsertFresh([&] { return std::string(draws[n++]); }, 3), "c");
    EXPECT_EQ(n, 3);
    EXPECT_EQ(m.Get("c"), 3);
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
    // Closed, it hands back what it holds and files nothing more.
    ASSERT_EQ(supers.Close().size(), 1u);
    EXPECT_FALSE(supers.Add("gw:2", old, t0));
    EXPECT_FALSE(supers.Get("gw:2"));
    EXPECT_TRUE(supers.Delete("gw:1"));
}

}  // namespace
}  // namespace tq::core
