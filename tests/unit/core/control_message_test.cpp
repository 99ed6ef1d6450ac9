/*
 * Checks the text protocol of tunnel control messages from building to handling. The ctl builders
 * must yield exact JSON texts, DecodeControlMessage must turn such a text back into members or
 * throw ControlDecodeError, and SplitB5 must take apart the joined field of a b5. DispatchControl
 * then uses the decoded code to pick a handler from a table. Its tests share a fixture that
 * records handler calls in seen and captures standard output, so the log has to be set up before
 * the first dispatch.
 */
#include "core/tunnel/control_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/log.h"

namespace tq::core {
namespace {

// Texts are compared whole, so the order of members counts as well: b3, b7 and c4 put a3 before
// a2.
TEST(ControlMessageText, EveryCodeHasItsMembersInOrder) {
    struct Case {
        std::string built;
        std::string want;
    };
    const std::string b = "AbCdE12345", s = "ZyXwV67890", k = "gw-1:0";
    const std::vector<Case> cases = {
        {ctl::B1(b), R"({"a1":"b1","a2":"AbCdE12345"})"},
        {ctl::B2(b), R"({"a1":"b2","a2":"AbCdE12345"})"},
        {ctl::B3(s, b), R"({"a1":"b3","a3":"ZyXwV67890","a2":"AbCdE12345"})"},
        {ctl::B4(b, "cli", k), R"({"a1":"b4","a2":"AbCdE12345","a4":"cli","a5":"gw-1:0"})"},
        {ctl::B5({s, "cli", b, "gw-1", "10.1.2.3:8080"}),
         R"({"a1":"b5","a6":"ZyXwV67890|cli|AbCdE12345|gw-1|10.1.2.3:8080"})"},
        {ctl::B6(b, k), R"({"a1":"b6","a2":"AbCdE12345","a5":"gw-1:0"})"},
        {ctl::B7(s, b), R"({"a1":"b7","a3":"ZyXwV67890","a2":"AbCdE12345"})"},
        {ctl::C2(b), R"({"a1":"c2","a2":"AbCdE12345"})"},
        {ctl::C3(b), R"({"a1":"c3","a2":"AbCdE12345"})"},
        {ctl::C4(s, b), R"({"a1":"c4","a3":"ZyXwV67890","a2":"AbCdE12345"})"},
        {ctl::D0(b), R"({"a1":"d0","a2":"AbCdE12345"})"},
        {ctl::D1("b.txt", b), R"({"a1":"d1","a6":"b.txt","a2":"AbCdE12345"})"},
        {ctl::D2(b), R"({"a1":"d2","a2":"AbCdE12345"})"},
        {ctl::D3("1024", b), R"({"a1":"d3","a6":"1024","a2":"AbCdE12345"})"},
        {ctl::E1(b), R"({"a1":"e1","a2":"AbCdE12345"})"},
        {ctl::E2("b.txt_1700000000", b), R"({"a1":"e2","a6":"b.txt_1700000000","a2":"AbCdE12345"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.built, c.want);
        // Every built text reads back as what it carries.
        auto m = DecodeControlMessage(c.built);
        // The opening {"a1":" takes 7 characters, so the code stands at positions 7 and 8 of the
        // expected text.
        EXPECT_EQ(m.Code(), c.want.substr(7, 2)) << c.want;
    }
}

TEST(ControlMessageText, LongB5PassesThePingLimit) {
    // An IPv6 resource address with a long gateway id: the text cannot ride in a ping.
    auto text = ctl::B5({"ZyXwV67890", "client-agent-01", "AbCdE12345", "gateway-instance-long-identifier-0001",
                         "[2001:db8:85a3::8a2e:370:7334]:65535"});
    // 125 bytes is the most a WebSocket control frame may carry. This text has 131: 112 for the
    // five fields with their bars, and 19 for the JSON around them.
    EXPECT_GT(text.size(), 125u);
}

TEST(ControlMessageDecode, ReadsTextMembersAndEmptyForAbsent) {
    auto m = DecodeControlMessage(R"({"a1":"b7","a3":"S","a2":"B","zz":"x"})");
    EXPECT_EQ(m.Code(), "b7");
    EXPECT_EQ(m.Get("a3"), "S");
    EXPECT_EQ(m.Get("a2"), "B");
    EXPECT_EQ(m.Get("a6"), "");
    EXPECT_EQ(DecodeControlMessage("{}").Code(), "");
    // A key given twice: the later value holds.
    EXPECT_EQ(DecodeControlMessage(R"({"a1":"b1","a1":"b2"})").Code(), "b2");
    EXPECT_EQ(DecodeControlMessage(R"({"a2":"\u0041\"q"})").Get("a2"), "A\"q");
}

TEST(ControlMessageDecode, RejectsAnythingButAnObjectOfTexts) {
    // Four kinds are mixed here: broken JSON, including text after a complete object; valid JSON
    // that is no object; objects with a member that is not text; and a byte, 0xff, that is not
    // valid UTF-8. The number 1e999999 is too large for a double and must still end in the same
    // exception type.
    const std::vector<std::string> bad = {
        "{",
        "",
        "not json",
        R"({"a1":"b1"} x)",
        "[]",
        R"("b1")",
        "null",
        "7",
        R"({"a1":1})",
        R"({"a1":1e999999})",
        "11111e111191",
        R"({"a1":"b1","a2":null})",
        R"({"a1":"b1","a2":true})",
        R"({"a1":"b1","a2":{"x":"y"}})",
        R"({"a1":"b1","a2":["B"]})",
        "{\"a1\":\"\xff\"}",
    };
    for (const auto& p : bad) EXPECT_THROW(DecodeControlMessage(p), ControlDecodeError) << p;
}

TEST(ControlMessageDecode, ErrorNamesTheOffendingMember) {
    try {
        DecodeControlMessage(R"({"a1":1})");
        // FAIL() returns from the test and does not throw, so the handler below cannot swallow it.
        FAIL();
    } catch (const ControlDecodeError& e) {
        EXPECT_NE(std::string(e.what()).find("\"a1\""), std::string::npos) << e.what();
    }
}

TEST(ControlMessageB5, SplitsFiveFieldsAndRefusesFewer) {
    // Only bars separate fields, so the colons of the address survive, and what follows a fifth
    // bar is dropped.
    auto f = SplitB5("S|C|B|G|[::1]:80|extra");
    EXPECT_EQ(f.SessionId, "S");
    EXPECT_EQ(f.ClientId, "C");
    EXPECT_EQ(f.BindId, "B");
    EXPECT_EQ(f.GatewayID, "G");
    EXPECT_EQ(f.ResourceAddress, "[::1]:80");
    // Four bars are enough even with nothing after the last one. "S|C|B|G" below has three, so its
    // fifth field is missing rather than empty, and it is refused.
    EXPECT_EQ(SplitB5("S|C|B|G|").ResourceAddress, "");
    for (const char* a6 : {"", "S", "S|C|B|G"}) EXPECT_THROW(SplitB5(a6), std::invalid_argument) << a6;
}

class DispatchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Set before util::Init, so that a path Init takes from HOME lies in the test's own
        // directory.
        setenv("HOME", ::testing::TempDir().c_str(), 1);
        util::Init("gateway", "0", false);
    }
    std::vector<std::string> seen;
    // One handler leaves a trace in seen and the other throws, which covers a call that works and
    // a call that fails.
    CodeTable table{
        {"b1", [this](const ControlMessage& m) { seen.push_back("b1:" + m.Get("a2")); }},
        {"b7", [](const ControlMessage&) { throw std::runtime_error("handler broke"); }},
    };
    std::string dispatch(const std::string& payload) {
        ::testing::internal::CaptureStdout();
        // An exception from a handler must not leave DispatchControl, or the capture begun above
        // would never be ended.
        DispatchControl(payload, table, "test");
        return ::testing::internal::GetCapturedStdout();
    }
};

TEST_F(DispatchTest, RoutesByCodeAndStaysQuietOtherwise) {
    EXPECT_EQ(dispatch(ctl::B1("B")), "");
    EXPECT_EQ(seen, std::vector<std::string>{"b1:B"});
    // A keepalive and an unknown code: no call, no line.
    EXPECT_EQ(dispatch(""), "");
    EXPECT_EQ(dispatch(R"({"a1":"zz","a2":"B"})"), "");
    EXPECT_EQ(dispatch(R"({"a2":"B"})"), "");
    // Still the single entry from the b1 at the start: a message without a code reached no handler
    // either.
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(DispatchTest, UndecodableAndFailingMessagesLogOneLineEach) {
    // The three payloads fail at different points: parsing, the type of a member, and the b7
    // handler that throws. One newline each means that none is silent and none is reported twice.
    for (const std::string& p : std::vector<std::string>{"{", R"({"a1":1})", ctl::B7("S", "B")}) {
        auto out = dispatch(p);
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << p << " -> " << out;
    }
    EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace tq::core
