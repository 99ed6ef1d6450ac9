/*
 * Checks how long answers from the token and group services are reused, by counting the requests
 * that reach a local stub. The TQ_SERVICE_ANSWER_CACHE variable gives the lifetime in seconds, and
 * KeptFor sets it for the length of one test. A repeated question that leaves the hit count
 * unchanged was answered from the cache. Accepted answers are kept until they expire, refused or
 * failed ones are asked again, and without the variable nothing is kept.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "conf/service_calls.h"
#include "service_stub.h"

namespace tq::conf {
namespace {

using testing::GatewayRecord;
using testing::Ready;
using testing::ServiceStub;

constexpr const char* kTokenPath = "/api/token/validate";
constexpr const char* kGroupPath = "/admin/accounts/validate";
constexpr const char* kAccepted = R"({"status":"ok","code":"192001"})";

// Keeps answers for `seconds` during one test.
class KeptFor {
public:
    // The variable is shared by the whole process, so the destructor removes it even when an
    // ASSERT leaves the test early.
    explicit KeptFor(const char* seconds) { ::setenv("TQ_SERVICE_ANSWER_CACHE", seconds, 1); }
    ~KeptFor() { ::unsetenv("TQ_SERVICE_ANSWER_CACHE"); }
};

// Each test talks to a stub of its own, so keys (the service's address) never meet.
TEST(AnswerCache, PositiveAnswersAreReusedUntilTheyExpire) {
    Ready();
    KeptFor kept("0.5");
    ServiceStub stub;
    stub.answer(kTokenPath, 200, kAccepted);
    stub.answer(kGroupPath, 200, R"({"groupIds":["g1"]})");
    auto c = GatewayRecord(stub.url());
    c->TargetServerId = "s1";
    // All three rounds have to finish within the half second, or an expired answer would add a
    // hit.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(AwaitHere(TokenValidation, c));
        ASSERT_TRUE(Await(GroupValidation(c))->Contains("g1"));
    }
    EXPECT_EQ(stub.hits(kTokenPath), 1);
    EXPECT_EQ(stub.hits(kGroupPath), 1);

    // Another question is another key: a different agent id asks again.
    auto other = GatewayRecord(stub.url());
    other->Id = "another-agent";
    ASSERT_TRUE(Await(TokenValidation(other)));
    EXPECT_EQ(stub.hits(kTokenPath), 2);

    // 700 ms outlasts the 0.5 s lifetime, so both questions for c go out once more: tokens from 2
    // hits to 3, groups from 1 to 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_TRUE(Await(TokenValidation(c)));
    ASSERT_TRUE(Await(GroupValidation(c)));
    EXPECT_EQ(stub.hits(kTokenPath), 3);
    EXPECT_EQ(stub.hits(kGroupPath), 2);
}

TEST(AnswerCache, RefusalsAndFailuresAreNeverKept) {
    Ready();
    // Far longer than the test runs, so a second request can't be put down to expiry.
    KeptFor kept("30");
    ServiceStub stub;
    auto c = GatewayRecord(stub.url());
    struct Case {
        const char* tokenBody;
        int status;
        const char* groupBody;
    } cases[] = {
        {R"({"status":"no","code":"192002"})", 200, R"({"groupIds":[]})"},  // refused token, no shared group
        {"not json", 200, "not json"},
        {kAccepted, 500, R"({"groupIds":["g1"]})"},  // a failed call, whatever its body
    };
    int asked = 0;
    for (const auto& k : cases) {
        stub.answer(kTokenPath, k.status, k.tokenBody);
        stub.answer(kGroupPath, k.status, k.groupBody);
        testing::Captured([&] {
            for (int i = 0; i < 2; ++i) {
                Await(TokenValidation(c));
                Await(GroupValidation(c));
            }
        });
        // Both rounds must reach the stub, and its counters run on across the cases: 2, 4, then 6.
        asked += 2;
        EXPECT_EQ(stub.hits(kTokenPath), asked) << k.tokenBody;
        EXPECT_EQ(stub.hits(kGroupPath), asked) << k.groupBody;
    }
}

TEST(AnswerCache, OffByDefault) {
    Ready();
    ::unsetenv("TQ_SERVICE_ANSWER_CACHE");
    ServiceStub stub;
    stub.answer(kTokenPath, 200, kAccepted);
    auto c = GatewayRecord(stub.url());
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(Await(TokenValidation(c)));
    EXPECT_EQ(stub.hits(kTokenPath), 2);
}

}  // namespace
}  // namespace tq::conf
