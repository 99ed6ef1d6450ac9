#include <sqlite3.h>

#include <map>

#include "sql.h"

namespace tq::service::sql {
namespace {

class SqliteDb final : public Db {
public:
    explicit SqliteDb(std::string path) : path_(std::move(path)) {
        if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            throw Error("store sqlite:" + path_ + ": " + why);
        }
        try {
            // Another process (the admin command, a second instance) may hold
            // the write lock for a moment: wait for it rather than fail.
            sqlite3_busy_timeout(db_, 5000);
            const Rows mode = Run("PRAGMA journal_mode=WAL", {});
            if (mode.empty() || mode[0].Null(0) || *mode[0].cells[0] != "wal")
                throw Error("cannot switch to WAL mode");
            // FULL: a commit is on disk before the answer that depends on it.
            Run("PRAGMA synchronous=FULL", {});
            Run("PRAGMA foreign_keys=ON", {});
        } catch (const Error& e) {
            close();
            throw Error("store sqlite:" + path_ + ": " + e.what());
        }
    }
    ~SqliteDb() override { close(); }

    Rows Run(const std::string& sql, const Params& params) override {
        sqlite3_stmt* st = prepared(sql);
        struct Reset {
            sqlite3_stmt* s;
            ~Reset() {
                sqlite3_reset(s);
                sqlite3_clear_bindings(s);
            }
        } reset{st};
        bind(st, params);
        Rows rows;
        for (;;) {
            const int rc = sqlite3_step(st);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) fail(sql);
            Row row;
            const int n = sqlite3_column_count(st);
            for (int i = 0; i < n; ++i) {
                const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
                row.cells.push_back(t ? std::optional<std::string>(std::string(t, sqlite3_column_bytes(st, i)))
                                      : std::nullopt);
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

    // IMMEDIATE takes the write lock at once: a transaction that first reads
    // and then writes cannot then fail on another writer.
    void Begin() override { Run("BEGIN IMMEDIATE", {}); }
    void Commit() override { Run("COMMIT", {}); }
    void Rollback() noexcept override {
        if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void LockSchema() override {}  // BEGIN IMMEDIATE already excludes every other writer
    std::string Describe() const override { return "sqlite:" + path_; }

private:
    sqlite3_stmt* prepared(const std::string& sql) {
        if (auto it = statements_.find(sql); it != statements_.end()) return it->second;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) fail(sql);
        statements_[sql] = st;
        return st;
    }

    // "$N" names the N-th parameter, as PostgreSQL reads it.
    void bind(sqlite3_stmt* st, const Params& params) {
        const int n = sqlite3_bind_parameter_count(st);
        for (int i = 1; i <= n; ++i) {
            const char* name = sqlite3_bind_parameter_name(st, i);
            const size_t k = name && name[0] == '$' ? std::stoul(name + 1) : 0;
            if (k == 0 || k > params.size()) throw Error(std::string("no value for parameter ") + (name ? name : "?"));
            const Param& p = params[k - 1];
            int rc = SQLITE_OK;
            if (std::holds_alternative<std::nullptr_t>(p)) rc = sqlite3_bind_null(st, i);
            else if (auto* v = std::get_if<int64_t>(&p)) rc = sqlite3_bind_int64(st, i, *v);
            else {
                const auto& s = std::get<std::string>(p);
                rc = sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
            }
            if (rc != SQLITE_OK) fail("bind");
        }
    }

    [[noreturn]] void fail(const std::string& what) {
        throw Error(std::string(sqlite3_errmsg(db_)) + " (" + what.substr(0, 60) + ")");
    }

    void close() noexcept {
        for (auto& [sql, st] : statements_) sqlite3_finalize(st);
        statements_.clear();
        if (db_) sqlite3_close(db_);
        db_ = nullptr;
    }

    std::string path_;
    sqlite3* db_ = nullptr;
    std::map<std::string, sqlite3_stmt*> statements_;
};

}  // namespace

std::unique_ptr<Db> OpenSqlite(const std::string& path) { return std::make_unique<SqliteDb>(path); }

}  // namespace tq::service::sql
