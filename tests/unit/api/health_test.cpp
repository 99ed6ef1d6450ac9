/*
 * Pins the JSON that the health handlers answer for client, server and gateway, the JSON error
 * body, and the access check that decides whether a request may see them. Handlers write into
 * response writers built on null pointers, and the tests read status, headers and body back from
 * those writers. Bodies are parsed as ordered JSON, so the order of the keys is tested along with
 * their presence. The access tests feed one configuration and a series of Authorization values to
 * the check and compare the verdict with what was written.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/health.h"
#include "core/run/health_access.h"
#include "net/http_request.h"
#include "net/http_response.h"
#include "util/base64.h"

namespace tq::api {
namespace {

using nlohmann::ordered_json;
using core::ErrResponse;
using core::HealthAccessGranted;
using core::HealthCredentialsMatch;
using core::HealthRealmsOf;
using core::HealthRole;

// ordered_json iterates in document order, so comparing this list also tests the order of the
// keys; the plain nlohmann::json would hand them back sorted.
std::vector<std::string> keys(const ordered_json& j) {
    std::vector<std::string> k;
    for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
    return k;
}

// The order matters: client and server answers begin with this block, while gateway answers have
// it near the end, just before "Report".
const std::vector<std::string> kMemory = {"Alloc",   "TotalAlloc", "Sys",      "Lookups",   "Mallocs",      "Frees",
                                          "HeapAlloc", "HeapSys",  "HeapIdle", "HeapInuse", "HeapReleased", "HeapObjects"};

// Takes the first list by value, so appending to it leaves the shared kMemory as it was.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Handlers fill w. body() parses its text afresh on each call and throws on text that is not JSON,
// which fails the test.
struct Answer {
    net::ResponseWriter w{nullptr, nullptr};
    ordered_json body() const { return ordered_json::parse(w.body()); }
};

void expectJsonAnswer(net::ResponseWriter& w) {
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.header().get("Content-Type"), "application/json");
    // back() on an empty string is undefined, so this has to stop the function first. ASSERT
    // returns from this helper only; the calling test carries on.
    ASSERT_FALSE(w.body().empty());
    EXPECT_NE(w.body().back(), '\n');
}

void expectMemoryWhole(const ordered_json& j) {
    // at() throws on a missing key, so an absent counter fails the test as surely as one of the
    // wrong type.
    for (const auto& k : kMemory) EXPECT_TRUE(j.at(k).is_number_integer()) << k;
}

// How an untouched schema::Report is written out. An unset time appears as the first moment of
// year 1, not as null or as 1970.
const char* kZeroReport = R"({"lastUsage":0,"lastReport":"0001-01-01T00:00:00Z"})";

TEST(HealthAnswer, ClientAndServerShapes) {
    schema::Report report;
    net::Request r;
    Answer a;
    HealthCheck(a.w, r, report, "v1", "c1");
    expectJsonAnswer(a.w);
    auto j = a.body();
    EXPECT_EQ(keys(j), concat(kMemory, {"Report", "Version", "IP", "PID", "AID"}));
    expectMemoryWhole(j);
    // Comparing the dumped text covers the key order and the form of the zero time in one go.
    EXPECT_EQ(j["Report"].dump(), kZeroReport);
    EXPECT_EQ(j["AID"], "c1");
    EXPECT_TRUE(j["PID"].is_number_integer());
    EXPECT_FALSE(j["IP"].get<std::string>().empty());

    Answer s;
    // The second value, "client1", comes back under the key "owerId". That spelling is part of the
    // expected JSON, so changing it on one side alone breaks the test.
    core::ServerPool p{"b1", "client1", std::chrono::system_clock::now()};
    HealthCheckSrv(s.w, r, report, {p}, {}, "v1", "s1", "wss://gw:1");
    expectJsonAnswer(s.w);
    auto js = s.body();
    EXPECT_EQ(keys(js), concat(kMemory, {"Report", "ServerPool", "SConnList", "Version", "IP", "PID", "AID", "GatewayURL"}));
    // An empty list has to be written as [] and not as null; the gateway test asks the same of its
    // empty containers.
    EXPECT_EQ(js["SConnList"].dump(), "[]");
    EXPECT_EQ(keys(js["ServerPool"][0]), (std::vector<std::string>{"bindId", "owerId", "timeCreated"}));
    EXPECT_EQ(js["ServerPool"][0]["owerId"], "client1");
    EXPECT_EQ(js["GatewayURL"], "wss://gw:1");
}

TEST(HealthAnswer, GatewayShapesWithEmptyAndFilledMaps) {
    schema::Report report;
    net::Request r;
    Answer empty;
    HealthCheckGwy(empty.w, r, report, {}, {}, {}, "v1", "gw1", "0", 0);
    expectJsonAnswer(empty.w);
    auto j = empty.body();
    EXPECT_EQ(keys(j), concat({"Version", "GatewayID", "RefID", "IP", "PID", "NumOfConnSinceLaunch", "Sessions",
                               "SuperConns", "ClientPool"},
                              concat(kMemory, {"Report"})));
    EXPECT_EQ(j["Sessions"].dump(), "{}");
    EXPECT_EQ(j["SuperConns"].dump(), "[]");
    EXPECT_EQ(j["ClientPool"].dump(), "[]");
    EXPECT_EQ(j["NumOfConnSinceLaunch"], 0);
    EXPECT_EQ(j["Report"].dump(), kZeroReport);

    // Sessions come out in ascending order of id whatever order they were given in.
    std::map<std::string, core::SessionDetails> sessions;
    // The map sorts by byte value, where capitals come before small letters: "zz", "Ab", "b0" turn
    // into "Ab", "b0", "zz".
    for (auto id : {"zz", "Ab", "b0"}) sessions[id] = core::SessionDetails{id, {}, {}, std::chrono::system_clock::now()};
    report.LastUsage = 42;
    Answer filled;
    HealthCheckGWServer(filled.w, r, report, sessions, {}, "v1", "gw1", "3", 7);
    auto g = filled.body();
    // The same layout as the gateway's answer above but without "SuperConns", a list this handler
    // is not given either.
    EXPECT_EQ(keys(g), concat({"Version", "GatewayID", "RefID", "IP", "PID", "NumOfConnSinceLaunch", "Sessions",
                               "ClientPool"},
                              concat(kMemory, {"Report"})));
    EXPECT_EQ(keys(g["Sessions"]), (std::vector<std::string>{"Ab", "b0", "zz"}));
    EXPECT_EQ(g["Sessions"]["b0"]["sessionId"], "b0");
    EXPECT_EQ(g["RefID"], "3");
    EXPECT_EQ(g["NumOfConnSinceLaunch"], 7);
    EXPECT_EQ(g["Report"]["lastUsage"], 42);
}

TEST(ErrResponse, ExactBodyStatusAndType) {
    net::ResponseWriter w(nullptr, nullptr);
    ErrResponse(w, 401, "internal error", "authentication failed.");
    EXPECT_EQ(w.status(), 401);
    EXPECT_EQ(w.header().get("Content-Type"), "application/json");
    EXPECT_EQ(w.body(), R"({"err":"internal error","reason":"authentication failed."})");

    // A message with quotes in it must be escaped. Parsing the body and getting the same text back
    // proves that, whereas pasting the message in raw would give invalid JSON.
    net::ResponseWriter q(nullptr, nullptr);
    ErrResponse(q, 400, R"(parse "x": bad)", "r");
    EXPECT_EQ(nlohmann::json::parse(q.body())["err"], R"(parse "x": bad)");
}

// An empty value leaves the header out altogether instead of setting it to nothing, so the "" rows
// stand for a request that carries no credentials.
net::Request withAuth(const std::string& value) {
    net::Request r;
    if (!value.empty()) r.header.set("Authorization", value);
    return r;
}

// Crosses the roles with missing, wrong and right credentials. Wording and realm depend on both:
// HealthRole::Gateway names gwRealm when the header is missing but "Health APIs" when the
// credentials are wrong, while GWClient and GWServer keep gwRealm in both cases.
TEST(HealthAccess, RealmsReasonsAndCredentialRules) {
    const std::string gwRealm = "Basic realm=\"TQ Gateway Health APIs\"";
    const std::string good = net::basicAuthValue("user", "pass");
    const std::string wrong = net::basicAuthValue("user", "nope");
    struct Case {
        HealthRole role;
        std::string auth;
        bool granted;
        std::string realm;
        std::string reason;
    } cases[] = {
        {HealthRole::Client, "", false, "Basic realm=\"TQ Client Health APIs\"", "not a basic aithentication request."},
        {HealthRole::Client, "Bearer abc", false, "Basic realm=\"TQ Client Health APIs\"", "not a basic aithentication request."},
        {HealthRole::Client, wrong, false, "Basic realm=\"TQ Client Health APIs\"", "authentication failed."},
        {HealthRole::Client, good, true, "", ""},
        {HealthRole::Server, "", false, "Basic realm=\"Kova Server Health APIs\"", "not a basic aithentication request."},
        {HealthRole::Server, wrong, false, "Basic realm=\"Kova Server Health APIs\"", "authentication failed."},
        {HealthRole::Server, good, true, "", ""},
        {HealthRole::Gateway, "", false, gwRealm, "invalid authentication request."},
        {HealthRole::Gateway, wrong, false, "Basic realm=\"Health APIs\"", "authentication failed."},
        {HealthRole::Gateway, good, true, "", ""},
        {HealthRole::GWClient, "", false, gwRealm, "invalid authentication request."},
        {HealthRole::GWClient, wrong, false, gwRealm, "authentication failed."},
        {HealthRole::GWClient, good, true, "", ""},
        {HealthRole::GWServer, "", false, gwRealm, "invalid authentication request."},
        {HealthRole::GWServer, wrong, false, gwRealm, "authentication failed."},
        {HealthRole::GWServer, good, true, "", ""},
    };
    conf::Config c;
    c.HealthAuth = true;
    // The same credentials are stored twice, as plain id and secret and as the Base64 of
    // "user:pass" in the OAuth token, so that the one `good` header can open every role in the
    // table.
    c.ClientId = "user";
    c.ClientSecret = "pass";
    c.SetOAuthToken(util::Base64Encode("user:pass"));
    for (const auto& tc : cases) {
        net::ResponseWriter w(nullptr, nullptr);
        auto r = withAuth(tc.auth);
        bool granted = HealthAccessGranted(tc.role, w, r, c);
        SCOPED_TRACE(std::to_string(static_cast<int>(tc.role)) + " " + tc.auth);
        EXPECT_EQ(granted, tc.granted);
        if (tc.granted) {
            // A grant must leave the response untouched, because the handler that runs next still
            // has its own status and headers to write.
            EXPECT_FALSE(w.wroteHeader());
            continue;
        }
        EXPECT_EQ(w.status(), 401);
        EXPECT_EQ(w.header().get("WWW-Authenticate"), tc.realm);
        EXPECT_EQ(w.body(), R"({"err":"internal error","reason":")" + tc.reason + "\"}");
    }
}

TEST(HealthAccess, OffLetsEveryRequestThroughAndEmptyClientIdAcceptsNothing) {
    conf::Config c;
    net::ResponseWriter w(nullptr, nullptr);
    // HealthAuth is off in a fresh Config, so a request without any Authorization header gets in.
    EXPECT_TRUE(HealthAccessGranted(HealthRole::Client, w, net::Request{}, c));

    c.HealthAuth = true;  // no client id and no secret: ":" must not open the door
    for (auto role : {HealthRole::Client, HealthRole::Server}) {
        net::ResponseWriter x(nullptr, nullptr);
        EXPECT_FALSE(HealthAccessGranted(role, x, withAuth(net::basicAuthValue("", "")), c));
        EXPECT_EQ(x.status(), 401);
    }
}

}  // namespace
}  // namespace tq::api
