// The code store on a clock the test moves.
#include <chrono>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "api/oauth2_codes.h"
#include "unit/api/test_clock.h"

namespace tq::api {
namespace {

using namespace std::chrono_literals;

using test::TestClock;

// The set drops duplicates, so it reaches 2000 entries only if no code came twice. The cast is
// needed because isalnum is undefined for negative char values.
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

// After the two moves the first code is 90 + 31 = 121 minutes old and the second 31.
TEST(OAuth2Codes, KeptAnHourPastExpiryThenRemovedByTheNextIssue) {
    TestClock clock;
    OAuthLocker codes(clock.fn());
    const auto issuedAt = clock.t;
    std::string first = codes.Issue("client", "user", "/cb");
    auto ops = codes.Get(first);
    ASSERT_TRUE(ops);
    EXPECT_EQ(ops->ClientID, "client");
    EXPECT_EQ(ops->UserID, "user");
    EXPECT_EQ(ops->TimeStamp, issuedAt);
    EXPECT_FALSE(codes.Get("never-issued"));

    clock.t += 90min;  // expired, still known as such
    std::string second = codes.Issue("client", "user", "/cb");
    EXPECT_TRUE(codes.Get(first));
    clock.t += 31min;  // the first is past its two hours, the second is not
    // Issuing is what clears out old codes, so this call matters although its result is ignored.
    // The two codes left are the second and this one.
    codes.Issue("client", "user", "/cb");
    EXPECT_FALSE(codes.Get(first));
    EXPECT_TRUE(codes.Get(second));
    EXPECT_EQ(codes.Len(), 2u);
}

TEST(OAuth2Codes, LoginFloodHoldsOnlyTheLastTwoHours) {
    TestClock clock;
    OAuthLocker codes(clock.fn());
    for (int i = 0; i < 600; ++i) {
        codes.Issue("client", "user", "/cb");
        clock.t += 1min;
    }
    // One code a minute: at the last issue, those aged 0 to 120 minutes may remain, which makes
    // 121.
    EXPECT_LE(codes.Len(), 121u);
}

}  // namespace
}  // namespace tq::api
