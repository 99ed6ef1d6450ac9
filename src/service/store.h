// What tq-service keeps: agents and their groups, tokens (SHA-256 only)
// with their agents, expiry, revocation and last use, OAuth clients and the
// tokens issued to them, gateway instances, the usage ledger and the
// certificate requests. One database (SQLite or PostgreSQL) that several
// service instances and the admin command may use at once; every change is
// one transaction, committed before the call returns. The service, the
// admin command line and any view of the store use these calls and nothing
// below them. Any thread: calls of one Store are serialised; a failing or
// unreachable database throws sql::Error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sql.h"

namespace tq::service {

// Times are whole seconds since 1970-01-01 UTC.
int64_t UnixNow();

struct AgentRecord {
    std::string Id;
    std::vector<std::string> Groups;  // by name
    int64_t Created = 0;
};

struct TokenRecord {
    std::string Id;  // public, short; never the token
    std::vector<std::string> Agents;  // none: bound to no agent
    std::string Origin;               // "settings" or "admin"
    int64_t Created = 0;
    std::optional<int64_t> Expires, Revoked, LastUsed;
};

struct ClientRecord {
    std::string Id;
    std::string SecretSha256;  // lower-case hex
    std::vector<std::string> Agents;
    int64_t Created = 0;
};

struct GatewayRecord {
    std::string Key;  // gtwId:refId
    std::string GatewayId, ReferenceId, Zone, Address;
    int64_t FirstReport = 0, LastReport = 0;
};

// One granted usage report.
struct UsageGrant {
    std::string Handshake;  // SHA-256 of the opened handshake: one row per report
    std::string GatewayId, ReferenceId, Zone, Address;
    int64_t Bytes = 0;
};

struct UsageQuery {
    std::optional<int64_t> Since, Until;  // Since <= granted < Until
    bool ByDay = false;                   // one row per UTC day and gateway, else per gateway
};

struct UsageRow {
    std::optional<int64_t> Day;  // the UTC day's start, with ByDay
    std::string Gateway, Zone;
    int64_t Bytes = 0, Reports = 0, First = 0, Last = 0;
};

using AgentIds = std::set<std::string>;

class Store {
public:
    // "sqlite:<path>" or "postgresql://user[:password]@host:port/db"
    // (`password` when the address names none). Brings the schema up to
    // date; a store made by a newer tq-service is refused.
    static std::unique_ptr<Store> Open(const std::string& address, const std::string& password);
    explicit Store(std::unique_ptr<sql::Db> db);

    std::string Describe() const { return db_->Describe(); }
    void Check();  // throws sql::Error unless the database answers

    // Adds the agent when missing, and the groups it lacks.
    void AddAgent(const std::string& id, const std::vector<std::string>& groups);
    bool RemoveAgent(const std::string& id);  // false: no such agent
    std::vector<AgentRecord> Agents();
    std::vector<std::string> GroupsOf(const std::string& id);

    // A new token: its public id.
    std::string AddToken(const std::string& sha256, const std::vector<std::string>& agents,
                         std::optional<int64_t> expires, const std::string& origin);
    // A token of the settings file: added when missing, else given the
    // agents it lacks (a revoked one stays revoked).
    void SeedToken(const std::string& sha256, const std::vector<std::string>& agents);
    bool RevokeToken(const std::string& id);  // false: no such token
    std::vector<TokenRecord> Tokens();
    // The agents of a token that is neither revoked nor expired, stored or
    // issued to a client that still exists; nothing for any other. Notes the
    // use (to the minute).
    std::optional<AgentIds> LiveToken(const std::string& sha256);
    // Whether a token or a client is bound to this agent id.
    bool HasOwnTokens(const std::string& agentId);

    // Adds the client or gives it this secret, and the agents it lacks.
    void PutClient(const std::string& id, const std::string& secretSha256, const std::vector<std::string>& agents);
    bool RemoveClient(const std::string& id);  // its issued tokens end with it
    std::vector<ClientRecord> Clients();
    std::optional<ClientRecord> Client(const std::string& id);
    void AddClientToken(const std::string& sha256, const std::string& clientId, int64_t expires);

    // Records the grant and the gateway's report; false when this handshake
    // was granted before (nothing is added then).
    bool GrantUsage(const UsageGrant& g);
    bool WasGranted(const std::string& handshake);
    std::vector<GatewayRecord> Gateways(const std::string& zone = "");  // every zone when empty
    std::vector<UsageRow> Usage(const UsageQuery& q);

    void AddCertRequest(const std::string& id, const std::string& commonName, const std::string& requestJson);

private:
    // Runs `f` in one write transaction, rolled back when it throws.
    void transact(const std::function<void(sql::Db&)>& f);
    sql::Rows run(const std::string& statement, const sql::Params& params = {});  // one statement, no transaction

    std::mutex mu_;
    std::unique_ptr<sql::Db> db_;
};

}  // namespace tq::service
