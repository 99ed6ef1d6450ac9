// The code store and the login throttle on a clock the test moves.
#include <chrono>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "api/oauth2_codes.h"
#include "api/oauth2_throttle.h"

namespace tq::api {
namespace {

using namespace std::chrono_literals;

struct TestClock {
    Clock::time_point t = Clock::now();
    NowFn fn() {
        return [this] { return t; };
    }
};

TEST(OAuth2Codes, EightLettersOrDigitsNeverRepeated) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        std::string code = NewAuthCode();
        ASSERT_EQ(code.size(), 8u);
        for (char c : code) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << code;
        seen.insert(code);
    }
    EXPECT_EQ(seen.size(), 2000u);
}

TEST(OAuth2Codes, KeptAnHourPastExpiryThenRemovedByTheNextIssue) {
    TestClock clock;
    OAuthLocker codes(clock.fn());
    const auto issuedAt = clock.t;
    std::string first = codes.Issue("client", "user");
    auto ops = codes.Get(first);
    ASSERT_TRUE(ops);
    EXPECT_EQ(ops->ClientID, "client");
    EXPECT_EQ(ops->UserID, "user");
    EXPECT_EQ(ops->TimeStamp, issuedAt);
    EXPECT_FALSE(codes.Get("never-issued"));

    clock.t += 90min;  // expired, still known as such
    std::string second = codes.Issue("client", "user");
    EXPECT_TRUE(codes.Get(first));
    clock.t += 31min;  // the first is past its two hours, the second is not
    codes.Issue("client", "user");
    EXPECT_FALSE(codes.Get(first));
    EXPECT_TRUE(codes.Get(second));
    EXPECT_EQ(codes.Len(), 2u);
}

TEST(OAuth2Codes, LoginFloodHoldsOnlyTheLastTwoHours) {
    TestClock clock;
    OAuthLocker codes(clock.fn());
    for (int i = 0; i < 600; ++i) {
        codes.Issue("client", "user");
        clock.t += 1min;
    }
    EXPECT_LE(codes.Len(), 121u);
}

TEST(LoginThrottle, WaitsGrowAfterTheFreeFailuresAndEndOnSuccess) {
    TestClock clock;
    LoginThrottle throttle(clock.fn(), ThrottlePolicy{3, 1000ms, 4000ms, 900000ms, 4096});
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(throttle.Allowed("id"));
        throttle.Failed("id");
    }
    EXPECT_TRUE(throttle.Allowed("id"));  // the free failures cost no wait
    // Each further failure doubles the wait, up to the longest.
    for (auto wait : {1000ms, 2000ms, 4000ms, 4000ms}) {
        throttle.Failed("id");
        clock.t += wait - 1ms;
        EXPECT_FALSE(throttle.Allowed("id")) << wait.count();
        EXPECT_FALSE(throttle.Allowed(" id\n")) << "trimmed as the check trims";
        EXPECT_TRUE(throttle.Allowed("other"));
        clock.t += 1ms;
        EXPECT_TRUE(throttle.Allowed("id")) << wait.count();
    }
    throttle.Succeeded("id");
    throttle.Failed("id");
    EXPECT_TRUE(throttle.Allowed("id"));
}

TEST(LoginThrottle, QuietIdsAreForgottenAndTheTableIsBounded) {
    TestClock clock;
    LoginThrottle throttle(clock.fn(), ThrottlePolicy{0, 1000ms, 4000ms, 60000ms, 100});
    throttle.Failed("id");
    EXPECT_FALSE(throttle.Allowed("id"));
    clock.t += 62s;
    throttle.Failed("id");  // forgotten first: counts as its first failure again
    clock.t += 1s;
    EXPECT_TRUE(throttle.Allowed("id"));
    for (int i = 0; i < 1000; ++i) throttle.Failed("sprayed-" + std::to_string(i));
    EXPECT_LE(throttle.Tracked(), 100u);
}

}  // namespace
}  // namespace tq::api
