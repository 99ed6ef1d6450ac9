// Tokens and OAuth clients of the store.
#include "secrets.h"
#include "store.h"

namespace tq::service {
namespace {

// How often the last use of one token is written: a validation is a read,
// and a busy agent's token would otherwise be written on every call.
constexpr int64_t kLastUsedStepSeconds = 60;

// Binds the agents to one token or client, inside the caller's transaction. Table and column names
// cannot be SQL parameters, so they are pasted into the text and must stay literals of this code;
// the ids go in as $1 and $2. An agent listed twice or bound before is skipped, and bindings
// missing from the list are not removed.
void addBindings(sql::Db& db, const char* table, const char* owner, const std::string& id,
                 const std::vector<std::string>& agents) {
    const std::string statement = std::string("INSERT INTO ") + table + " (" + owner +
                                  ", agent_id) VALUES ($1, $2) ON CONFLICT DO NOTHING";
    for (const auto& a : agents) db.Run(statement, {id, a});
}

}  // namespace

// Token and bindings are written in one transaction: a token seen without its bindings would come
// out of LiveToken with an empty set, which TokenRegistry treats as bound to no agent in
// particular. The result is the row's id, the handle RevokeToken takes. A hash already stored
// breaks the UNIQUE rule and fails the insert.
std::string Store::AddToken(const std::string& sha256, const std::vector<std::string>& agents,
                            std::optional<int64_t> expires, const std::string& origin) {
    const std::string id = RandomHex(6);
    transact([&](sql::Db& db) {
        // A null expiry means the token does not expire; LiveToken then skips the time check.
        db.Run("INSERT INTO tokens (id, sha256, origin, created, expires) VALUES ($1, $2, $3, $4, $5)",
               {id, sha256, origin, UnixNow(), expires ? sql::Param(*expires) : sql::Param(nullptr)});
        addBindings(db, "token_agents", "token_id", id, agents);
    });
    return id;
}

void Store::SeedToken(const std::string& sha256, const std::vector<std::string>& agents) {
    // Two instances starting at once may seed the same token: the second
    // insert does nothing and both bind the one row.
    transact([&](sql::Db& db) {
        // No expiry is set. An existing row is left as it is, so seeding a revoked token again
        // does not revive it.
        db.Run("INSERT INTO tokens (id, sha256, origin, created) VALUES ($1, $2, 'settings', $3)"
               " ON CONFLICT (sha256) DO NOTHING",
               {RandomHex(6), sha256, UnixNow()});
        // The id is read back because the insert may have done nothing, and then the new random id
        // belongs to no row.
        const sql::Rows row = db.Run("SELECT id FROM tokens WHERE sha256 = $1", {sha256});
        addBindings(db, "token_agents", "token_id", row.at(0).Text(0), agents);
    });
}

bool Store::RevokeToken(const std::string& id) {
    bool found = false;
    transact([&](sql::Db& db) {
        // COALESCE keeps the first revocation time: revoked at 100 and again at 200, the row still
        // says 100. RETURNING gives a row for any known id, so revoking twice is also true and
        // only an unknown id gives false.
        found = !db.Run("UPDATE tokens SET revoked = COALESCE(revoked, $1) WHERE id = $2 RETURNING id", {UnixNow(), id})
                     .empty();
    });
    return found;
}

std::vector<TokenRecord> Store::Tokens() {
    std::vector<TokenRecord> out;
    // The LEFT JOIN gives one row per binding, and one with a null agent_id for a token without
    // bindings, which would otherwise be missing from the list.
    for (const auto& r : run("SELECT t.id, t.origin, t.created, t.expires, t.revoked, t.last_used, a.agent_id"
                             " FROM tokens t LEFT JOIN token_agents a ON a.token_id = t.id"
                             " ORDER BY t.created, t.id, a.agent_id")) {
        // The ordering puts the rows of one token together, so a look at the last record is
        // enough: (t1, a), (t1, b), (t2, null) become t1 with two agents and t2 with none.
        if (out.empty() || out.back().Id != r.Text(0))
            out.push_back({r.Text(0), {}, r.Text(1), r.Int(2), r.MaybeInt(3), r.MaybeInt(4), r.MaybeInt(5)});
        if (!r.Null(6)) out.back().Agents.push_back(r.Text(6));
    }
    return out;
}

// Answers nullopt for a token that is unknown or no longer valid, and an empty set for a valid one
// bound to no agent; callers must keep the two apart.
std::optional<AgentIds> Store::LiveToken(const std::string& sha256) {
    const int64_t now = UnixNow();
    AgentIds agents;
    const sql::Rows stored = run("SELECT id, expires, revoked, last_used FROM tokens WHERE sha256 = $1", {sha256});
    if (!stored.empty()) {
        const sql::Row& t = stored[0];
        // The expiry second itself is already too late: with expires 100 the token works at 99 and
        // not at 100. A revoked or expired row ends the search here, before client_tokens is
        // asked.
        if (!t.Null(2) || (!t.Null(1) && now >= t.Int(1))) return std::nullopt;
        for (const auto& r : run("SELECT agent_id FROM token_agents WHERE token_id = $1", {t.Text(0)}))
            agents.insert(r.Text(0));
        // With last_used 1000, a call at 1059 writes nothing and one at 1060 does. A token never
        // used before is written at once.
        if (t.Null(3) || now - t.Int(3) >= kLastUsedStepSeconds) {
            // Best effort: a store that cannot be written still answers validations.
            try {
                run("UPDATE tokens SET last_used = $1 WHERE id = $2", {now, t.Text(0)});
            } catch (const sql::Error&) {
            }
        }
        return agents;
    }
    // Agents are bound to the client, not to the issued token, so a binding added by PutClient
    // also counts for tokens issued earlier.
    const sql::Rows issued = run("SELECT client_id FROM client_tokens WHERE sha256 = $1 AND expires > $2", {sha256, now});
    if (issued.empty()) return std::nullopt;
    for (const auto& r : run("SELECT agent_id FROM client_agents WHERE client_id = $1", {issued[0].Text(0)}))
        agents.insert(r.Text(0));
    return agents;
}

// Looks at bindings alone, not at expiry or revocation: an id bound only to a revoked token still
// counts, as does one bound to a client that has no token yet.
bool Store::HasOwnTokens(const std::string& agentId) {
    return !run("SELECT 1 FROM token_agents WHERE agent_id = $1"
                " UNION ALL SELECT 1 FROM client_agents WHERE agent_id = $1 LIMIT 1",
                {agentId})
                .empty();
}

// For a known id only the secret is replaced: the creation time and the earlier bindings stay, and
// the given agents are added to them.
void Store::PutClient(const std::string& id, const std::string& secretSha256, const std::vector<std::string>& agents) {
    transact([&](sql::Db& db) {
        db.Run("INSERT INTO clients (id, secret_sha256, created) VALUES ($1, $2, $3)"
               " ON CONFLICT (id) DO UPDATE SET secret_sha256 = excluded.secret_sha256",
               {id, secretSha256, UnixNow()});
        addBindings(db, "client_agents", "client_id", id, agents);
    });
}

bool Store::RemoveClient(const std::string& id) {
    bool found = false;
    // Bindings and issued tokens go through the schema's ON DELETE CASCADE, which SQLite applies
    // only while foreign key enforcement is on.
    transact([&](sql::Db& db) { found = !db.Run("DELETE FROM clients WHERE id = $1 RETURNING id", {id}).empty(); });
    return found;
}

std::vector<ClientRecord> Store::Clients() {
    std::vector<ClientRecord> out;
    for (const auto& r : run("SELECT c.id, c.secret_sha256, c.created, a.agent_id FROM clients c"
                             " LEFT JOIN client_agents a ON a.client_id = c.id ORDER BY c.id, a.agent_id")) {
        // Starts a record when the id changes, which relies on ORDER BY c.id as in Tokens().
        if (out.empty() || out.back().Id != r.Text(0)) out.push_back({r.Text(0), r.Text(1), {}, r.Int(2)});
        if (!r.Null(3)) out.back().Agents.push_back(r.Text(3));
    }
    return out;
}

std::optional<ClientRecord> Store::Client(const std::string& id) {
    const sql::Rows c = run("SELECT secret_sha256, created FROM clients WHERE id = $1", {id});
    if (c.empty()) return std::nullopt;
    ClientRecord out{id, c[0].Text(0), {}, c[0].Int(1)};
    for (const auto& r : run("SELECT agent_id FROM client_agents WHERE client_id = $1 ORDER BY agent_id", {id}))
        out.Agents.push_back(r.Text(0));
    return out;
}

void Store::AddClientToken(const std::string& sha256, const std::string& clientId, int64_t expires) {
    const int64_t now = UnixNow();
    transact([&](sql::Db& db) {
        // Each issue clears out expired rows to keep the table small. The condition is the exact
        // opposite of LiveToken's expires > now, so no token still accepted is deleted.
        db.Run("DELETE FROM client_tokens WHERE expires <= $1", {now});
        db.Run("INSERT INTO client_tokens (sha256, client_id, created, expires) VALUES ($1, $2, $3, $4)",
               {sha256, clientId, now, expires});
    });
}

}  // namespace tq::service
