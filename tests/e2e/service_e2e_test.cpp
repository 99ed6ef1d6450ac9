// Every service call of the agent against a running tq-service, over plain
// HTTP and over HTTPS with the test PKI's root trusted via SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "conf/http_client.h"
#include "conf/service_calls.h"
#include "service_process.h"
#include "util/base64.h"
#include "util/rsa_ops.h"
#include "util/token.h"

namespace tq::conf {
namespace {

// Runs the agent's service calls against a real tq-service process, checking the answers and what
// the service logs. ServiceE2E starts one process per test, with a store of its own, and runs each
// test once over each transport. The long test is a chain: the token fetched first is presented in
// later steps, and the gateway has to report before the agent's list can name it. The other
// fixture test sends hand-made raw requests, while ServiceStart uses no fixture and runs the
// binary on settings that make it exit.
ConfigPtr record(const std::string& type, const std::string& serviceUrl, const std::string& token) {
    auto c = std::make_shared<Config>();
    c->ClientType = type;
    c->Version = REV;
    c->ServiceURL = util::Url::Parse(serviceUrl);
    c->Zone = "zone-1";
    c->SetOAuthToken(token);
    return c;
}

// A bearer token of the agent certificate's identity: signature "." message.
std::string agentBearer() {
    // The signature covers the raw cell text, and the two parts are Base64-encoded separately
    // afterwards. Base64 has no dot, so the separator is unambiguous. The service accepts the
    // result because the default ServiceOptions put agent.crt in its settings as provider_cert.
    const auto& pki = test::TestPki();
    const std::string cell = util::cellToken(pki.file("agent.id"));
    auto key = util::parsePvtKey(pki.file("agent.key"), pki.passphrase);
    return util::Base64Encode(util::SignSha256(key.get(), cell)) + "." + util::Base64Encode(cell);
}

class ServiceE2E : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        const auto& pki = test::TestPki();
        // Has to be set before the service starts and the first call is made. The variable belongs
        // to the whole test process, and the forked service inherits it.
        if (GetParam()) setenv("SSL_CERT_FILE", (pki.dir + "/root.crt").c_str(), 1);
        test::ServiceOptions o;
        o.tls = GetParam();
        // Returns only once the service has logged its port, so Url() is usable from here on; a
        // service that doesn't start throws instead.
        service_ = std::make_unique<test::ServiceProcess>(o);
    }
    void TearDown() override {
        // Ends and reaps the child before the variable is cleared, so the next test begins with
        // neither.
        service_.reset();
        unsetenv("SSL_CERT_FILE");
    }
    std::unique_ptr<test::ServiceProcess> service_;
};

TEST_P(ServiceE2E, EveryCallAgainstTheReferenceService) {
    const auto& pki = test::TestPki();
    const std::string url = service_->Url();

    // The agent fetches its token at the service's token endpoint.
    auto agent = record("server", url, "");
    // The default settings list s1 with groups g2 and g3, and agent-client with the hash of this
    // secret.
    agent->Id = "s1";
    agent->OAuthURL = util::Url::Parse(url + "/oauth/token");
    agent->ClientId = "agent-client";
    agent->ClientSecret = "agent-secret";
    auto token = Await(TokenRefresh(agent));
    ASSERT_TRUE(token);
    EXPECT_EQ(token->TokenType, "Bearer");
    EXPECT_GT(token->ExpiresIn, 0);
    // The call returns the token and also stores it in the record, which is how the later calls on
    // this record come to present it.
    EXPECT_EQ(agent->OAuthToken(), token->AccessToken);
    // The secret stays wrong on this record, so no step below may count on another refresh.
    agent->ClientSecret = "wrong";
    EXPECT_FALSE(TokenRefresh(agent)->recv());

    // The gateway reports and so becomes a listed instance.
    auto gw = record("gateway", url, "static-gw-token");
    gw->GatewayID = "zone-1";
    // Zone and reference id together form the key "zone-1:0" under which this instance is looked
    // up further down, and GatewayHost comes back there as CFURL.
    gw->ReferenceID = "0";
    gw->GatewayHost = util::Url::Parse("http://127.0.0.1:7990");
    auto granted = Await(UsageReporting(gw));
    ASSERT_TRUE(granted);
    EXPECT_EQ((*granted)["status"], "TQ_GRANT");
    EXPECT_EQ(Await(GetPublicKey(gw)), pki.file("service.crt"));

    // Admission checks at the gateway, with the agent's own record.
    const std::pair<std::string, std::string> tokens[] = {
        {token->AccessToken, "192001"}, {agentBearer(), "192001"}, {"static-gw-token", "192001"}, {"forged", "192401"}};
    // Each token gets a new record, so nothing one validation leaves behind can influence the
    // next. The first three are an OAuth token, one signed with the agent's key and one listed by
    // hash.
    for (const auto& [t, code] : tokens) {
        auto presented = record("client", url, t);
        auto status = Await(TokenValidation(presented));
        ASSERT_TRUE(status);
        EXPECT_EQ(status->Code, code) << t;
    }
    auto pair = record("client", url, token->AccessToken);
    pair->Id = "a1";
    pair->TargetServerId = "s1";
    pair->BasicToken = gw->OAuthToken();
    // The answer is the overlap of both agents' groups: a1 has g1 and g2, s1 has g2 and g3, which
    // leaves g2. The record carries two credentials, the agent's token and the gateway's as
    // BasicToken.
    auto groups = Await(GroupValidation(pair));
    ASSERT_TRUE(groups);
    EXPECT_EQ(groups->GroupIds, std::vector<std::string>{"g2"});

    // The server agent proves the service and learns the gateway instance.
    const std::string handshake = "h4x0";
    // Must come before the exchange: it yields the sealed handshake that the report carries.
    // GetPublicKey ran only on gw, so the certificate checked next was fetched for this record
    // here.
    auto sealed = Await(GetEncryptedKey(agent, handshake));
    ASSERT_TRUE(sealed && !sealed->empty());
    EXPECT_EQ(agent->PublicKey(), pki.file("service.crt"));
    schema::GatewayReport report;
    report.EncryptedData = *sealed;
    auto list = Await(ExchangeGatewayList(agent, report.JSONText(), handshake));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->count("zone-1:0"), 1u);
    EXPECT_EQ(list->at("zone-1:0").CFURL, "http://127.0.0.1:7990");
    EXPECT_TRUE(list->at("zone-1:0").Active);
    // Same report, but the expected handshake differs in its last character, so the exchange must
    // give no list: an answer counts only for the handshake that was sealed.
    EXPECT_FALSE(ExchangeGatewayList(agent, report.JSONText(), "h4x1")->recv());

    // Refusals: an unknown token, another zone.
    auto stranger = record("gateway", url, "not-a-token");
    stranger->GatewayID = "x";
    stranger->ReferenceID = "1";
    EXPECT_EQ(Await(UsageReporting(stranger))->at("status"), "TQ_UNAUTH");
    auto elsewhere = record("client", url, token->AccessToken);
    elsewhere->Zone = "zone-2";
    // The same token passed above for zone-1, so the zone alone causes this refusal. The exact
    // code is left open.
    EXPECT_NE(Await(TokenValidation(elsewhere))->Code, "192001");

    // The service's output reaches us through a pipe: its last line may lag the answer.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (service_->Output().find("refused: the token is not accepted") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string log = service_->Output();
    for (const std::string& secret : {token->AccessToken, std::string("static-gw-token"), std::string("agent-secret")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_NE(log.find("refused: the token is not accepted"), std::string::npos) << log;
}

// Uses raw requests so that method, scheme and body can be set freely, including to values the
// service must refuse.
TEST_P(ServiceE2E, BadInputGetsAClear4xx) {
    const std::string url = service_->Url();
    struct Case {
        const char* method;
        const char* path;
        const char* auth;
        const char* body;
        int status;
        const char* reason;
    };
    // The scheme counts as well as the token: static-gw-token passes as Basic for usage reports
    // but gets 401 there as Bearer, while /api/gateways takes it as Bearer and goes on to miss the
    // data. "AAAA" is valid Base64 for just three bytes, so that report parses and fails only at
    // the handshake.
    const Case cases[] = {
        {"GET", "/reports/usage", "Basic static-gw-token", "", 405, "use POST"},
        {"POST", "/reports/usage", "Basic static-gw-token", "{]", 400, "the report is not a JSON object"},
        {"POST", "/reports/usage", "Basic static-gw-token", R"({"gtwId":"g","refId":"0","zone":"zone-1","data":"AAAA"})",
         400, "handshake rejected"},
        {"POST", "/reports/usage", "Bearer static-gw-token", "{}", 401, "the token is not accepted"},
        {"GET", "/admin/accounts/validate?agtId1=a1", "Basic static-gw-token", "", 400, "agtId1 and agtId2 are required"},
        {"POST", "/api/token/validate", "", "", 400, "a Bearer token is required"},
        {"POST", "/api/gateways", "Bearer static-gw-token", R"({"glist":{}})", 400, "data is required"},
        {"POST", "/oauth/token", "", "grant_type=password&client_id=agent-client&client_secret=agent-secret", 400,
         "unsupported_grant_type"},
    };
    for (const auto& k : cases) {
        HttpRequest req = NewRequest(k.method, url + k.path, k.body);
        // An empty auth leaves the header out altogether instead of sending a blank one.
        if (*k.auth) req.Header.set("Authorization", k.auth);
        req.Header.set("Veltra-Zone-Id", "zone-1");
        if (std::string(k.path) == "/oauth/token") req.Header.set("Content-Type", "application/x-www-form-urlencoded");
        HttpResponse res = GetHTTPClientPxyOpt(util::Url()).Do(req);
        EXPECT_EQ(res.StatusCode, k.status) << k.path << " " << k.body;
        EXPECT_NE(res.Body.find(k.reason), std::string::npos) << res.Body;
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, ServiceE2E, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

}  // namespace
}  // namespace tq::conf

namespace tq::conf {
namespace {

// RunServiceToEnd reads until the process closes its output, so every case has to make the service
// exit; settings it accepted would keep the test waiting.
TEST(ServiceStart, BadSettingsEndTheStartWithTheirReason) {
    const auto& pki = test::TestPki();
    const std::string id = "identity: {cert: " + pki.dir + "/service.crt, key: " + pki.dir +
                           "/service.key, passphrase_env: TQ_TEST_SERVICE_PASS}\n";
    // Most cases spoil one thing in otherwise complete settings, so the reason can be pinned:
    // "abc" has 3 hex digits instead of 64, and the last identity names no passphrase_env for its
    // key. The unclosed "zone: [" is a YAML error, for which only the prefix is checked.
    const std::pair<std::string, std::string> cases[] = {
        {"listen: 127.0.0.1:0\n" + id, "settings: zone: is required"},
        {"listen: 127.0.0.1:0\nzone: z\n", "settings: identity: is required"},
        {"listen: 127.0.0.1:0\nzone: z\n" + id + "tokens:\n  sha256: [\"abc\"]\n",
         "settings: tokens.sha256: must be 64 hex digits"},
        {"listen: 127.0.0.1:0\nzone: z\nidentity: {cert: " + pki.dir + "/stranger.crt, key: " + pki.dir +
             "/stranger.key, passphrase_env: TQ_TEST_SERVICE_PASS}\n",
         "is not trusted"},
        {"listen: 127.0.0.1:0\nzone: z\nidentity: {cert: " + pki.dir + "/service.crt, key: " + pki.dir +
             "/agent.key, passphrase_env: TQ_TEST_SERVICE_PASS}\n",
         "does not belong to"},
        {"listen: 127.0.0.1:0\nzone: z\nidentity: {cert: " + pki.dir + "/service.crt, key: " + pki.dir +
             "/service.key}\n",
         "identity key"},
        {"zone: [", "settings: "},
    };
    for (const auto& [yaml, reason] : cases) {
        auto [status, out] = test::RunServiceToEnd(yaml);
        // Status 1 is the service's own refusal; a binary that could not be executed would give
        // 127, and death by a signal -1.
        EXPECT_EQ(status, 1) << yaml << out;
        EXPECT_NE(out.find("start failed: "), std::string::npos) << out;
        EXPECT_NE(out.find(reason), std::string::npos) << reason << "\n" << out;
    }
}

}  // namespace
}  // namespace tq::conf
