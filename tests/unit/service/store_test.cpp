// The store on both of its databases: a SQLite file and a PostgreSQL server
// started for the suite. What one connection writes, another (a second
// instance, the admin command) reads at once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "service/secrets.h"
#include "service/store.h"
#include "service/store_schema.h"
#include "support/postgres_server.h"

namespace tq::service {
namespace {

class StoreTest : public ::testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() {
        if (test::PostgresServer::Installed()) pg_ = new test::PostgresServer();
    }
    static void TearDownTestSuite() {
        delete pg_;
        pg_ = nullptr;
    }
    void SetUp() override {
        if (GetParam() == "postgresql") {
            ASSERT_TRUE(pg_) << "postgresql is not installed (scripts/install-deps.sh)";
            address_ = pg_->Url();
            // Each test begins on an empty database.
            auto db = sql::OpenPostgres(address_, pg_->Password());
            db->Run("DROP SCHEMA public CASCADE");
            db->Run("CREATE SCHEMA public");
        } else {
            const std::string file = ::testing::TempDir() + "/store-" + std::to_string(::getpid()) + ".db";
            for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(file + end);
            address_ = "sqlite:" + file;
        }
    }
    std::unique_ptr<Store> open() { return Store::Open(address_, pg_ ? pg_->Password() : ""); }
    std::unique_ptr<sql::Db> rawDb() {
        return address_.rfind("sqlite:", 0) == 0 ? sql::OpenSqlite(address_.substr(7))
                                                 : sql::OpenPostgres(address_, pg_->Password());
    }

    static test::PostgresServer* pg_;
    std::string address_;
};
test::PostgresServer* StoreTest::pg_ = nullptr;

TEST_P(StoreTest, TokensAreRevokedExpiredAndBoundAcrossConnections) {
    auto a = open(), b = open();
    const std::string agentToken = Sha256Hex("agent"), gatewayToken = Sha256Hex("gateway");
    const std::string id = a->AddToken(agentToken, {"s1"}, UnixNow() + 3600, "admin");
    a->SeedToken(gatewayToken, {});
    a->AddToken(Sha256Hex("old"), {"s2"}, UnixNow() - 1, "admin");

    EXPECT_EQ(b->LiveToken(agentToken), AgentIds{"s1"});
    EXPECT_EQ(b->LiveToken(gatewayToken), AgentIds{});
    EXPECT_FALSE(b->LiveToken(Sha256Hex("old")));  // expired
    EXPECT_FALSE(b->LiveToken(Sha256Hex("never")));
    EXPECT_TRUE(b->HasOwnTokens("s1"));
    EXPECT_TRUE(b->HasOwnTokens("s2"));
    EXPECT_FALSE(b->HasOwnTokens("a9"));

    EXPECT_TRUE(a->RevokeToken(id));
    EXPECT_FALSE(a->RevokeToken("no-such-id"));
    EXPECT_FALSE(b->LiveToken(agentToken));
    EXPECT_TRUE(b->HasOwnTokens("s1"));  // a revoked token keeps others from posing as s1

    // Seeding again adds agents and never revives a revocation.
    a->SeedToken(agentToken, {"s3"});
    const auto tokens = b->Tokens();
    ASSERT_EQ(tokens.size(), 3u);
    auto it = std::find_if(tokens.begin(), tokens.end(), [&](const TokenRecord& t) { return t.Id == id; });
    ASSERT_NE(it, tokens.end());
    const auto& t = *it;
    EXPECT_EQ(t.Agents, (std::vector<std::string>{"s1", "s3"}));
    EXPECT_TRUE(t.Revoked);
    EXPECT_TRUE(t.LastUsed);  // noted by the validation above
    EXPECT_EQ(t.Origin, "admin");
    EXPECT_FALSE(b->LiveToken(agentToken));
}

TEST_P(StoreTest, ClientTokensEndWithTheirClientOrExpiry) {
    auto a = open(), b = open();
    a->PutClient("c1", Sha256Hex("secret"), {"s1"});
    a->PutClient("c1", Sha256Hex("new-secret"), {"a1"});  // the file's secret wins, agents add up
    auto c = b->Client("c1");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->SecretSha256, Sha256Hex("new-secret"));
    EXPECT_EQ(c->Agents, (std::vector<std::string>{"a1", "s1"}));
    EXPECT_FALSE(b->Client("c2"));

    a->AddClientToken(Sha256Hex("issued"), "c1", UnixNow() + 60);
    a->AddClientToken(Sha256Hex("stale"), "c1", UnixNow() - 1);
    EXPECT_EQ(b->LiveToken(Sha256Hex("issued")), (AgentIds{"a1", "s1"}));
    EXPECT_FALSE(b->LiveToken(Sha256Hex("stale")));
    EXPECT_TRUE(b->HasOwnTokens("a1"));

    EXPECT_TRUE(a->RemoveClient("c1"));
    EXPECT_FALSE(a->RemoveClient("c1"));
    EXPECT_FALSE(b->LiveToken(Sha256Hex("issued")));
    EXPECT_FALSE(b->HasOwnTokens("a1"));
    EXPECT_TRUE(b->Clients().empty());
}

TEST_P(StoreTest, AgentsKeepTheirGroupsUntilRemoved) {
    auto s = open();
    s->AddAgent("a1", {"g2", "g1"});
    s->AddAgent("a1", {"g3"});
    s->AddAgent("s1", {});
    EXPECT_EQ(s->GroupsOf("a1"), (std::vector<std::string>{"g1", "g2", "g3"}));
    ASSERT_EQ(s->Agents().size(), 2u);
    EXPECT_TRUE(s->Agents()[1].Groups.empty());
    EXPECT_TRUE(s->RemoveAgent("a1"));
    EXPECT_FALSE(s->RemoveAgent("a1"));
    EXPECT_TRUE(s->GroupsOf("a1").empty());
}

TEST_P(StoreTest, AGrantIsCountedOncePerHandshake) {
    auto a = open(), b = open();
    EXPECT_TRUE(a->GrantUsage({"h1", "gw", "0", "zone-1", "http://a:1", 100}));
    EXPECT_FALSE(b->GrantUsage({"h1", "gw", "0", "zone-1", "http://a:1", 100}));  // sent again
    EXPECT_TRUE(b->GrantUsage({"h2", "gw", "0", "zone-1", "http://a:2", 50}));
    EXPECT_TRUE(b->GrantUsage({"h3", "gw", "1", "zone-2", "http://b:1", 7}));

    const auto all = a->Gateways();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].Key, "gw:0");
    EXPECT_EQ(all[0].Address, "http://a:2");
    EXPECT_LE(all[0].FirstReport, all[0].LastReport);
    ASSERT_EQ(a->Gateways("zone-2").size(), 1u);
    EXPECT_EQ(a->Gateways("zone-2")[0].Key, "gw:1");

    const auto perGateway = a->Usage({});
    ASSERT_EQ(perGateway.size(), 2u);
    EXPECT_EQ(perGateway[0].Gateway, "gw:0");
    EXPECT_EQ(perGateway[0].Bytes, 150);
    EXPECT_EQ(perGateway[0].Reports, 2);
    EXPECT_EQ(perGateway[1].Bytes, 7);
    const auto perDay = a->Usage({std::nullopt, std::nullopt, true});
    ASSERT_EQ(perDay.size(), 2u);
    ASSERT_TRUE(perDay[0].Day);
    EXPECT_EQ(*perDay[0].Day % 86400, 0);
    EXPECT_TRUE(a->Usage({UnixNow() + 10, std::nullopt, false}).empty());
    EXPECT_TRUE(a->Usage({std::nullopt, UnixNow() - 10, false}).empty());
}

TEST_P(StoreTest, AStoreOfANewerSchemaIsRefusedNamingBothVersions) {
    open()->AddAgent("a1", {"g1"});
    open();  // a second start migrates nothing and keeps the data
    EXPECT_EQ(open()->GroupsOf("a1"), std::vector<std::string>{"g1"});
    rawDb()->Run("UPDATE tq_schema SET version = $1", {SchemaVersion() + 1});
    try {
        open();
        FAIL() << "a newer store was opened";
    } catch (const sql::Error& e) {
        const std::string why = e.what();
        EXPECT_NE(why.find("schema version " + std::to_string(SchemaVersion() + 1)), std::string::npos) << why;
        EXPECT_NE(why.find("newer than version " + std::to_string(SchemaVersion())), std::string::npos) << why;
    }
}

INSTANTIATE_TEST_SUITE_P(Databases, StoreTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

TEST(StoreAddress, OnlyTheTwoKindsOpen) {
    EXPECT_THROW(Store::Open("mysql://x", ""), sql::Error);
    EXPECT_THROW(Store::Open("sqlite:/nonexistent-folder/x.db", ""), sql::Error);
}

}  // namespace
}  // namespace tq::service
