// The login throttle on a clock the test moves.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "api/oauth2_throttle.h"
#include "unit/api/test_clock.h"

namespace tq::api {
namespace {

using namespace std::chrono_literals;
using test::TestClock;

const Caller stranger{"10.0.0.2", "id"};
const Caller owner{"10.0.0.1", "id"};

ThrottlePolicy policy(int freeFailures, std::chrono::milliseconds forgetAfter, size_t maxCallers) {
    ThrottlePolicy p;
    p.freeFailures = freeFailures;
    p.firstWait = 1000ms;
    p.longestWait = 4000ms;
    p.forgetAfter = forgetAfter;
    p.maxCallers = maxCallers;
    p.checkBurst = 1e9;  // the overall bound is tried on its own below
    return p;
}

TEST(LoginThrottle, WaitsGrowPerCallerAndSpareTheOwner) {
    TestClock clock;
    LoginThrottle throttle(clock.fn(), policy(3, 900s, 4096));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(throttle.Allowed(stranger));
        throttle.Failed(stranger);
    }
    EXPECT_TRUE(throttle.Allowed(stranger));  // the free failures cost no wait
    // Each further failure doubles the wait, up to the longest; the same id
    // from another address is never held up by them.
    for (auto wait : {1000ms, 2000ms, 4000ms, 4000ms}) {
        throttle.Failed(stranger);
        clock.t += wait - 1ms;
        EXPECT_FALSE(throttle.Allowed(stranger)) << wait.count();
        EXPECT_FALSE(throttle.Allowed({"10.0.0.2", " id\n"})) << "trimmed as the check trims";
        EXPECT_TRUE(throttle.Allowed(owner));
        EXPECT_TRUE(throttle.Allowed({"10.0.0.2", "other"}));
        clock.t += 1ms;
        EXPECT_TRUE(throttle.Allowed(stranger)) << wait.count();
    }
    // The owner's sign-in ends only the owner's failures.
    throttle.Failed(owner);
    throttle.SignedIn(owner);
    throttle.Failed(stranger);
    EXPECT_FALSE(throttle.Allowed(stranger));
    // The stranger's own sign-in (he knows the secret after all) ends his.
    throttle.SignedIn(stranger);
    throttle.Failed(stranger);
    EXPECT_TRUE(throttle.Allowed(stranger));
}

TEST(LoginThrottle, OverallBoundHoldsManyAddressesButNotTrustedOrVouchedCallers) {
    TestClock clock;
    ThrottlePolicy p;
    p.checksPerSecond = 2;
    p.checkBurst = 3;
    LoginThrottle throttle(clock.fn(), p);
    throttle.SignedIn(owner);
    auto address = [n = 0]() mutable { return Caller{"10.1.0." + std::to_string(++n), "id"}; };
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(throttle.Allowed(address())) << i;
    EXPECT_FALSE(throttle.Allowed(address()));
    EXPECT_FALSE(throttle.Allowed(address()));
    EXPECT_TRUE(throttle.Allowed(owner)) << "a caller that signed in lately is not held by the bound";
    EXPECT_TRUE(throttle.Allowed(address(), true)) << "nor one vouched for by a live code";
    clock.t += 500ms;  // refilled by one check
    EXPECT_TRUE(throttle.Allowed(address()));
    EXPECT_FALSE(throttle.Allowed(address()));
    clock.t += 10s;  // never more than the burst
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(throttle.Allowed(address())) << i;
    EXPECT_FALSE(throttle.Allowed(address()));
    // A waiting caller takes nothing from the bound.
    clock.t += 1s;
    for (int i = 0; i < 4; ++i) throttle.Failed(stranger);
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(throttle.Allowed(stranger));
    EXPECT_TRUE(throttle.Allowed(address()));
    EXPECT_TRUE(throttle.Allowed(address()));
    // Trust ends a day after the sign-in.
    clock.t += 24h;
    for (int i = 0; i < 3; ++i) throttle.Allowed(address());
    EXPECT_FALSE(throttle.Allowed(owner));
}

TEST(LoginThrottle, QuietCallersAreForgottenAndTheTableIsBounded) {
    TestClock clock;
    LoginThrottle throttle(clock.fn(), policy(0, 60000ms, 100));
    throttle.Failed(stranger);
    EXPECT_FALSE(throttle.Allowed(stranger));
    clock.t += 62s;
    throttle.Failed(stranger);  // forgotten first: counts as its first failure again
    clock.t += 1s;
    EXPECT_TRUE(throttle.Allowed(stranger));
    for (int i = 0; i < 1000; ++i) throttle.Failed({"10.2." + std::to_string(i), "sprayed-" + std::to_string(i)});
    EXPECT_LE(throttle.Tracked(), 100u);
    for (int i = 0; i < 1000; ++i) throttle.SignedIn({"10.3." + std::to_string(i), "id"});
    EXPECT_LE(throttle.Tracked(), 200u);
}

}  // namespace
}  // namespace tq::api
