// The admin page's sessions and its bound on wrong credentials.
#include <gtest/gtest.h>

#include <vector>

#include "service/admin_sessions.h"

namespace tq::service {
namespace {

TEST(AdminSessions, ValuesAreFreshKnownUntilClosedAndTheOldestMakeRoom) {
    AdminSessions s;
    std::vector<std::string> open;
    for (size_t i = 0; i < AdminSessions::kMaxSessions; ++i) open.push_back(s.Open());
    EXPECT_EQ(open[0].size(), 64u);
    EXPECT_NE(open[0], open[1]);
    for (const auto& v : open) EXPECT_TRUE(s.Valid(v));
    EXPECT_FALSE(s.Valid(""));
    EXPECT_FALSE(s.Valid(open[0] + "0"));
    s.Close(open[1]);
    EXPECT_FALSE(s.Valid(open[1]));
    // Two more: the table holds at most kMaxSessions, the newest always.
    open.push_back(s.Open());
    open.push_back(s.Open());
    EXPECT_TRUE(s.Valid(open.back()));
    int valid = 0;
    for (const auto& v : open) valid += s.Valid(v);
    EXPECT_EQ(valid, static_cast<int>(AdminSessions::kMaxSessions));
}

TEST(AdminSessions, WrongTriesBeyondTheBoundShutEveryTry) {
    AdminSessions s;
    for (size_t i = 0; i < AdminSessions::kWrongPerMinute; ++i) {
        ASSERT_TRUE(s.MayTry()) << i;
        s.Wrong();
    }
    EXPECT_FALSE(s.MayTry());
}

}  // namespace
}  // namespace tq::service
