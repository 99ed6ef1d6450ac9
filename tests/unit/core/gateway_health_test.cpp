// The gateway's "/health" handler: access control when asked for, and the
// copies of its maps handed to the health function.
#include <gtest/gtest.h>

#include "gateway_fixture.h"
#include "net/http_request.h"
#include "util/base64.h"

namespace tq::core::test {
namespace {

// Runs the health handler directly on a request built in memory, so a test can read the status,
// headers and body straight from the writer. The fixture's health function answers "health" and
// records in healthSeen the sizes of the maps it was handed, so that body shows a request got past
// the access check.
class GatewayHealth : public GatewayFixture {
protected:
    net::ResponseWriter Ask(const std::string& authorization) {
        net::Request r;
        r.method = "GET";
        r.path = "/health";
        // An empty argument leaves the header out altogether, which is the "no credentials" case.
        if (!authorization.empty()) r.header.set("Authorization", authorization);
        net::ResponseWriter w(nullptr, nullptr);
        gw->HealthHandler(w, r);
        return w;
    }
};

TEST_F(GatewayHealth, BasicAuthenticationWhenOn) {
    struct Case {
        const char* name;
        bool on;
        std::string authorization;
        int status;
        std::string realm;
        std::string body;
    };
    // Basic credentials are the Base64 of "user:password", so the configured token matches when it
    // holds that same encoding. The two refusals differ in realm and reason: one for missing
    // credentials, one for wrong ones.
    const std::string token = util::Base64Encode("ops:secret");
    const std::vector<Case> cases = {
        {"off", false, "", 200, "", "health"},
        {"on, no credentials", true, "", 401, "Basic realm=\"TQ Gateway Health APIs\"",
         "{\"err\":\"internal error\",\"reason\":\"invalid authentication request.\"}"},
        {"on, wrong credentials", true, net::basicAuthValue("ops", "guess"), 401, "Basic realm=\"Health APIs\"",
         "{\"err\":\"internal error\",\"reason\":\"authentication failed.\"}"},
        {"on, credentials of the token", true, net::basicAuthValue("ops", "secret"), 200, "", "health"},
    };
    gw->Config()->SetOAuthToken(token);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gw->Config()->HealthAuth = c.on;
        auto w = Ask(c.authorization);
        EXPECT_EQ(w.status(), c.status);
        EXPECT_EQ(w.header().get("WWW-Authenticate"), c.realm);
        EXPECT_EQ(w.body(), c.body);
    }
}

TEST_F(GatewayHealth, HandsOverEveryMap) {
    auto super = DialSuper("srv1", "r1", "g1");
    auto agent = [](const std::string& id) {
        auto o = std::make_shared<conf::Config>();
        o->Id = id;
        return std::make_shared<Agent>(id, nullptr, o);
    };
    auto client = agent("cli1");
    View().Clients().Set("b1", client);
    View().Clients().Set("b2", agent("cli2"));
    // The session's client is also in the client map, so the sizes come to 1 session, 1 super
    // connection and 2 clients.
    View().Sessions().Set("s1", GatewaySession{agent("srv1"), client, std::chrono::system_clock::now()});
    EXPECT_EQ(Ask("").body(), "health");
    EXPECT_EQ(healthSeen, std::make_tuple(size_t(1), size_t(1), size_t(2)));
}

}  // namespace
}  // namespace tq::core::test
