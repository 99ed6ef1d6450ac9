#include "store.h"

#include <chrono>

#include "store_schema.h"

namespace tq::service {

int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::unique_ptr<Store> Store::Open(const std::string& address, const std::string& password) {
    if (address.rfind("sqlite:", 0) == 0) return std::make_unique<Store>(sql::OpenSqlite(address.substr(7)));
    if (address.rfind("postgresql://", 0) == 0 || address.rfind("postgres://", 0) == 0)
        return std::make_unique<Store>(sql::OpenPostgres(address, password));
    throw sql::Error("store: must be sqlite:<path> or postgresql://user@host:port/db");
}

Store::Store(std::unique_ptr<sql::Db> db) : db_(std::move(db)) {
    std::lock_guard lk(mu_);
    Migrate(*db_);
}

void Store::transact(const std::function<void(sql::Db&)>& f) {
    std::lock_guard lk(mu_);
    db_->Begin();
    try {
        f(*db_);
        db_->Commit();
    } catch (...) {
        db_->Rollback();
        throw;
    }
}

sql::Rows Store::run(const std::string& statement, const sql::Params& params) {
    std::lock_guard lk(mu_);
    return db_->Run(statement, params);
}

void Store::Check() { run("SELECT 1"); }

void Store::AddAgent(const std::string& id, const std::vector<std::string>& groups) {
    transact([&](sql::Db& db) {
        db.Run("INSERT INTO agents (id, created) VALUES ($1, $2) ON CONFLICT (id) DO NOTHING", {id, UnixNow()});
        for (const auto& g : groups)
            db.Run("INSERT INTO agent_groups (agent_id, group_id) VALUES ($1, $2) ON CONFLICT DO NOTHING", {id, g});
    });
}

bool Store::RemoveAgent(const std::string& id) {
    bool found = false;
    transact([&](sql::Db& db) {
        found = !db.Run("DELETE FROM agents WHERE id = $1 RETURNING id", {id}).empty();
    });
    return found;
}

std::vector<AgentRecord> Store::Agents() {
    std::vector<AgentRecord> out;
    for (const auto& r : run("SELECT a.id, a.created, g.group_id FROM agents a"
                             " LEFT JOIN agent_groups g ON g.agent_id = a.id ORDER BY a.id, g.group_id")) {
        if (out.empty() || out.back().Id != r.Text(0)) out.push_back({r.Text(0), {}, r.Int(1)});
        if (!r.Null(2)) out.back().Groups.push_back(r.Text(2));
    }
    return out;
}

std::vector<std::string> Store::GroupsOf(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& r : run("SELECT group_id FROM agent_groups WHERE agent_id = $1 ORDER BY group_id", {id}))
        out.push_back(r.Text(0));
    return out;
}

void Store::AddCertRequest(const std::string& id, const std::string& commonName, const std::string& requestJson) {
    transact([&](sql::Db& db) {
        db.Run("INSERT INTO cert_requests (id, common_name, request, received) VALUES ($1, $2, $3, $4)",
               {id, commonName, requestJson, UnixNow()});
    });
}

}  // namespace tq::service
