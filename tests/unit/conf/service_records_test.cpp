#include <gtest/gtest.h>

#include "schema/gateway_report.h"
#include "schema/group_list.h"
#include "schema/token.h"
#include "schema/token_status.h"

namespace tq::schema {
namespace {

TEST(ServiceRecords, ReadingFoldsNamesSkipsWrongTypesAndToleratesGarbage) {
    struct Case {
        const char* body;
        Token token;
    };
    const Case cases[] = {
        {R"({"ACCESS_TOKEN":"a","Token_Type":"Bearer","expires_in":3600,"scope":"s","JTI":"j"})",
         {"a", "Bearer", 3600, "s", "j"}},
        {R"({"access_token":7,"expires_in":"3600","token_type":"t"})", {"", "t", 0, "", ""}},
        {R"({"expires_in":3600.5})", {}},
        {R"({"expires_in":18446744073709551615})", {}},
        {R"({"access_token":"first","Access_Token":"second"})", {"second", "", 0, "", ""}},
        {"not json", {}},
        {"[1,2]", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        Token t = Token::Parse(c.body);
        EXPECT_EQ(t.AccessToken, c.token.AccessToken) << c.body;
        EXPECT_EQ(t.TokenType, c.token.TokenType) << c.body;
        EXPECT_EQ(t.ExpiresIn, c.token.ExpiresIn) << c.body;
        EXPECT_EQ(t.Scope, c.token.Scope) << c.body;
        EXPECT_EQ(t.JTI, c.token.JTI) << c.body;
    }
    auto s = TokenStatus::Parse(R"({"STATUS":"ok","code":"192001","plan":"p"})");
    EXPECT_EQ(s.Status + "|" + s.Code + "|" + s.Plan, "ok|192001|p");
    auto g = GroupList::Parse(R"({"GroupIDs":["g1",2,"g3"]})");
    EXPECT_EQ(g.GroupIds, (std::vector<std::string>{"g1", "", "g3"}));
    EXPECT_TRUE(GroupList::Parse(R"({"groupIds":"g1"})").GroupIds.empty());
}

TEST(ServiceRecords, WrittenFormsKeepTheirMemberOrder) {
    Token t{"a", "Bearer", 1200, "app.auth", "j"};
    EXPECT_EQ(t.ToJSON().dump(),
              R"({"access_token":"a","token_type":"Bearer","expires_in":1200,"scope":"app.auth","jti":"j"})");
    GatewayReport r;
    r.GatewayList["z:1"] = {"z", "zone", "1", 5, true, "http://h:1", "http://h:1"};
    r.GatewayList["a:0"] = {};
    r.EncryptedData = std::string("\x00\xffok", 4);
    EXPECT_EQ(r.JSONText(),
              R"({"glist":{"a:0":{"gtwId":"","zone":"","refId":"","timeCreated":0,"active":false,"CFRoutingURL":"","CFURL":""},)"
              R"("z:1":{"gtwId":"z","zone":"zone","refId":"1","timeCreated":5,"active":true,"CFRoutingURL":"http://h:1","CFURL":"http://h:1"}},)"
              R"("data":"AP9vaw=="})");
    GatewayReport back = GatewayReport::Parse(r.JSONText());
    EXPECT_EQ(back.GatewayList, r.GatewayList);
    EXPECT_EQ(back.EncryptedData, r.EncryptedData);
}

TEST(ServiceRecords, GatewayReportReadingIsLenient) {
    const std::pair<const char*, std::string> dataCases[] = {
        {R"({"DATA":"YWJjZA=="})", "abcd"},
        {R"({"data":"YWJj\nZA=="})", "abcd"},
        {R"({"data":"not base64!"})", ""},
        {R"({"data":null})", ""},
        {R"({"data":[1]})", ""},
    };
    for (const auto& [body, want] : dataCases) EXPECT_EQ(GatewayReport::Parse(body).EncryptedData, want) << body;
    auto r = GatewayReport::Parse(R"({"GLIST":{"k":{"CFURL":"u","ACTIVE":true},"bad":3},"data":"eA=="})");
    ASSERT_EQ(r.GatewayList.size(), 1u);
    EXPECT_EQ(r.GatewayList["k"].CFURL, "u");
    EXPECT_TRUE(r.GatewayList["k"].Active);
}

}  // namespace
}  // namespace tq::schema
