// tq-service holds each token to the agent ids it was issued for, as the
// gateway's token validation presents it (X-Tq-Agent-Id, X-Tq-Agent-Kind).
#include <gtest/gtest.h>

#include "conf/http_client.h"
#include "conf/service_calls.h"
#include "e2e/service_process.h"

namespace tq::test {
namespace {

// Runs the real service process and checks which token and agent id pairs it accepts. presented()
// builds the configuration of a caller that names one agent and carries one token; the first test
// passes it through conf::TokenValidation for each pair and compares the code that comes back,
// 192001 for accepted and 192401 for refused. The service's log is read last, because its refusal
// lines exist only after those calls. The second test needs no caller: it gives the service bad
// settings and expects it to end by itself.
conf::ConfigPtr presented(const std::string& serviceUrl, const std::string& token, const std::string& id) {
    auto c = std::make_shared<conf::Config>();
    c->ClientType = "admin";
    c->Id = id;
    c->ServiceURL = util::Url::Parse(serviceUrl);
    c->Zone = "zone-1";
    c->SetOAuthToken(token);
    return c;
}

TEST(TokenBinding, ATokenCountsOnlyForTheAgentsItWasIssuedFor) {
    ServiceOptions so;
    so.ownTokens = {"s1", "a1"};
    so.clientAgents = {"s1"};
    // a9 is a listed agent but has no entry in ownTokens, which is what lets the unbound token
    // pass for it and not for s1.
    so.agents = {"  - {id: s1, groups: [g2]}", "  - {id: a1, groups: [g2]}", "  - {id: a9, groups: [g2]}"};
    ServiceProcess service(so);

    // The token is left empty because this agent fetches one with the client id and secret set
    // below; that client is bound to s1 alone.
    auto agent = presented(service.Url(), "", "s1");
    agent->OAuthURL = util::Url::Parse(service.Url() + "/oauth/token");
    agent->ClientId = so.clientId;
    agent->ClientSecret = so.clientSecret;
    auto issued = conf::Await(conf::TokenRefresh(agent));
    ASSERT_TRUE(issued);

    const struct {
        const char* name;
        std::string token, id, code;
    } cases[] = {
        {"own token, own id", AgentToken("s1"), "s1", "192001"},
        {"own token, another agent's id", AgentToken("a1"), "s1", "192401"},
        {"unbound token, id with tokens of its own", "static-gw-token", "s1", "192401"},
        {"unbound token, id without tokens of its own", "static-gw-token", "a9", "192001"},
        {"issued to a client bound to s1, for s1", issued->AccessToken, "s1", "192001"},
        {"issued to a client bound to s1, for a1", issued->AccessToken, "a1", "192401"},
        {"unknown token", "forged", "a9", "192401"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a fresh configuration, so no token or id carries over from the row before.
        auto status = conf::Await(conf::TokenValidation(presented(service.Url(), c.token, c.id)));
        ASSERT_TRUE(status);
        EXPECT_EQ(status->Code, c.code);
    }

    // A gateway that does not name the agent: any accepted token passes.
    conf::HttpRequest req = conf::NewRequest("POST", service.Url() + "/api/token/validate");
    req.Header.set("Authorization", "Bearer " + AgentToken("a1"));
    req.Header.set("Veltra-Zone-Id", "zone-1");
    EXPECT_NE(conf::GetHTTPClientPxyOpt(util::Url()).Do(req).Body.find("192001"), std::string::npos);

    const std::string log = service.Output();
    EXPECT_NE(log.find("token refused for agent s1 (admin): not issued for it"), std::string::npos) << log;
    // The refusals above handled these tokens, so this is where a leak into the log would show.
    for (const std::string& secret : {AgentToken("s1"), AgentToken("a1"), issued->AccessToken})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST(TokenBinding, ATokenIssuedForAgentsMustNameThem) {
    const auto& pki = TestPki();
    // The entry has a token hash but no ids, so the service must stop at its settings with status
    // 1.
    auto [status, out] = RunServiceToEnd("listen: 127.0.0.1:0\nzone: z\nidentity: {cert: " + pki.dir +
                                         "/service.crt, key: " + pki.dir +
                                         "/service.key, passphrase_env: TQ_TEST_SERVICE_PASS}\n"
                                         "tokens:\n  agents:\n    - {sha256: \"" + Sha256Hex("t") + "\"}\n");
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("settings: tokens.agents.ids: must name the agent ids the token is issued for"),
              std::string::npos)
        << out;
}

}  // namespace
}  // namespace tq::test
