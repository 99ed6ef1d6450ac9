/*
 * Holds the SQL that builds the store's tables and brings a database up to it. steps() lists the
 * versions, each as its statements, and SchemaVersion() is the length of that list, so appending
 * an entry raises the version by itself. Migrate() reads the recorded version from tq_schema, runs
 * the entries from there on in order and records the new version, all between one Begin and one
 * Commit.
 */
#include "store_schema.h"

#include <string>
#include <vector>

namespace tq::service {
namespace {

// One entry per version, never edited once released: a change of the
// schema is a new entry. The SQL is the part common to SQLite and
// PostgreSQL; times are BIGINT seconds since 1970 UTC.
const std::vector<std::vector<const char*>>& steps() {
    // Order counts within an entry: a table named by REFERENCES must be created first, as tokens
    // before token_agents. The agent_id of token_agents and client_agents has no foreign key, so
    // an id can be bound without a row in agents.
    static const std::vector<std::vector<const char*>> s = {
        {
            "CREATE TABLE agents (id TEXT PRIMARY KEY, created BIGINT NOT NULL)",
            "CREATE TABLE agent_groups (agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,"
            " group_id TEXT NOT NULL, PRIMARY KEY (agent_id, group_id))",
            "CREATE TABLE tokens (id TEXT PRIMARY KEY, sha256 TEXT NOT NULL UNIQUE, origin TEXT NOT NULL,"
            " created BIGINT NOT NULL, expires BIGINT, revoked BIGINT, last_used BIGINT)",
            "CREATE TABLE token_agents (token_id TEXT NOT NULL REFERENCES tokens(id) ON DELETE CASCADE,"
            " agent_id TEXT NOT NULL, PRIMARY KEY (token_id, agent_id))",
            "CREATE INDEX token_agents_by_agent ON token_agents (agent_id)",
            "CREATE TABLE clients (id TEXT PRIMARY KEY, secret_sha256 TEXT NOT NULL, created BIGINT NOT NULL)",
            "CREATE TABLE client_agents (client_id TEXT NOT NULL REFERENCES clients(id) ON DELETE CASCADE,"
            " agent_id TEXT NOT NULL, PRIMARY KEY (client_id, agent_id))",
            "CREATE INDEX client_agents_by_agent ON client_agents (agent_id)",
            "CREATE TABLE client_tokens (sha256 TEXT PRIMARY KEY,"
            " client_id TEXT NOT NULL REFERENCES clients(id) ON DELETE CASCADE,"
            " created BIGINT NOT NULL, expires BIGINT NOT NULL)",
            "CREATE INDEX client_tokens_by_expiry ON client_tokens (expires)",
            "CREATE TABLE gateways (gateway_key TEXT PRIMARY KEY, gateway_id TEXT NOT NULL,"
            " reference_id TEXT NOT NULL, zone TEXT NOT NULL, address TEXT NOT NULL,"
            " first_report BIGINT NOT NULL, last_report BIGINT NOT NULL)",
            // Append-only: rows are added by a grant and never changed.
            "CREATE TABLE usage_ledger (handshake TEXT PRIMARY KEY, gateway_key TEXT NOT NULL,"
            " zone TEXT NOT NULL, bytes BIGINT NOT NULL, granted BIGINT NOT NULL)",
            "CREATE INDEX usage_ledger_by_time ON usage_ledger (granted)",
            "CREATE TABLE cert_requests (id TEXT PRIMARY KEY, common_name TEXT NOT NULL,"
            " request TEXT NOT NULL, received BIGINT NOT NULL)",
        },
    };
    return s;
}

}  // namespace

int64_t SchemaVersion() { return static_cast<int64_t>(steps().size()); }

void Migrate(sql::Db& db) {
    db.Begin();
    try {
        // Comes before the version is read: two instances starting together must not both find the
        // old version and run the same CREATE TABLE statements.
        db.LockSchema();
        db.Run("CREATE TABLE IF NOT EXISTS tq_schema (version BIGINT NOT NULL)");
        const sql::Rows rows = db.Run("SELECT version FROM tq_schema");
        // No row means the table was only just created, so a new store counts as version 0.
        const int64_t have = rows.empty() ? 0 : rows[0].Int(0);
        if (have > SchemaVersion())
            throw sql::Error("store " + db.Describe() + " has schema version " + std::to_string(have) +
                             ", newer than version " + std::to_string(SchemaVersion()) +
                             " of this tq-service: run the newer tq-service or restore a copy of the store");
        // Entry v leads from version v to v + 1: with one entry, a new store runs steps()[0] and a
        // store at version 1 runs nothing.
        for (int64_t v = have; v < SchemaVersion(); ++v)
            for (const char* statement : steps()[static_cast<size_t>(v)]) db.Run(statement);
        // The table holds a single row, which is why the UPDATE needs no WHERE. At an equal
        // version nothing is written.
        if (rows.empty()) db.Run("INSERT INTO tq_schema (version) VALUES ($1)", {SchemaVersion()});
        else if (have != SchemaVersion()) db.Run("UPDATE tq_schema SET version = $1", {SchemaVersion()});
        db.Commit();
    } catch (...) {
        // SQLite and PostgreSQL undo CREATE TABLE as well, so a failed step leaves the tables as
        // they were; the caller gets the original error.
        db.Rollback();
        throw;
    }
}

}  // namespace tq::service
