/*
 * Tests the HTTP calls made to the service and the OAuth provisioner against a local stub that
 * records requests and gives prepared answers. Each call hands back a queue: Await() or recv()
 * takes its one answer, and for some calls a failure closes the queue without one. The tests build
 * a Config with GatewayRecord() pointing at the stub, run a call, then compare the recorded
 * request, the answer and the captured log. Ready() comes first in each test because certificates
 * and sealed handshakes depend on the test PKI. State kept in the Config, such as the token and
 * the service certificate, carries over between calls on the same record.
 */
#include <gtest/gtest.h>

#include <functional>

#include "conf/service_calls.h"
#include "net/url_values.h"
#include "service_stub.h"
#include "util/base64.h"
#include "util/cert.h"
#include "util/rsa_ops.h"
#include "util/token.h"

namespace tq::conf {
namespace {

using testing::GatewayRecord;
using testing::Seen;
using testing::Ready;
using testing::ServiceStub;

// The handshake value sealed in `bytes`, opened with the service's key.
std::string openSealed(const std::string& bytes) {
    const auto& pki = Ready();
    auto key = util::parsePvtKey(pki.file("service.key"), pki.passphrase);
    std::string token = util::OaepDecrypt(key.get(), bytes);
    // The opened token has the form value, dot, time stamp. The time stamp part encodes the value
    // a second time as its Identity, and the two must agree.
    auto dot = token.find('.');
    EXPECT_NE(dot, std::string::npos);
    EXPECT_EQ(util::timeStampDec(token.substr(dot + 1)).Identity, token.substr(0, dot));
    return token.substr(0, dot);
}

TEST(ServiceCalls, EachCallSendsItsExactRequest) {
    Ready();
    ServiceStub stub;
    auto c = GatewayRecord(stub.url());
    // The reserved characters show that values are escaped: "a&b 1" must travel as a%26b+1, "t=2"
    // as t%3D2 and the secret "s&cret" as s%26cret. Unescaped, the "&" would split one value into
    // two.
    c->Id = "a&b 1";
    c->TargetServerId = "t=2";
    c->BasicToken = "basic-cred";
    c->ClientId = "cid";
    c->ClientSecret = "s&cret";
    c->OAuthURL = util::Url::Parse(stub.url() + "/oauth/token");
    struct Case {
        const char* name;
        std::function<void()> run;
        const char* method;
        const char* target;
        const char* auth;
        const char* zone;
        const char* contentType;
        const char* body;
    };
    // The order of the rows matters, because the check after the loop picks GroupValidation by its
    // index 3. No answers are prepared, as only the recorded requests are compared. The first row
    // leaves the record's token alone, so the later rows still expect gw-token.
    const Case cases[] = {
        {"TokenRefresh", [&] { Await(TokenRefresh(c)); }, "POST", "/oauth/token", "", "",
         "application/x-www-form-urlencoded",
         "client_id=cid&client_secret=s%26cret&grant_type=client_credentials&response_type=token"},
        {"TokenValidation", [&] { Await(TokenValidation(c)); }, "POST", "/api/token/validate", "Bearer gw-token",
         "zone-1", "", ""},
        {"TokenValidation made here", [&] { AwaitHere(TokenValidation, c); }, "POST", "/api/token/validate", "Bearer gw-token",
         "zone-1", "", ""},
        {"GroupValidation", [&] { Await(GroupValidation(c)); }, "GET",
         "/admin/accounts/validate?agtId1=a%26b+1&agtId2=t%3D2", "Basic basic-cred", "zone-1", "", ""},
        {"GetPublicKey", [&] { Await(GetPublicKey(c)); }, "GET", "/certs/service", "Basic gw-token", "zone-1", "", ""},
        {"GetPublicKeyUsrApi", [&] { Await(GetPublicKeyUsrApi(c)); }, "GET", "/api/pubkey", "Bearer gw-token",
         "zone-1", "", ""},
        {"ExchangeGatewayList", [&] { Await(ExchangeGatewayList(c, R"({"glist":{},"data":""})", "abcd")); }, "POST",
         "/api/gateways", "Bearer gw-token", "zone-1", "application/json", R"({"glist":{},"data":""})"},
    };
    for (const auto& k : cases) {
        // Counting before and after proves that the call sent exactly one request, and so that the
        // last one recorded belongs to this row.
        size_t before = stub.seen().size();
        k.run();
        auto seen = stub.seen();
        ASSERT_EQ(seen.size(), before + 1) << k.name;
        const auto& s = seen.back();
        EXPECT_EQ(s.method, k.method) << k.name;
        EXPECT_EQ(s.target, k.target) << k.name;
        EXPECT_EQ(s.header.get("Authorization"), k.auth) << k.name;
        // get() gives empty text for an absent header as well as for an empty one, so has() is
        // needed to prove that TokenRefresh sends no Authorization header at all.
        EXPECT_EQ(s.header.has("Authorization"), *k.auth != '\0') << k.name;
        EXPECT_EQ(s.header.get("Veltra-Zone-Id"), k.zone) << k.name;
        EXPECT_EQ(s.header.get("Content-Type"), k.contentType) << k.name;
        EXPECT_EQ(s.body, k.body) << k.name;
    }
    // The id with "&" arrives as one query value.
    const Seen group = stub.seen()[3];
    auto q = net::parseQuery(group.target.substr(group.target.find('?') + 1));
    // Parsing the query back proves the round trip: both ids come out as they were set, with no
    // extra parameter cut out of them.
    EXPECT_EQ(q.get("agtId1"), "a&b 1");
    EXPECT_EQ(q.get("agtId2"), "t=2");
}

TEST(ServiceCalls, UsageReportCarriesAHandshakeAndItsMembersInOrder) {
    const auto& pki = Ready();
    ServiceStub stub;
    stub.answer("/certs/service", 200, pki.file("service.crt"));
    stub.answer("/reports/usage", 200, R"({"status":"TQ_GRANT"})");
    auto c = GatewayRecord(stub.url());
    c->Report->LastUsage = 4096;
    auto answer = Await(UsageReporting(c));
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["status"], "TQ_GRANT");
    // The call fetches the service certificate before it sends the report, so the report is the
    // last request seen and not the only one.
    const auto report = stub.seen().back();
    EXPECT_EQ(report.target, "/reports/usage");
    EXPECT_EQ(report.header.get("Authorization"), "Basic gw-token");
    EXPECT_EQ(report.header.get("Veltra-Zone-Id"), "zone-1");
    // ordered_json keeps members in the order received. The default json type sorts them by name
    // and would hide a wrong order.
    auto body = nlohmann::ordered_json::parse(report.body);
    std::vector<std::string> names;
    for (const auto& [k, v] : body.items()) names.push_back(k);
    EXPECT_EQ(names, (std::vector<std::string>{"cfRoutingURL", "data", "gtwId", "lastUsage", "refId", "zone"}));
    EXPECT_EQ(body["cfRoutingURL"], "http://127.0.0.1:9999");
    EXPECT_EQ(body["gtwId"], "zone-1");
    EXPECT_EQ(body["lastUsage"], 4096);
    EXPECT_EQ(body["refId"], "0");
    EXPECT_EQ(body["zone"], "zone-1");
    // The data member is Base64 around the sealed handshake. Its value is not known here, so only
    // its length is checked; 4 satisfies the length rule tested further down.
    EXPECT_EQ(openSealed(util::Base64Decode(body["data"].get<std::string>())).size(), 4u);
}

TEST(ServiceCalls, UsageReportVerdicts) {
    const auto& pki = Ready();
    struct Case {
        int status;
        const char* body;
        const char* verdict;
        const char* logged;  // failure text expected in the log, if any
    };
    // Success is narrower than the 2xx range: 201 and 210 are accepted, 226 is not. The body must
    // then be a JSON object whose status is the text TQ_GRANT; a list holding that text or a
    // status of true is refused.
    const Case cases[] = {
        {201, R"({"status":"TQ_GRANT","plan":"x"})", "TQ_GRANT", ""},
        {210, R"({"status":"TQ_GRANT"})", "TQ_GRANT", ""},
        {226, R"({"status":"TQ_GRANT"})", "TQ_UNAUTH", "usage report call failed."},
        {500, "oops", "TQ_UNAUTH", "usage report call failed."},
        {200, "<html>not json</html>", "TQ_UNAUTH", "reporting unsuccessful"},
        {200, R"(["TQ_GRANT"])", "TQ_UNAUTH", "reporting unsuccessful"},
        {200, R"({"status":"TQ_DENY"})", "TQ_UNAUTH", "invalid reponse from service"},
        {200, R"({"status":true})", "TQ_UNAUTH", "invalid reponse from service"},
    };
    for (const auto& k : cases) {
        ServiceStub stub;
        stub.answer("/certs/service", 200, pki.file("service.crt"));
        stub.answer("/reports/usage", k.status, k.body);
        std::optional<nlohmann::json> answer;
        std::string log = testing::Captured([&] { answer = Await(UsageReporting(GatewayRecord(stub.url()))); });
        // Even a failed report delivers an answer, so a caller reads the verdict instead of
        // meeting a closed queue.
        ASSERT_TRUE(answer) << k.body;
        EXPECT_EQ((*answer)["status"], k.verdict) << k.status << " " << k.body;
        // For rows with no expected text this passes trivially, since an empty string is found in
        // any log.
        EXPECT_NE(log.find(k.logged), std::string::npos) << k.logged << "\n" << log;
        if (std::string(k.verdict) == "TQ_UNAUTH") {
            // A refused report is replaced by an object with status alone, so nothing else from
            // the service's body gets through.
            EXPECT_EQ(answer->size(), 1u);
        }
    }
}

TEST(ServiceCalls, ServiceCertificateIsFetchedOncePerRecordAndOnlyWhenItVerifies) {
    const auto& pki = Ready();
    ServiceStub stub;
    stub.answer("/certs/service", 200, pki.file("service.crt"));
    stub.answer("/api/pubkey", 200, pki.file("service.crt"));
    auto gw = GatewayRecord(stub.url());
    EXPECT_FALSE(Await(GetEncryptedKey(gw, "abcd"))->empty());
    // The second call reuses the certificate stored in the record, so the hit count stays at 1. A
    // new record has nothing stored and fetches again, which makes it 2.
    EXPECT_FALSE(Await(GetEncryptedKey(gw, "efgh"))->empty());
    EXPECT_EQ(stub.hits("/certs/service"), 1);
    EXPECT_EQ(gw->PublicKey(), pki.file("service.crt"));
    EXPECT_FALSE(Await(GetEncryptedKey(GatewayRecord(stub.url()), "abcd"))->empty());
    EXPECT_EQ(stub.hits("/certs/service"), 2);

    auto server = GatewayRecord(stub.url());
    // The role decides where the certificate comes from: a server asks /api/pubkey, while the
    // gateway record above asks /certs/service.
    server->ClientType = "server";
    EXPECT_FALSE(Await(GetEncryptedKey(server, "abcd"))->empty());
    EXPECT_EQ(stub.hits("/api/pubkey"), 1);

    // A certificate outside the trusted root is refused and not kept.
    ServiceStub rogue;
    rogue.answer("/certs/service", 200, pki.file("stranger.crt"));
    auto fooled = GatewayRecord(rogue.url());
    EXPECT_TRUE(Await(GetEncryptedKey(fooled, "abcd"))->empty());
    EXPECT_TRUE(Await(GetEncryptedKey(fooled, "abcd"))->empty());
    // Two hits for two calls show that the refused certificate was not stored; a stored one would
    // have saved the second fetch.
    EXPECT_EQ(rogue.hits("/certs/service"), 2);
    EXPECT_TRUE(fooled->PublicKey().empty());

    auto other = GatewayRecord(stub.url());
    // For this role no certificate is obtained, although the stub offers good ones at both
    // addresses, and the sealed result is empty.
    other->ClientType = "oauth";
    std::string log = testing::Captured([&] { EXPECT_TRUE(Await(GetEncryptedKey(other, "abcd"))->empty()); });
    EXPECT_NE(log.find("received empty cert from the service."), std::string::npos) << log;
}

TEST(ServiceCalls, HandshakeLengthMustBeFourMoreThanAMultipleOfSixteen) {
    const auto& pki = Ready();
    ServiceStub stub;
    stub.answer("/certs/service", 200, pki.file("service.crt"));
    // Lengths 4 and 20 pass, since 4 = 0 * 16 + 4 and 20 = 16 + 4. Lengths 5, 3 and 0 do not fit
    // the rule.
    const std::pair<std::string, bool> cases[] = {
        {"abcd", true}, {"abcde", false}, {"abc", false}, {"0123456789abcdefghij", true}, {"", false}};
    auto c = GatewayRecord(stub.url());
    for (const auto& [value, ok] : cases) {
        std::optional<std::string> sealed;
        std::string log = testing::Captured([&] { sealed = Await(GetEncryptedKey(c, value)); });
        // A refused length still delivers an answer, namely an empty string; the queue is not
        // closed without one.
        ASSERT_TRUE(sealed) << value;
        EXPECT_EQ(!sealed->empty(), ok) << value;
        if (ok) {
            EXPECT_EQ(openSealed(*sealed), value);
        } else {
            EXPECT_NE(log.find("handshake encryption failed."), std::string::npos) << log;
        }
    }
}

TEST(ServiceCalls, GatewayListNeedsTheExactHandshakeBack) {
    Ready();
    // The map key joins gtwId and refId with a colon, here zone-1 and 0.
    const std::string glist = R"({"zone-1:0":{"gtwId":"zone-1","refId":"0","CFURL":"http://h:1","active":true}})";
    struct Case {
        std::string answer;
        bool map;
        const char* logged;
    };
    // The service must return the handshake "abcd" in data as Base64. One different letter is a
    // mismatch, and so is one trailing space, so the comparison neither trims nor accepts a
    // prefix. A body that is not JSON is reported like one without data.
    const Case cases[] = {
        {R"({"glist":)" + glist + R"(,"data":")" + util::Base64Encode("abcd") + "\"}", true, ""},
        {R"({"glist":)" + glist + R"(,"data":")" + util::Base64Encode("abce") + "\"}", false,
         "the service is invalid: encrypted data mismatched."},
        {R"({"glist":)" + glist + R"(,"data":")" + util::Base64Encode("abcd ") + "\"}", false,
         "the service is invalid: encrypted data mismatched."},
        {R"({"glist":)" + glist + "}", false,
         "service decryption failed: no encrypted data specified in the response."},
        {"not json", false, "service decryption failed: no encrypted data specified in the response."},
    };
    for (const auto& k : cases) {
        ServiceStub stub;
        stub.answer("/api/gateways", 200, k.answer);
        std::optional<schema::GatewayMap> got;
        std::string log = testing::Captured(
            [&] { got = Await(ExchangeGatewayList(GatewayRecord(stub.url()), "{}", "abcd")); });
        // A failed exchange gives no map at all, not an empty one, so a caller can tell it from a
        // service that lists no gateways.
        EXPECT_EQ(got.has_value(), k.map) << k.answer;
        if (k.map) {
            ASSERT_EQ(got->count("zone-1:0"), 1u);
            EXPECT_EQ(got->at("zone-1:0").CFURL, "http://h:1");
        } else {
            EXPECT_NE(log.find(k.logged), std::string::npos) << log;
        }
    }
}

TEST(ServiceCalls, TokenRefreshStoresTheTokenWithoutLoggingIt) {
    Ready();
    ServiceStub stub;
    auto c = GatewayRecord(stub.url());
    c->OAuthURL = util::Url::Parse(stub.url() + "/oauth/token");
    stub.answer("/oauth/token", 200,
                R"({"access_token":"SECRET-tok-9","token_type":"Bearer","expires_in":1200,"scope":"app.auth","jti":"j"})");
    std::optional<schema::Token> token;
    // The two calls after the refresh send the new token in their headers, so capturing their log
    // too shows that neither the answer nor its later use writes it out.
    std::string log = testing::Captured([&] {
        token = Await(TokenRefresh(c));
        Await(TokenValidation(c));
        Await(UsageReporting(c));
    });
    ASSERT_TRUE(token);
    EXPECT_EQ(token->ExpiresIn, 1200);
    EXPECT_EQ(c->OAuthToken(), "SECRET-tok-9");
    // Request 0 is the refresh and request 1 the validation, which must already use the new token.
    EXPECT_EQ(stub.seen()[1].header.get("Authorization"), "Bearer SECRET-tok-9");
    EXPECT_EQ(log.find("SECRET-tok-9"), std::string::npos) << log;

    // A failed refresh answers nothing: the queue closes and the token stays.
    const std::pair<int, const char*> failures[] = {
        {500, "denied"}, {200, R"({"error":"invalid_client"})"}, {200, "garbage"}};
    for (const auto& [status, body] : failures) {
        // A new answer for the same path replaces the earlier one, so each failure meets a record
        // that still holds the good token.
        stub.answer("/oauth/token", status, body);
        auto answer = TokenRefresh(c);
        std::string flog = testing::Captured([&] { EXPECT_FALSE(answer->recv()); });
        EXPECT_EQ(c->OAuthToken(), "SECRET-tok-9");
    }
}

TEST(ServiceCalls, ValidationAnswersAndTheirFailures) {
    Ready();
    ServiceStub stub;
    auto c = GatewayRecord(stub.url());
    stub.answer("/api/token/validate", 200, R"({"status":"ok","code":"192001","Plan":"p"})");
    stub.answer("/admin/accounts/validate", 200, R"({"groupIds":["g1","g2"]})");
    auto status = Await(TokenValidation(c));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->Code, "192001");
    auto groups = Await(GroupValidation(c));
    ASSERT_TRUE(groups);
    EXPECT_TRUE(groups->Contains("g2"));

    // With status 200 and an unreadable body, both validations still answer, but with nothing
    // filled in. Only an HTTP failure, as set up below, closes the queue without an answer.
    stub.answer("/api/token/validate", 200, "not json");
    stub.answer("/admin/accounts/validate", 200, "not json");
    ASSERT_TRUE(Await(TokenValidation(c)));
    EXPECT_TRUE(Await(GroupValidation(c))->GroupIds.empty());

    stub.answer("/api/token/validate", 401, "no");
    stub.answer("/admin/accounts/validate", 403, "no");
    std::string log = testing::Captured([&] {
        EXPECT_FALSE(TokenValidation(c)->recv());
        EXPECT_FALSE(GroupValidation(c)->recv());
        // The two certificate calls report failure differently from the other three: they deliver
        // an empty string. That is why recv() can be dereferenced here but not in the lines around
        // it.
        EXPECT_TRUE(GetPublicKey(c)->recv()->empty());
        EXPECT_TRUE(GetPublicKeyUsrApi(c)->recv()->empty());
        EXPECT_FALSE(ExchangeGatewayList(c, "{}", "abcd")->recv());
    });
    for (const char* text : {"token validation call failed.", "group validation call failed.", "get cert call failed.",
                             "get public key with user credential call failed.", "gateway info exchange call failed."})
        EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
}

TEST(ServiceCalls, AnAddressThatMakesNoRequestIsAFailure) {
    Ready();
    auto c = GatewayRecord("http://127.0.0.1:1");
    // The address is put together field by field, so that a host with a space gets into the
    // record. The request fails while its URL is parsed, before any connection, and the caller
    // sees the same closed queue as after an HTTP failure.
    c->ServiceURL = util::Url();
    c->ServiceURL.Scheme = "http";
    c->ServiceURL.Host = "bad host:1";
    std::string log = testing::Captured([&] { EXPECT_FALSE(TokenValidation(c)->recv()); });
    EXPECT_NE(log.find("TokenValidation parse \"http://bad"), std::string::npos) << log;
}

}  // namespace
}  // namespace tq::conf
