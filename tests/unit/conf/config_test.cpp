/*
 * Checks the JSON form of Config, reading it back, and what copies and threads share. ToJSON fixes
 * the names and order of the members, JSONText gives the same settings as text, and FromJSONText
 * builds a Config from such text. Reading ignores the case of names and unknown members but throws
 * on values of the wrong type or range. The usage counter is shared between copies, and the token
 * may be replaced while another thread reads it.
 */
#include "conf/config.h"

#include <gtest/gtest.h>

#include <thread>

namespace tq::conf {
namespace {

// Relies on ordered_json iterating in insertion order. The plain json type would sort the keys and
// hide a wrong order.
std::vector<std::string> memberNames(const nlohmann::ordered_json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

TEST(Config, JSONHasTheNamedMembersInOrder) {
    Config c;
    c.GatewayHost = util::Url::Parse("wss://gw.example.com:8989/agent?x=1");
    c.ResourceHost = "db.local";
    c.ClientSecret = "s3cret";
    c.ClientType = "client";
    c.SetOAuthToken("tok");
    c.Version = REV;
    auto j = c.ToJSON();
    EXPECT_EQ(memberNames(j), (std::vector<std::string>{"ghost", "compressionLevel", "op", "resourceAddress",
                                                         "resourceNetwork", "VLAN", "id", "oauthToken", "basicToken",
                                                         "clientType", "bindId", "targetServerId", "version",
                                                         "groupId", "report", "ip", "refId"}));
    EXPECT_EQ(j["ghost"].dump(),
              R"({"Scheme":"wss","Opaque":"","User":null,"Host":"gw.example.com:8989","Path":"/agent",)"
              R"("RawPath":"","ForceQuery":false,"RawQuery":"x=1","Fragment":""})");
    EXPECT_TRUE(j["ip"].is_null());
    EXPECT_EQ(j["oauthToken"], "tok");
    const std::string text = c.JSONText();
    // ClientSecret and ResourceHost were set above, yet neither value may show up in the text.
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(text.find("db.local"), std::string::npos);

    c.Ip = std::vector<std::string>{"10.0.0.5", "::1"};
    c.GatewayHost.User = util::Userinfo{"u", "p", true};
    j = c.ToJSON();
    EXPECT_EQ(j["ip"].dump(), R"(["10.0.0.5","::1"])");
    // A user turns null into an empty object, so the text shows that there is one but carries
    // neither name nor password.
    EXPECT_EQ(j["ghost"]["User"].dump(), "{}");
}

TEST(Config, ReadBackMatchesNamesWithoutCase) {
    Config c;
    // The encoded slash has to survive the round trip. Decoded to "/p/q" alone, the address would
    // no longer equal the original.
    c.GatewayHost = util::Url::Parse("wss://h:1/p%2Fq");
    c.CompressionLevel = -2;
    c.VLAN = true;
    c.Id = "agent-1";
    c.SetOAuthToken("tok");
    c.Ip = std::vector<std::string>{"1.2.3.4"};
    c.ReferenceID = "3";
    c.Report->LastUsage = 99;
    Config back = Config::FromJSONText(c.JSONText());
    EXPECT_EQ(back.JSONText(), c.JSONText());
    EXPECT_EQ(back.GatewayHost, c.GatewayHost);

    // Names match in any case, inside the nested address too. The unknown member is skipped, null
    // leaves Ip unset, and absent members such as clientType stay empty.
    back = Config::FromJSONText(R"({"vlan":true,"ID":"x","OAUTHTOKEN":"t","Ghost":{"host":"h"},"unknown":[1],"ip":null})");
    EXPECT_TRUE(back.VLAN);
    EXPECT_EQ(back.Id, "x");
    EXPECT_EQ(back.OAuthToken(), "t");
    EXPECT_EQ(back.GatewayHost.Host, "h");
    EXPECT_FALSE(back.Ip.has_value());
    EXPECT_EQ(back.ClientType, "");

    EXPECT_THROW(Config::FromJSONText(R"({"VLAN":"yes"})"), std::runtime_error);
    EXPECT_EQ(Config::FromJSONText(R"({"compressionLevel":3.0})").CompressionLevel, 3);
    // 3.0 passes as a whole number, but 3.5 has a fraction, and 1e300 and -1e19 lie outside the
    // 64-bit range.
    for (const char* level : {"3.5", "1e300", "-1e19"})
        EXPECT_THROW(Config::FromJSONText(std::string(R"({"compressionLevel":)") + level + "}"), std::runtime_error)
            << level;
}

TEST(Config, BytesThatAreNotUtf8StillMakeAHeader) {
    Config c;
    c.Id = "a\xff";  // a setting typed in a Latin-1 terminal
    Config back = Config::FromJSONText(c.JSONText());
    // The byte 0xFF can't occur in UTF-8, so it becomes U+FFFD, which is the three bytes EF BF BD.
    EXPECT_EQ(back.Id, "a\xEF\xBF\xBD");
}

TEST(Config, CopiesShareTheUsageCounterButNotPerDialFields) {
    Config c;
    c.OperationType = "b0";
    Config dial = c;
    dial.OperationType = "c0";
    // Report is a pointer that the copy shares, so usage added through dial shows in c, while
    // OperationType belongs to each copy.
    dial.Report->LastUsage += 10;
    EXPECT_EQ(c.OperationType, "b0");
    EXPECT_EQ(c.Report->LastUsage.load(), 10);
}

TEST(Config, TokenReplacedWhileOthersRead) {
    Config c;
    c.SetOAuthToken("a");
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) c.SetOAuthToken(i % 2 ? std::string(64, 'a') : std::string(64, 'b'));
    });
    for (int i = 0; i < 2000; ++i) {
        std::string t = c.OAuthToken();
        // Each read must give one complete token: the first "a" or one of the two long ones, never
        // a mixture.
        ASSERT_TRUE(t == "a" || t == std::string(64, 'a') || t == std::string(64, 'b'));
    }
    // The writer uses c by reference, so it has to end before c goes out of scope.
    writer.join();
}

}  // namespace
}  // namespace tq::conf
