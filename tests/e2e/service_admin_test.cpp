// The admin command line against a running tq-service on the same store:
// what it adds, issues or revokes counts at the service's next call.
#include <gtest/gtest.h>

#include "e2e/service_store_support.h"

namespace tq::test {
namespace {

TEST(ServiceAdmin, IssuedTokensAndClientsCountAtOnceAndRevocationEndsThem) {
    ServiceProcess service;
    const std::string url = service.Url();

    // A token issued for s9 is accepted for s9 at once, and only for it.
    const Ran issued = service.Admin({"token", "issue", "--agent", "s9", "--days", "2"});
    ASSERT_EQ(issued.status, 0) << issued.err;
    ASSERT_EQ(std::count(issued.out.begin(), issued.out.end(), '\n'), 1) << issued.out;
    const std::string token = issued.out.substr(0, issued.out.size() - 1);
    EXPECT_EQ(token.size(), 48u);
    EXPECT_EQ(ValidationCode(url, token, "s9"), "192001");
    EXPECT_EQ(ValidationCode(url, token, "a1"), "192401");

    // The list names it by id with its agents and times, never the token.
    auto list = AdminJson(service, {"token", "list"});
    const Ran table = service.Admin({"token", "list"});
    EXPECT_EQ(table.out.find(token), std::string::npos);
    EXPECT_EQ(list.dump().find(token), std::string::npos);
    std::string id;
    for (const auto& t : list)
        if (t["agents"] == nlohmann::json{"s9"}) {
            id = t["id"];
            EXPECT_TRUE(t["expires"].is_string());
            EXPECT_TRUE(t["revoked"].is_null());
            EXPECT_TRUE(t["last_used"].is_string());  // the validations above
            EXPECT_EQ(t["origin"], "admin");
        }
    ASSERT_FALSE(id.empty()) << list.dump();
    EXPECT_EQ(list.size(), 4u);  // and the settings file's three

    const Ran revoked = service.Admin({"token", "revoke", id});
    ASSERT_EQ(revoked.status, 0) << revoked.err;
    EXPECT_EQ(ValidationCode(url, token, "s9"), "192401");
    for (const auto& t : AdminJson(service, {"token", "list"}))
        if (t["id"] == id) EXPECT_TRUE(t["revoked"].is_string());

    // A client added now gets tokens at the token endpoint; removed, they end.
    const Ran client = service.Admin({"client", "add", "ops", "--agent", "s9"});
    ASSERT_EQ(client.status, 0) << client.err;
    auto agent = ServiceRecord("server", url, "");
    agent->OAuthURL = util::Url::Parse(url + "/oauth/token");
    agent->ClientId = "ops";
    agent->ClientSecret = client.out.substr(0, client.out.size() - 1);
    auto oauth = conf::Await(conf::TokenRefresh(agent));
    ASSERT_TRUE(oauth);
    EXPECT_EQ(ValidationCode(url, oauth->AccessToken, "s9"), "192001");
    EXPECT_EQ(AdminJson(service, {"client", "list"}).size(), 2u);
    ASSERT_EQ(service.Admin({"client", "remove", "ops"}).status, 0);
    EXPECT_EQ(ValidationCode(url, oauth->AccessToken, "s9"), "192401");

    // Agents and their groups reach the group validation.
    ASSERT_EQ(service.Admin({"agent", "add", "s9", "--group", "g1", "--group", "g7"}).status, 0);
    auto pair = ServiceRecord("client", url, "");
    pair->Id = "a1";
    pair->TargetServerId = "s9";
    pair->BasicToken = "static-gw-token";
    auto groups = conf::Await(conf::GroupValidation(pair));
    ASSERT_TRUE(groups);
    EXPECT_EQ(groups->GroupIds, std::vector<std::string>{"g1"});
    auto agents = AdminJson(service, {"agent", "list"});
    EXPECT_EQ(agents.size(), 3u);
    ASSERT_EQ(service.Admin({"agent", "remove", "s9"}).status, 0);
    groups = conf::Await(conf::GroupValidation(pair));
    ASSERT_TRUE(groups);
    EXPECT_TRUE(groups->GroupIds.empty());

    const std::string log = service.Output();
    EXPECT_EQ(log.find(token), std::string::npos);
    EXPECT_EQ(log.find(agent->ClientSecret), std::string::npos);
}

TEST(ServiceAdmin, ErrorsNameWhatIsWrongAndHelpAnswersOnEveryLevel) {
    ServiceProcess service;
    const struct {
        std::vector<std::string> args;
        int status;
        std::string text;  // in standard error for status 1, standard output for 0
    } cases[] = {
        {{"--help"}, 0, "token issue --agent ID"},
        {{"token", "--help"}, 0, "token revoke TOKEN-ID"},
        {{"usage", "--help"}, 0, "--by gateway|day"},
        {{"agent", "add", "--help"}, 0, "agent add ID [--group G]..."},
        {{}, 1, "usage: tq-service -config FILE admin COMMAND"},
        {{"tokens"}, 1, "unknown command tokens"},
        {{"token", "burn"}, 1, "unknown command token burn"},
        {{"token", "issue"}, 1, "--agent ID is required"},
        {{"token", "issue", "--agent", "s1", "--days", "0"}, 1, "--days must be a whole number of days"},
        {{"token", "issue", "--agent"}, 1, "--agent needs a value"},
        {{"token", "revoke"}, 1, "TOKEN-ID is required"},
        {{"token", "revoke", "nope"}, 1, "no token with id nope"},
        {{"token", "list", "--format", "xml"}, 1, "--format must be one of table, json, not xml"},
        {{"agent", "remove", "ghost"}, 1, "no agent ghost"},
        {{"agent", "add", "x", "y"}, 1, "unexpected argument y"},
        {{"client", "add", "agent-client"}, 1, "client agent-client exists"},
        {{"client", "remove", "ghost"}, 1, "no client ghost"},
        {{"usage", "--since", "yesterday"}, 1, "--since must be an RFC 3339 time"},
        {{"usage", "--by", "hour"}, 1, "--by must be gateway or day, not hour"},
        {{"gateways", "--live"}, 1, "unknown option --live"},
    };
    for (const auto& c : cases) {
        std::string all;
        for (const auto& a : c.args) all += a + " ";
        SCOPED_TRACE(all);
        const Ran r = service.Admin(c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE((c.status ? r.err : r.out).find(c.text), std::string::npos) << r.out << r.err;
    }
    // Help needs no settings; a command does.
    EXPECT_EQ(RunServiceApart({"admin", "--help"}).status, 0);
    const Ran unset = RunServiceApart({"admin", "agent", "list"});
    EXPECT_EQ(unset.status, 1);
    EXPECT_NE(unset.err.find("-config FILE is required"), std::string::npos) << unset.err;
    // Settings that cannot be read end with status 1 and their reason.
    const Ran bad = RunServiceApart({"-config", "/nonexistent/service.yml", "admin", "agent", "list"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("/nonexistent/service.yml"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace tq::test
