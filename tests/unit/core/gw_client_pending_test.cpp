// The waits of a gw:client's local connections: each is decided once, by
// its b7 (only for the session it was paired with), by a cut, which resets
// the local connection, or by its timer.
#include "core/gw_client/gw_client_pending.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "util/log.h"

namespace tq::core {
namespace {

// A local connection that remembers how it was ended.
class Local : public StreamIntr {
public:
    size_t Read(void*, size_t) override { return 0; }
    size_t Write(const void*, size_t len) override { return len; }
    void SetDeadline(net::Deadline) override {}
    void Close() override { ++closes; }
    void Reset() override { ++resets; }
    int closes = 0, resets = 0;
};

struct Waits : ::testing::Test {
    std::shared_ptr<util::TaskGroup> tasks = util::TaskGroup::Make("pending");
    PendingLocals pending;
    std::shared_ptr<Local> local = std::make_shared<Local>();

    void SetUp() override { util::Init("gw:client", "00", false); }
    void TearDown() override { tasks->Join(std::chrono::seconds(5)); }
    void Wait(std::function<void()> expired = [] {}) {
        pending.Wait(*tasks, "B1", std::make_shared<FuseAgent>("c1", nullptr, local), std::move(expired));
    }
};

TEST_F(Waits, AWaitIsDecidedOnce) {
    struct Case {
        const char* name;
        std::function<void(PendingLocals&)> before;  // what came first
        bool taken;                                  // the b7 of S1 takes it afterwards
        bool cut;                                    // a cut finds it afterwards
    };
    const Case cases[] = {
        {"unpaired: no b7 takes it", [](PendingLocals&) {}, false, true},
        {"paired: its b7 takes it", [](PendingLocals& p) { EXPECT_TRUE(p.Pair("B1", "S1")); }, true, false},
        {"paired once only", [](PendingLocals& p) { p.Pair("B1", "S1"); EXPECT_FALSE(p.Pair("B1", "S2")); }, true, false},
        {"another session's b7 takes nothing", [](PendingLocals& p) { p.Pair("B1", "S2"); }, false, true},
        {"cut first", [](PendingLocals& p) { p.Pair("B1", "S1"); p.Cut("B1", "goes."); }, false, false},
        {"dropped by the teardown", [](PendingLocals& p) { p.Pair("B1", "S1"); p.Drop("B1"); }, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Wait();
        c.before(pending);
        EXPECT_EQ(pending.Take("B1", "S1"), c.taken);
        EXPECT_EQ(pending.Cut("B1", "goes.").has_value(), c.cut);
        EXPECT_FALSE(pending.Has("B1"));
        pending.Clear();
    }
}

TEST_F(Waits, ACutLogsWhyResetsTheLocalConnectionAndHandsBackItsSession) {
    Wait();
    pending.Pair("B1", "S1");
    ::testing::internal::CaptureStdout();
    const auto session = pending.Cut("B1", "finds no session slot free.");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(session, "S1");
    EXPECT_EQ(local->resets, 1);
    EXPECT_EQ(local->closes, 0);
    EXPECT_NE(out.find("[local connection (bind# B1) finds no session slot free.]"), std::string::npos) << out;
}

TEST_F(Waits, ItsTimerRunsWhenNothingDecidedIt) {
    std::mutex mu;
    std::condition_variable cv;
    bool expired = false;
    pending.timeout = std::chrono::milliseconds(20);
    Wait([&] {
        std::lock_guard lk(mu);
        expired = true;
        cv.notify_all();
    });
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return expired; }));
    EXPECT_TRUE(pending.Has("B1"));  // the timer's action decides, with a cut
}

}  // namespace
}  // namespace tq::core
