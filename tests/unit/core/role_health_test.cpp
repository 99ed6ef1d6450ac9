// Every role's own "/health" and "/metrics" handlers behind the one access
// control: the same request gets the same answer, to the byte, as the role's
// realms and credential rule say, and a refusal is logged once.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/client_agent/client_agent.h"
#include "core/gateway/gateway.h"
#include "core/gw_client/gw_client.h"
#include "core/gw_server/gw_server.h"
#include "core/run/health_endpoint.h"
#include "core/server_agent/server_agent.h"
#include "net/http_request.h"
#include "util/base64.h"
#include "util/log.h"

namespace tq::core::test {
namespace {

using Handler = std::function<void(net::ResponseWriter&, net::Request&)>;

// One role's two handlers and the refusals expected of it: the None pair for a request without
// basic credentials, the Wrong pair for credentials that do not match.
struct RoleHandlers {
    const char* mode;
    std::shared_ptr<AgentIntr> record;  // keeps the handlers' record alive
    Handler health;
    Handler metrics;
    std::string realmNone, reasonNone, realmWrong, reasonWrong;
};

// Each handler holds its own shared reference to the role, so it can be called after the caller's
// pointer is gone. The braces fill the members in declaration order, so a new field has to be
// added at the same place in both.
template <typename R>
RoleHandlers handlersOf(const char* mode, std::shared_ptr<R> role, std::string realmNone, std::string reasonNone,
                        std::string realmWrong, std::string reasonWrong) {
    return {mode,
            role,
            [role](net::ResponseWriter& w, net::Request& r) { role->HealthHandler(w, r); },
            [role](net::ResponseWriter& w, net::Request& r) { role->MetricsHandler(w, r); },
            std::move(realmNone),
            std::move(reasonNone),
            std::move(realmWrong),
            std::move(reasonWrong)};
}

// The health functions answer a fixed body, so that what differs is the
// handler's own work.
std::vector<RoleHandlers> everyRole(const std::shared_ptr<conf::Config>& c) {
    const std::string gw = "Basic realm=\"TQ Gateway Health APIs\"";
    const std::string client = "Basic realm=\"TQ Client Health APIs\"";
    const std::string server = "Basic realm=\"Kova Server Health APIs\"";
    // These texts are compared with the answers byte for byte, so they have to be spelled just as
    // the handlers send them.
    const std::string notBasic = "not a basic aithentication request.", invalid = "invalid authentication request.";
    const std::string failed = "authentication failed.";
    // The trailing pack takes whatever further arguments a role passes its health function, which
    // lets one lambda serve all five.
    auto api = [](net::ResponseWriter& w, auto&&...) { w.write("health"); };
    // The gateway is the one role whose realm depends on the refusal: its own name when no basic
    // credentials came, the plain one when they were wrong. The client and server roles word the
    // first refusal differently from the three gateway roles.
    return {
        handlersOf("client", std::make_shared<Client>(c, api), client, notBasic, client, failed),
        handlersOf("server", std::make_shared<Server>(c, api), server, notBasic, server, failed),
        handlersOf("gateway", std::make_shared<Gateway>(c, api), gw, invalid, "Basic realm=\"Health APIs\"", failed),
        handlersOf("gw:client", std::make_shared<GWClient>(c, api), gw, invalid, gw, failed),
        handlersOf("gw:server", std::make_shared<GWServer>(c, api), gw, invalid, gw, failed),
    };
}

// What a caller sees of one request, plus what the handler wrote to stdout while answering it.
struct Answer {
    int status;
    std::string realm, type, body, log;
};

Answer ask(const Handler& handler, const std::string& authorization) {
    net::Request r;
    r.method = "GET";
    // An empty string leaves the header out altogether, rather than sending it empty.
    if (!authorization.empty()) r.header.set("Authorization", authorization);
    // The writer has no connection behind it; status, headers and body are read back from the
    // object itself.
    net::ResponseWriter w(nullptr, nullptr);
    ::testing::internal::CaptureStdout();
    handler(w, r);
    std::string log = ::testing::internal::GetCapturedStdout();
    return {w.status(), w.header().get("WWW-Authenticate"), w.header().get("Content-Type"), w.body(), log};
}

// Counts occurrences that do not overlap, as each search resumes after the previous hit.
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

TEST(RoleHealthHandlers, EveryRoleAnswersTheAccessCasesAsItsRulesSay) {
    util::Init("gateway", "00", false);
    auto c = std::make_shared<conf::Config>();
    c->Version = "v1";
    c->ClientId = "ops";
    c->ClientSecret = "s3cret";
    // The token holds the same user and password pair that the right credentials below are built
    // from; the two must agree or the admitted case is refused.
    c->SetOAuthToken(util::Base64Encode("ops:s3cret"));
    // The reference metrics are written once, before the loops, so the answer has to stay the same
    // across roles and with access control on or off.
    net::ResponseWriter expected(nullptr, nullptr);
    WriteMetrics(expected, *c);
    const std::string good = net::basicAuthValue("ops", "s3cret");
    struct Case {
        const char* name;
        bool on;
        std::string authorization;
        int kind;  // 0 admitted, 1 no basic credentials, 2 wrong credentials
    } cases[] = {
        {"off, no credentials", false, "", 0},
        {"off, wrong credentials", false, net::basicAuthValue("ops", "guess"), 0},
        {"on, no credentials", true, "", 1},
        {"on, another scheme", true, "Bearer s3cret", 1},
        {"on, wrong password", true, net::basicAuthValue("ops", "guess"), 2},
        {"on, wrong user", true, net::basicAuthValue("dev", "s3cret"), 2},
        {"on, right credentials", true, good, 0},
    };
    for (const auto& role : everyRole(c)) {
        for (const auto& tc : cases) {
            SCOPED_TRACE(std::string(role.mode) + ": " + tc.name);
            // The roles already exist and share this config, so the handlers must consult the
            // setting per request; a copy taken at construction would fail the cases.
            c->HealthAuth = tc.on;
            const Answer health = ask(role.health, tc.authorization);
            const Answer metrics = ask(role.metrics, tc.authorization);
            if (tc.kind == 0) {
                EXPECT_EQ(health.status, 200);
                EXPECT_EQ(health.body, "health");
                EXPECT_EQ(metrics.status, 200);
                EXPECT_EQ(metrics.type, expected.header().get("Content-Type"));
                EXPECT_EQ(metrics.body, expected.body());
                // The joined strings are empty only if both answers lack a realm, and likewise for
                // the logs below.
                EXPECT_EQ(health.realm + metrics.realm, "");
                EXPECT_EQ(health.log + metrics.log, "");
                continue;
            }
            const std::string& realm = tc.kind == 1 ? role.realmNone : role.realmWrong;
            const std::string& reason = tc.kind == 1 ? role.reasonNone : role.reasonWrong;
            // Both endpoints must refuse alike, down to the JSON type and body, though their
            // admitted answers differ.
            for (const Answer* a : {&health, &metrics}) {
                EXPECT_EQ(a->status, 401);
                EXPECT_EQ(a->realm, realm);
                EXPECT_EQ(a->type, "application/json");
                EXPECT_EQ(a->body, R"({"err":"internal error","reason":")" + reason + "\"}");
                // Each answer carries the log of its own request, so one means a single line per
                // refusal, not one shared by the two endpoints.
                EXPECT_EQ(count(a->log, "err: internal error, reason: " + reason), 1u) << a->log;
            }
        }
    }
}

}  // namespace
}  // namespace tq::core::test
