/*
 * Checks how the live maps of a gateway and a server agent are copied into plain records for
 * health output, and how those records are written as JSON. The tests fill the maps with agents
 * built from a few ids and one fixed time, call the copying functions, and compare the fields.
 * Only the gateway test needs a real WebSocket pair, because one record takes its address from the
 * connection. The last test covers the process-wide connection counter under several threads.
 */
#include "core/run/health_copies.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/gateways/conn_counter.h"
#include "unit/core/ws_pair.h"

namespace tq::core {
namespace {

// The half second makes a loss of fractional seconds visible in the copies.
const util::TimePoint kT = util::ParseRFC3339("2024-05-01T10:20:30.5Z").value();

// The connection may be null where a test needs only the ids. The creation time is always kT, so
// records can be compared exactly.
AgentPtr agentWith(const std::string& id, const std::string& bind, const std::string& target, WSocketPtr conn = nullptr) {
    auto o = std::make_shared<conf::Config>();
    o->Id = id;
    o->BindId = bind;
    o->TargetServerId = target;
    o->GroupID = "grp";
    return std::make_shared<Agent>(id, std::move(conn), o, kT);
}

TEST(HealthRecords, JSONNamesAndOrder) {
    const std::string t = util::FormatRFC3339Nano(kT);
    struct Case {
        // An ordered_json keeps insertion order, where plain json would sort the keys; together
        // with comparing the dumped text, this pins the order of the fields.
        nlohmann::ordered_json got;
        std::string want;
    };
    // Four different values, so two swapped fields cannot go unnoticed.
    ConfigDetails d{"a", "b", "c", "d"};
    const std::string dj = R"({"id":"a","bindId":"b","targetId":"c","groupId":"d"})";
    // Unset parts are still written: an empty config gives four empty strings, and a missing last
    // pong gives year 1 rather than null or no key. Keys such as "owerId" are compared exactly as
    // spelled.
    const Case cases[] = {
        {d.ToJSON(), dj},
        {SessionDetails{"S", d, {}, kT}.ToJSON(),
         R"({"sessionId":"S","serverConfig":)" + dj +
             R"(,"clientConfig":{"id":"","bindId":"","targetId":"","groupId":""},"timeCreated":")" + t + R"("})"},
        {ClientPool{"c1", d, kT}.ToJSON(), R"({"bindId":"c1","clientConfig":)" + dj + R"(,"timeCreated":")" + t + R"("})"},
        {SuperConns{"s1", d, kT, "127.0.0.1:9", std::nullopt}.ToJSON(),
         R"({"serverId":"s1","bindId":)" + dj + R"(,"timeCreated":")" + t +
             R"(","ip":"127.0.0.1:9","lastPong":"0001-01-01T00:00:00Z"})"},
        {ServerPool{"B", "cli", kT}.ToJSON(), R"({"bindId":"B","owerId":"cli","timeCreated":")" + t + R"("})"},
        {ServerSConnList{"gw:0", kT}.ToJSON(), R"({"header":"gw:0","timeCreated":")" + t + R"("})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got.dump(), c.want);
}

TEST(HealthCopies, GatewayMapsBecomeRecords) {
    struct {
        Locker<GatewaySession> _session;
        Locker<AgentPtr> _adm_conn;
        Locker<AgentPtr> _client_pool;
    } g;
    auto p = test::MakeWsPair();
    auto server = agentWith("srv", "B1", "", p.gw);
    server->LastPong.Store(kT);
    // The client's own bind id is left empty, so the B1 expected in its pool record can come only
    // from the map key.
    auto client = agentWith("cli", "", "srv");
    g._adm_conn.Set("srv0grp", server);
    g._client_pool.Set("B1", client);
    // Filed before S1 on purpose: the result has to come out sorted by session id, not in order of
    // insertion.
    g._session.Set("S2", {agentWith("srv", "B2", ""), client, kT});
    g._session.Set("S1", {server, client, kT});

    auto sessions = GatewaySessionDetails(g._session);
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions.begin()->first, "S1");
    EXPECT_EQ(sessions["S1"].ServerConfig.BindID, "B1");
    EXPECT_EQ(sessions["S2"].ServerConfig.BindID, "B2");
    EXPECT_EQ(sessions["S1"].ClientConfig.TargetID, "srv");

    auto supers = SuperConnsList(g._adm_conn);
    ASSERT_EQ(supers.size(), 1u);
    EXPECT_EQ(supers[0].ServerID, "srv");
    EXPECT_EQ(supers[0].SuperConfig.BindID, "");  // never the super connection's own bind id
    // The far address seen from the gateway's end is the agent's local address.
    EXPECT_EQ(supers[0].IP, p.agent->UnderlyingConn()->LocalAddr());
    EXPECT_EQ(supers[0].LastPong, kT);

    // A client in a session is still listed, under its pool key.
    auto pool = GatewayClientPool(g._client_pool);
    ASSERT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool[0].ClientID, "cli");
    EXPECT_EQ(pool[0].ClientConfig.BindID, "B1");
    EXPECT_EQ(pool[0].ClientConfig.TargetID, "srv");
    p.gw->Close();
    p.agent->Close();
}

TEST(HealthCopies, ServerAgentMapsBecomeRecords) {
    struct {
        Locker<ServerPoolEntry> _poolLocker;
        sLocker _super_list;
    } s;
    // Null connections will do here, as the records carry only ids, headers and times.
    s._poolLocker.Set("B1", {"cli", nullptr, "B1", "gw:0", kT});
    s._super_list.Add("gw:0", nullptr, kT);
    s._super_list.Add("gw:1", nullptr, kT);
    // The sLocker remembers the established time of a deleted entry, so this checks that a
    // remembered time alone does not put gw:1 in the list.
    s._super_list.Delete("gw:1");
    auto pool = ServerPoolList(s._poolLocker);
    ASSERT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool[0].ToJSON()["owerId"], "cli");
    auto supers = ServerSConnLists(s._super_list);
    ASSERT_EQ(supers.size(), 1u);
    EXPECT_EQ(supers[0].Header, "gw:0");
}

TEST(ConnCounter, CountsFromEveryThread) {
    // The count runs for the whole process and other tests may have raised it, so only the
    // difference is compared.
    auto before = ConnectionsSinceLaunch();
    std::vector<std::thread> ts;
    // 4 threads times 1000 calls must give exactly 4000; an increment that is not atomic could
    // lose some.
    for (int i = 0; i < 4; ++i) ts.emplace_back([] { for (int k = 0; k < 1000; ++k) CountConnection(); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(ConnectionsSinceLaunch() - before, 4000);
}

}  // namespace
}  // namespace tq::core
