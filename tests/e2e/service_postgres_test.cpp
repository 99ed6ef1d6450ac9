// Several tq-service instances on one PostgreSQL server, and the database
// going away under a running service.
#include <gtest/gtest.h>

#include "e2e/service_store_support.h"
#include "support/postgres_server.h"

#include <thread>

namespace tq::test {
namespace {

// Checks that tokens, revocations and usage live in the database and not in one service process,
// and how a service behaves while that database is away. Each test owns a PostgresServer, and
// onPostgres points a service at it, passing the password through the environment and not the
// settings file. The first test writes through one instance and reads through the other; the other
// two stop or freeze the server, expect 503, and then expect the same service process to recover.
ServiceOptions onPostgres(const PostgresServer& pg) {
    ServiceOptions o;
    o.store = pg.Url();
    o.env = {{"TQ_SERVICE_DB_PASSWORD", pg.Password()}};
    return o;
}

TEST(ServicePostgres, TwoInstancesShareTokensRevocationsAndOneLedger) {
    ASSERT_TRUE(PostgresServer::Installed()) << "postgresql is not installed (scripts/install-deps.sh)";
    PostgresServer pg;
    // Started at once: both migrate and apply the settings file to one store.
    std::unique_ptr<ServiceProcess> first, second;
    std::thread starting([&] { second = std::make_unique<ServiceProcess>(onPostgres(pg)); });
    first = std::make_unique<ServiceProcess>(onPostgres(pg));
    // The other thread assigns second, so it may be dereferenced only after this join.
    starting.join();
    ServiceProcess &a = *first, &b = *second;

    const Ran issued = a.Admin({"token", "issue", "--agent", "s5"});
    ASSERT_EQ(issued.status, 0) << issued.err;
    // Drops the newline that ends the command's output. This works because Admin keeps standard
    // error apart, so out holds just the token.
    const std::string token = issued.out.substr(0, issued.out.size() - 1);
    EXPECT_EQ(ValidationCode(b.Url(), token, "s5"), "192001");
    const auto tokens = AdminJson(b, {"token", "list"});
    std::string id;
    // The default settings bind tokens only to a1 and s1, so the one bound to exactly s5 is the
    // token issued above.
    for (const auto& t : tokens)
        if (t["agents"] == nlohmann::json{"s5"}) id = t["id"];
    ASSERT_EQ(a.Admin({"token", "revoke", id}).status, 0);
    // b accepted this token a moment ago, so an acceptance it had remembered would show here as
    // 192001.
    EXPECT_EQ(ValidationCode(b.Url(), token, "s5"), "192401");
    EXPECT_EQ(ValidationCode(a.Url(), token, "s5"), "192401");

    // An OAuth token issued by one instance passes at the other.
    auto agent = ServiceRecord("server", a.Url(), "");
    agent->OAuthURL = util::Url::Parse(a.Url() + "/oauth/token");
    agent->ClientId = "agent-client";
    agent->ClientSecret = "agent-secret";
    auto oauth = conf::Await(conf::TokenRefresh(agent));
    ASSERT_TRUE(oauth);
    // a9 is in no agents list, but the client's own list of ids is empty, so its tokens are not
    // tied to particular agents.
    EXPECT_EQ(ValidationCode(b.Url(), oauth->AccessToken, "a9"), "192001");

    // Four gateways report through either instance into one ledger.
    for (int g = 0; g < 4; ++g)
        for (int i = 0; i < 3; ++i) {
            // Alternates so that each gateway uses both instances: gw0 goes to b, a, b and gw1 to
            // a, b, a. Three reports of 100 bytes must still add up to one row of 300.
            const std::string& url = (g + i) % 2 ? a.Url() : b.Url();
            ASSERT_TRUE(Granted(PostReport(url, UsageBody(url, "gw" + std::to_string(g), "0", 100))));
        }
    const auto rows = AdminJson(a, {"usage"});
    ASSERT_EQ(rows.size(), 4u) << rows.dump();
    for (const auto& r : rows) {
        EXPECT_EQ(r["reports"], 3);
        EXPECT_EQ(r["bytes"], 300);
    }
    EXPECT_EQ(AdminJson(b, {"gateways"}).size(), 4u);
}

TEST(ServicePostgres, ADatabaseThatStopsFailsCallsAtOnceAndComesBack) {
    ASSERT_TRUE(PostgresServer::Installed()) << "postgresql is not installed (scripts/install-deps.sh)";
    PostgresServer pg;
    ServiceProcess service(onPostgres(pg));
    // Shows that the token passes while the database is up, so the 503 below can only come from
    // the stop.
    ASSERT_EQ(ValidationCode(service.Url(), "token-of-s1", "s1"), "192001");

    pg.Stop();
    // Sent by hand because ValidationCode returns only the code and would hide the HTTP status.
    auto req = conf::NewRequest("POST", service.Url() + "/api/token/validate");
    req.Header.set("Authorization", "Bearer token-of-s1");
    req.Header.set("Veltra-Zone-Id", "zone-1");
    const auto down = conf::GetHTTPClientPxyOpt(util::Url()).Do(req);
    EXPECT_EQ(down.StatusCode, 503);
    EXPECT_NE(down.Body.find("the store is unavailable"), std::string::npos) << down.Body;
    // UsageBody throws without a sealed handshake, so the service has to serve what that needs
    // even while the store is down.
    EXPECT_FALSE(Granted(PostReport(service.Url(), UsageBody(service.Url(), "gw", "0", 5))));
    const auto health = conf::GetHTTPClientPxyOpt(util::Url()).Do(conf::NewRequest("GET", service.Url() + "/health"));
    EXPECT_EQ(health.StatusCode, 503);

    pg.Start();
    // No retry here: the first call after the restart must already succeed.
    EXPECT_EQ(ValidationCode(service.Url(), "token-of-s1", "s1"), "192001");
    EXPECT_TRUE(Granted(PostReport(service.Url(), UsageBody(service.Url(), "gw", "0", 5))));
    const auto metrics = conf::GetHTTPClientPxyOpt(util::Url()).Do(conf::NewRequest("GET", service.Url() + "/metrics"));
    EXPECT_NE(metrics.Body.find("tq_service_store_errors_total"), std::string::npos) << metrics.Body;
}

TEST(ServicePostgres, ADatabaseThatHangsFailsCallsWithinTheirBound) {
    ASSERT_TRUE(PostgresServer::Installed()) << "postgresql is not installed (scripts/install-deps.sh)";
    PostgresServer pg;
    ServiceProcess service(onPostgres(pg));
    ASSERT_EQ(ValidationCode(service.Url(), "token-of-s1", "s1"), "192001");

    pg.Freeze(true);
    auto req = conf::NewRequest("POST", service.Url() + "/api/token/validate");
    req.Header.set("Authorization", "Bearer token-of-s1");
    req.Header.set("Veltra-Zone-Id", "zone-1");
    const auto hung = conf::GetHTTPClientPxyOpt(util::Url()).Do(req);  // bounded by the service, not the client
    pg.Freeze(false);
    EXPECT_EQ(hung.StatusCode, 503) << hung.Body;
    EXPECT_NE(service.Output().find("no answer within"), std::string::npos) << service.Output();
    std::string code;
    // Recovery may take a while after a freeze: up to 20 tries with 19 pauses of 250 ms, so 4.75 s
    // plus the calls themselves.
    for (int i = 0; i < 20 && code != "192001"; ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(250));
        code = ValidationCode(service.Url(), "token-of-s1", "s1");
    }
    EXPECT_EQ(code, "192001");
}

}  // namespace
}  // namespace tq::test
