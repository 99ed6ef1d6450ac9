// The server agent's super connections: which listed instances it dials,
// the failure counting, the redial after a lost connection, and Fire.
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "server_agent_fixture.h"

namespace tq::core::test {
namespace {

using ServerAgentSuper = ServerAgentFixture;

// Of the four listed instances only "same:0" names the gateway's own host and port. The others
// differ in the port, in the host name or in a URL that does not parse, so one dial and one kept
// entry are expected.
TEST_F(ServerAgentSuper, DialsOnlyInstancesOfItsGatewayHostAndEachOnce) {
    // Taking the port after the last colon makes the "localhost" entry lead to the same listener,
    // so it differs from the gateway's address in its text alone.
    const std::string port = gw.Host().substr(gw.Host().rfind(':') + 1);
    const schema::GatewayMap listed = {
        {"same:0", Instance(gw.Url())},
        {"port:0", Instance("ws://127.0.0.1:1/agent")},
        {"name:0", Instance("ws://localhost:" + port + "/agent")},
        {"bad:0", Instance("http://[::1")},
    };
    srv->applyGatewayList(listed);
    // The second round gives the same list while the first attempt is running or connected, and
    // must not add a dial; the count of 1 below checks that.
    srv->applyGatewayList(listed);
    auto super = gw.Next("admin");
    ASSERT_TRUE(super);
    // The gateway can see the dial before the agent has entered the connection in its map, hence
    // the polling.
    EXPECT_TRUE(Eventually([&] { return probe().HasSuper("same:0"); }));
    EXPECT_EQ(gw.Count("admin"), 1);
    EXPECT_EQ(probe().ListedCount(), 1u);
    EXPECT_TRUE(probe().Listed("same:0").has_value());

    EXPECT_EQ(super->header.get("X-Cf-App-Instance"), "same:0");
    EXPECT_EQ(super->header.get("X_sub_id"), "same:0");
    EXPECT_EQ(super->options.ClientType, "admin");
    EXPECT_EQ(super->options.Id, "s1");
    EXPECT_TRUE(super->options.Ip.has_value());
    EXPECT_EQ(srv->Config()->ClientType, "server") << "the dial used a copy of the settings";

    // An instance no longer listed is forgotten; its connection stays.
    srv->applyGatewayList({});
    EXPECT_EQ(probe().ListedCount(), 0u);
    EXPECT_TRUE(probe().HasSuper("same:0"));
}

TEST_F(ServerAgentSuper, ThirdFailedDialMarksTheInstanceInactiveAndBacksOff) {
    gw.refuse = true;
    for (int attempt = 1; attempt <= SUPER_DIAL_ATTEMPTS; ++attempt) {
        SCOPED_TRACE(attempt);
        srv->applyGatewayList(Listed());
        // The gateway counts a dial before the agent has recorded its failure, so the attempt must
        // also have ended before the maps are read; otherwise the checks below would race with it.
        ASSERT_TRUE(Eventually([&] { return gw.Count("admin") == attempt; }));
        ASSERT_TRUE(AttemptEnded());
        if (attempt < SUPER_DIAL_ATTEMPTS) {
            EXPECT_FALSE(probe().Listed(kGwKey).has_value()) << "dropped so that the next round dials again";
            EXPECT_EQ(probe().FailedDials(kGwKey), attempt);
        } else {
            ASSERT_TRUE(probe().Listed(kGwKey).has_value());
            EXPECT_FALSE(probe().Listed(kGwKey)->Active);
            EXPECT_FALSE(probe().FailedDials(kGwKey).has_value()) << "count reset";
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
    // The lambda copies the listener's shared pointer, so the listener lives as long as the thread
    // uses it.
    std::thread answering([broken] {
        try {
            auto c = broken->accept();
            char buf[4096];
            std::string req;
            // The request is read up to its blank line first, because closing a socket with unread
            // input can reset the connection and lose the answer.
            while (req.find("\r\n\r\n") == std::string::npos) {
                const size_t n = c->read(buf, sizeof buf);
                if (n == 0) break;
                req.append(buf, n);
            }
            // The header promises 100 bytes but only the 7 of "partial" follow, so a reader of the
            // body meets the end of the stream 93 bytes early.
            const std::string answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 100\r\n\r\npartial";
            c->write(answer.data(), answer.size());
            c->close();
        } catch (...) {
        }
    });
    const std::string url = "ws://127.0.0.1:" + broken->port() + "/agent";
    // The agent dials only instances of its configured gateway host, so the setting has to move to
    // the broken listener along with the listed URL.
    srv->Config()->GatewayHost = util::Url::Parse(url);
    srv->applyGatewayList({{kGwKey, Instance(url)}});
    answering.join();
    ASSERT_TRUE(AttemptEnded());
    EXPECT_FALSE(probe().FailedDials(kGwKey).has_value());
    EXPECT_TRUE(probe().Listed(kGwKey).has_value());
    broken->close();
}

TEST_F(ServerAgentSuper, LostSuperConnectionIsDialledAgainWhileListed) {
    auto first = Connect();
    first->peer->conn->Close();
    ASSERT_TRUE(Eventually([&] { return !probe().HasSuper(kGwKey); }));
    // A key has one attempt at a time, and the lost connection's attempt must be over before the
    // same key can be dialled again.
    ASSERT_TRUE(AttemptEnded());
    EXPECT_FALSE(probe().Listed(kGwKey)->Active);
    EXPECT_TRUE(probe().SuperTimeKept(kGwKey)) << "its time stays";

    auto second = Connect();
    ASSERT_TRUE(second);
    EXPECT_TRUE(probe().Listed(kGwKey)->Active);
    EXPECT_EQ(gw.Count("admin"), 2);
}

TEST(SuperRedial, BackoffGrowsToItsCapAndAConnectionResetsIt) {
    using std::chrono::seconds;
    const std::pair<int, SuperRedial::Clock::duration> cases[] = {
        {1, seconds(0)}, {2, seconds(0)}, {3, seconds(20)}, {4, seconds(30)}, {7, seconds(30)}, {40, seconds(30)},
    };
    for (const auto& [failures, wait] : cases) EXPECT_EQ(SuperRedial::Backoff(failures), wait) << failures;

    SuperRedial r;
    // Every call gets its time as an argument counted from t0, so the waits of 20 and 30 seconds
    // are checked without sleeping.
    const auto t0 = SuperRedial::Clock::now();
    ASSERT_TRUE(r.TryStart("k", t0));
    EXPECT_FALSE(r.TryStart("k", t0)) << "one attempt at a time";
    for (int failures = 1; failures <= 2; ++failures) {
        r.Ended("k", false, t0);
        ASSERT_TRUE(r.TryStart("k", t0)) << "the next round retries after failure " << failures;
    }
    // This is the third failure in a row, which sets a wait of 20 seconds: a start at 19 is
    // refused and one at 20 is accepted.
    r.Ended("k", false, t0);
    EXPECT_FALSE(r.TryStart("k", t0 + seconds(19)));
    ASSERT_TRUE(r.TryStart("k", t0 + seconds(20)));
    // The fourth failure is again reported at t0, so its 30 seconds run from there and not from
    // the start at 20.
    r.Ended("k", false, t0);
    EXPECT_FALSE(r.TryStart("k", t0 + seconds(29)));
    ASSERT_TRUE(r.TryStart("k", t0 + seconds(30))) << "the back-off stops growing at its cap";
    r.Ended("k", true, t0);
    EXPECT_TRUE(r.TryStart("k", t0)) << "a connection that ended is dialled again at once";
}

// Fire ends what the role holds (super connections, pooled data connections,
// sessions with their resource connections, b5s still waiting) and every task
// of the role within its bound; nothing is dialled afterwards.
TEST_F(ServerAgentSuper, FireLeavesNoTaskConnectionOrEntryAndDialsNoMore) {
    // With a bound of 60 seconds the b5 waiting for NOSUCHBIND does not give up by itself during
    // the test, so its end must come from Fire.
    probe().SetPoolWaitBound(std::chrono::seconds(60));
    auto super = Connect();
    auto pooled = AskForData(*super, "BIND000001");
    auto piped = AskForData(*super, "BIND000002");
    super->peer->SendControl(ctl::B5({"SESS000002", "c1", "BIND000002", "gw1", ""}));
    ASSERT_EQ(super->peer->NextControl().Code(), "b7");
    super->peer->SendControl(ctl::B5({"SESS000003", "c1", "NOSUCHBIND", "gw1", ""}));
    // The pooled connection adds no task of its own: one reader, two directions and one waiting b5
    // make 4.
    ASSERT_TRUE(Eventually([&] { return probe().Running() == 4; })) << "super reader, two directions, waiting b5";

    srv->Fire(FireDeadline{});
    EXPECT_EQ(probe().Running(), 0u);
    for (const auto& d : {super, pooled, piped}) EXPECT_TRUE(d->peer->WaitEnded());
    EXPECT_EQ(resource.ends.Take(), "eof");
    EXPECT_EQ(probe().Supers(), 0u);
    EXPECT_EQ(probe().Sessions(), 0u);
    EXPECT_FALSE(probe().Pooled("BIND000001").has_value());
    EXPECT_EQ(probe().ListedCount(), 0u);

    srv->applyGatewayList(Listed());
    EXPECT_FALSE(srv->Redial().Running(kGwKey));
    EXPECT_EQ(gw.Count("admin"), 1);
    net::Request r;
    net::ResponseWriter w(nullptr, nullptr);
    srv->HealthHandler(w, r);
    EXPECT_EQ(healthSeen, std::make_pair(size_t(0), size_t(0)));
}

TEST_F(ServerAgentSuper, HireWithRefusedSettingsEndsTheProcessWithStatusOne) {
    // The threadsafe style runs the test binary anew for the child instead of only forking, which
    // matters because the fixture's threads are already running here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    srv->Config()->SetValidSettings(false);
    // EXPECT_EXIT matches its pattern against the child's stderr, so stdout is redirected there
    // before logging is set up. A Hire that returns normally leads to status 0 and fails the test.
    EXPECT_EXIT(
        {
            ::dup2(2, 1);
            util::Init("server", "00", false);
            try {
                srv->Hire();
            } catch (const StartFailure&) {
                std::_Exit(1);  // as a process of this one role ends
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), "agent config was unsuccessful.");
}

TEST_F(ServerAgentSuper, HealthPortThatCannotBindEndsTheStartWithTheBindError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The listener stays open until the death test is over so that the port is in use. The child
    // runs the test from its start and so holds a port of its own in the same way.
    auto taken = net::Listener::listen("127.0.0.1", "0");
    srv->Config()->HealthPort = taken->port();
    EXPECT_EXIT(
        {
            ::dup2(2, 1);
            util::Init("server", "00", false);
            try {
                srv->Hire();
            } catch (const StartFailure&) {
                std::_Exit(1);  // as a process of this one role ends
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), "Hire listen tcp .*: bind: address already in use");
    taken->close();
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
    srv->Config()->ClientId = "cid";
    srv->Config()->ClientSecret = "csecret";
    auto super = Connect();
    // The entry has no connection behind it; it is filed only so that the pool count passed to the
    // health callback is 1.
    probe().File(ServerPoolEntry{"c1", nullptr, "b1", kGwKey, std::chrono::system_clock::now()});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        srv->Config()->HealthAuth = c.on;
        // Each case gets a new request and writer, so no status, header or body carries over from
        // the case before.
        net::Request r;
        if (!c.authorization.empty()) r.header.set("Authorization", c.authorization);
        net::ResponseWriter w(nullptr, nullptr);
        srv->HealthHandler(w, r);
        EXPECT_EQ(w.status(), c.status);
        EXPECT_EQ(w.header().get("WWW-Authenticate"), c.status == 401 ? realm : "");
        EXPECT_EQ(w.body(), c.body);
    }
    // One super connection and one pool entry give the pair of ones.
    EXPECT_EQ(healthSeen, std::make_pair(size_t(1), size_t(1)));
}

}  // namespace
}  // namespace tq::core::test
