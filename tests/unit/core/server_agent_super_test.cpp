// The server agent's super connections: which listed instances it dials,
// the failure counting, the redial after a lost connection, and Fire.
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "server_agent_fixture.h"

namespace tq::core::test {
namespace {

using ServerAgentSuper = ServerAgentFixture;

TEST_F(ServerAgentSuper, DialsOnlyInstancesOfItsGatewayHostAndEachOnce) {
    const std::string port = gw.Host().substr(gw.Host().rfind(':') + 1);
    const schema::GatewayMap listed = {
        {"same:0", Instance(gw.Url())},
        {"port:0", Instance("ws://127.0.0.1:1/agent")},
        {"name:0", Instance("ws://localhost:" + port + "/agent")},
        {"bad:0", Instance("http://[::1")},
    };
    srv->applyGatewayList(listed);
    srv->applyGatewayList(listed);
    auto super = gw.Next("admin");
    ASSERT_TRUE(super);
    EXPECT_TRUE(Eventually([&] { return srv->_super_list.Get("same:0").has_value(); }));
    EXPECT_EQ(gw.Count("admin"), 1);
    EXPECT_EQ(srv->_gateway_list.Len(), 1u);
    EXPECT_TRUE(srv->_gateway_list.Has("same:0"));

    EXPECT_EQ(super->header.get("X-Cf-App-Instance"), "same:0");
    EXPECT_EQ(super->header.get("X_sub_id"), "same:0");
    EXPECT_EQ(super->options.ClientType, "admin");
    EXPECT_EQ(super->options.Id, "s1");
    EXPECT_TRUE(super->options.Ip.has_value());
    EXPECT_EQ(srv->_conf->ClientType, "server") << "the dial used a copy of the settings";

    // An instance no longer listed is forgotten; its connection stays.
    srv->applyGatewayList({});
    EXPECT_EQ(srv->_gateway_list.Len(), 0u);
    EXPECT_TRUE(srv->_super_list.Get("same:0").has_value());
}

TEST_F(ServerAgentSuper, ThirdFailedDialMarksTheInstanceInactiveAndBacksOff) {
    gw.refuse = true;
    for (int attempt = 1; attempt <= SUPER_DIAL_ATTEMPTS; ++attempt) {
        SCOPED_TRACE(attempt);
        srv->applyGatewayList(Listed());
        ASSERT_TRUE(Eventually([&] { return gw.Count("admin") == attempt; }));
        ASSERT_TRUE(AttemptEnded());
        if (attempt < SUPER_DIAL_ATTEMPTS) {
            EXPECT_FALSE(srv->_gateway_list.Has(kGwKey)) << "dropped so that the next round dials again";
            EXPECT_EQ(srv->_err_list.Get(kGwKey), attempt);
        } else {
            ASSERT_TRUE(srv->_gateway_list.Has(kGwKey));
            EXPECT_FALSE(srv->_gateway_list.Get(kGwKey)->Active);
            EXPECT_FALSE(srv->_err_list.Has(kGwKey)) << "count reset";
        }
    }
    // Inside the back-off the next round starts no attempt.
    srv->applyGatewayList(Listed());
    EXPECT_FALSE(srv->Redial().Running(kGwKey));
    EXPECT_EQ(gw.Count("admin"), SUPER_DIAL_ATTEMPTS);
}

// A gateway whose refusal breaks off inside its body is a network fault: the
// attempt ends uncounted and the instance stays listed.
TEST_F(ServerAgentSuper, AnswerBrokenInsideItsBodyIsNotCounted) {
    auto broken = net::Listener::listen("127.0.0.1", "0");
    std::thread answering([broken] {
        try {
            auto c = broken->accept();
            char buf[4096];
            std::string req;
            while (req.find("\r\n\r\n") == std::string::npos) {
                const size_t n = c->read(buf, sizeof buf);
                if (n == 0) break;
                req.append(buf, n);
            }
            const std::string answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 100\r\n\r\npartial";
            c->write(answer.data(), answer.size());
            c->close();
        } catch (...) {
        }
    });
    const std::string url = "ws://127.0.0.1:" + broken->port() + "/agent";
    srv->_conf->GatewayHost = util::Url::Parse(url);
    srv->applyGatewayList({{kGwKey, Instance(url)}});
    answering.join();
    ASSERT_TRUE(AttemptEnded());
    EXPECT_FALSE(srv->_err_list.Has(kGwKey));
    EXPECT_TRUE(srv->_gateway_list.Has(kGwKey));
    broken->close();
}

TEST_F(ServerAgentSuper, LostSuperConnectionIsDialledAgainWhileListed) {
    auto first = Connect();
    first->peer->conn->Close();
    ASSERT_TRUE(Eventually([&] { return !srv->_super_list.Get(kGwKey); }));
    ASSERT_TRUE(AttemptEnded());
    EXPECT_FALSE(srv->_gateway_list.Get(kGwKey)->Active);
    EXPECT_TRUE(srv->_super_list.Established(kGwKey).has_value()) << "its time stays";

    auto second = Connect();
    ASSERT_TRUE(second);
    EXPECT_TRUE(srv->_gateway_list.Get(kGwKey)->Active);
    EXPECT_EQ(gw.Count("admin"), 2);
}

TEST(SuperRedial, BackoffGrowsToItsBoundAndAConnectionResetsIt) {
    using std::chrono::seconds;
    const std::pair<int, SuperRedial::Clock::duration> cases[] = {
        {1, seconds(0)}, {2, seconds(0)}, {3, seconds(20)}, {4, seconds(40)}, {7, seconds(300)}, {40, seconds(300)},
    };
    for (const auto& [failures, wait] : cases) EXPECT_EQ(SuperRedial::Backoff(failures), wait) << failures;

    SuperRedial r;
    const auto t0 = SuperRedial::Clock::now();
    ASSERT_TRUE(r.TryStart("k", t0));
    EXPECT_FALSE(r.TryStart("k", t0)) << "one attempt at a time";
    for (int failures = 1; failures <= 2; ++failures) {
        r.Ended("k", false, t0);
        ASSERT_TRUE(r.TryStart("k", t0)) << "the next round retries after failure " << failures;
    }
    r.Ended("k", false, t0);
    EXPECT_FALSE(r.TryStart("k", t0 + seconds(19)));
    ASSERT_TRUE(r.TryStart("k", t0 + seconds(20)));
    r.Ended("k", true, t0);
    EXPECT_TRUE(r.TryStart("k", t0)) << "a connection that ended is dialled again at once";
}

TEST_F(ServerAgentSuper, FireClosesEverySuperConnectionAndDialsNoMore) {
    auto super = Connect();
    srv->Fire();
    EXPECT_TRUE(super->peer->WaitEnded());
    ASSERT_TRUE(Eventually([&] { return srv->_super_list.Len() == 0; }));
    ASSERT_TRUE(AttemptEnded());
    srv->applyGatewayList(Listed());
    EXPECT_FALSE(srv->Redial().Running(kGwKey));

    net::Request r;
    net::ResponseWriter w(nullptr, nullptr);
    srv->HealthHandler(w, r);
    EXPECT_EQ(healthSeen.second, 0u);
}

TEST_F(ServerAgentSuper, HireWithRefusedSettingsEndsTheProcessWithStatusOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    srv->_conf->SetValidSettings(false);
    EXPECT_EXIT(
        {
            ::dup2(2, 1);
            util::Init("server", "00", false);
            srv->Hire();
        },
        ::testing::ExitedWithCode(1), "agent config was unsuccessful.");
}

TEST_F(ServerAgentSuper, HealthAccessWithTheAgentsOAuthClient) {
    struct Case {
        const char* name;
        bool on;
        std::string authorization;
        int status;
        std::string body;
    };
    const std::string realm = "Basic realm=\"Kova Server Health APIs\"";
    const std::vector<Case> cases = {
        {"off", false, "", 200, "health " + gw.Url()},
        {"no credentials", true, "", 401, R"({"err":"internal error","reason":"not a basic aithentication request."})"},
        {"wrong secret", true, net::basicAuthValue("cid", "guess"), 401,
         R"({"err":"internal error","reason":"authentication failed."})"},
        {"client credentials", true, net::basicAuthValue("cid", "csecret"), 200, "health " + gw.Url()},
    };
    srv->_conf->ClientId = "cid";
    srv->_conf->ClientSecret = "csecret";
    auto super = Connect();
    srv->_poolLocker.Set("b1", ServerPoolEntry{"c1", nullptr, "b1", kGwKey, std::chrono::system_clock::now()});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        srv->_conf->HealthAuth = c.on;
        net::Request r;
        if (!c.authorization.empty()) r.header.set("Authorization", c.authorization);
        net::ResponseWriter w(nullptr, nullptr);
        srv->HealthHandler(w, r);
        EXPECT_EQ(w.status(), c.status);
        EXPECT_EQ(w.header().get("WWW-Authenticate"), c.status == 401 ? realm : "");
        EXPECT_EQ(w.body(), c.body);
    }
    EXPECT_EQ(healthSeen, std::make_pair(size_t(1), size_t(1)));
}

}  // namespace
}  // namespace tq::core::test
