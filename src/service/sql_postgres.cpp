#include <libpq-fe.h>
#include <poll.h>

#include <chrono>
#include <map>
#include <memory>

#include "sql.h"

namespace tq::service::sql {
namespace {

// A database that stops answering must not hold a call for longer than an
// agent waits for the service (30 s by default): connecting, every statement
// and an unacknowledged send are each bounded well below that.
constexpr const char* kConnectSeconds = "5";
constexpr const char* kStatementMs = "-c statement_timeout=10000";
constexpr const char* kUnackedMs = "10000";
constexpr int kAnswerSeconds = 12;  // past statement_timeout: a live server answers first

struct Silent : Error {
    using Error::Error;
};

// libpq's messages end in a line feed.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

class PostgresDb final : public Db {
public:
    PostgresDb(const std::string& url, const std::string& password) {
        char* err = nullptr;
        PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
        if (!opts) {
            const std::string why = err ? err : "out of memory";
            PQfreemem(err);
            throw Error("store: not a PostgreSQL address: " + trimmed(why));
        }
        for (PQconninfoOption* o = opts; o->keyword; ++o)
            if (o->val) settings_[o->keyword] = o->val;
        PQconninfoFree(opts);
        if (!settings_.count("password") && !password.empty()) settings_["password"] = password;
        settings_["connect_timeout"] = kConnectSeconds;
        settings_["options"] = kStatementMs;
        settings_["tcp_user_timeout"] = kUnackedMs;
        settings_["application_name"] = "tq-service";
        auto get = [&](const char* k, const char* fallback) {
            auto it = settings_.find(k);
            return it == settings_.end() ? std::string(fallback) : it->second;
        };
        describe_ = "postgresql://" + get("user", "") + "@" + get("host", "localhost") + ":" + get("port", "5432") +
                    "/" + get("dbname", get("user", "").c_str());
    }
    ~PostgresDb() override { drop(); }

    // A connection the server ended while idle (a restart of the database)
    // fails its next statement; outside a transaction that statement is
    // sent once more on a new connection, so the first call after the
    // database returns already succeeds.
    Rows Run(const std::string& sql, const Params& params) override {
        const bool fresh = conn_ == nullptr;
        try {
            return runOnce(sql, params);
        } catch (const Silent&) {
            throw;  // a server that does not answer is not asked again at once
        } catch (const Error&) {
            if (fresh || conn_ || inTransaction_) throw;
            return runOnce(sql, params);
        }
    }

    void Begin() override {
        Run("BEGIN", {});
        inTransaction_ = true;
    }
    void Commit() override {
        inTransaction_ = false;
        Run("COMMIT", {});
    }
    void Rollback() noexcept override {
        inTransaction_ = false;
        if (conn_ && PQtransactionStatus(conn_) != PQTRANS_IDLE) PQclear(PQexec(conn_, "ROLLBACK"));
    }
    // Held until the transaction ends; the number is tq-service's own.
    void LockSchema() override { Run("SELECT pg_advisory_xact_lock(7140512)", {}); }
    std::string Describe() const override { return describe_; }

private:
    Rows runOnce(const std::string& sql, const Params& params) {
        PGconn* c = connection();
        std::vector<std::string> texts;
        std::vector<const char*> values;
        texts.reserve(params.size());
        for (const Param& p : params) {
            if (std::holds_alternative<std::nullptr_t>(p)) texts.emplace_back();
            else if (auto* v = std::get_if<int64_t>(&p)) texts.push_back(std::to_string(*v));
            else texts.push_back(std::get<std::string>(p));
        }
        for (size_t i = 0; i < params.size(); ++i)
            values.push_back(std::holds_alternative<std::nullptr_t>(params[i]) ? nullptr : texts[i].c_str());
        if (!PQsendQueryParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0)) {
            const std::string why = PQerrorMessage(c);
            drop();
            throw Error(describe_ + ": " + trimmed(why));
        }
        Result res = awaitResult(c);
        const ExecStatusType st = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
            const std::string why = res ? PQresultErrorMessage(res.get()) : PQerrorMessage(c);
            if (PQstatus(c) != CONNECTION_OK) drop();  // made again at the next statement
            throw Error(describe_ + ": " + trimmed(why));
        }
        Rows rows;
        const int n = PQntuples(res.get()), m = PQnfields(res.get());
        for (int r = 0; r < n; ++r) {
            Row row;
            for (int f = 0; f < m; ++f)
                row.cells.push_back(PQgetisnull(res.get(), r, f)
                                        ? std::nullopt
                                        : std::optional<std::string>(std::string(PQgetvalue(res.get(), r, f),
                                                                                 PQgetlength(res.get(), r, f))));
            rows.push_back(std::move(row));
        }
        return rows;
    }

    using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

    // The statement's result, waiting at most kAnswerSeconds: a server that
    // stopped answering (frozen, or lost without a reset) ends the
    // connection instead of holding the call.
    Result awaitResult(PGconn* c) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kAnswerSeconds);
        Result last(nullptr, &PQclear);
        for (;;) {
            while (PQisBusy(c)) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                pollfd p{PQsocket(c), POLLIN, 0};
                if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
                    drop();
                    throw Silent(describe_ + ": no answer within " + std::to_string(kAnswerSeconds) + " s");
                }
                if (!PQconsumeInput(c)) break;  // the connection failed: PQgetResult says why
            }
            PGresult* r = PQgetResult(c);
            if (!r) break;
            last.reset(r);
        }
        return last;
    }

    PGconn* connection() {
        if (conn_) return conn_;
        // Right after an attempt that ran into its time-out calls fail at
        // once, so that they do not queue up behind one slow attempt after
        // another; a refused attempt is made again at the next call.
        const auto start = std::chrono::steady_clock::now();
        if (start < retryAfter_) throw Error(lastError_);
        std::vector<const char*> keys, vals;
        for (const auto& [k, v] : settings_) keys.push_back(k.c_str()), vals.push_back(v.c_str());
        keys.push_back(nullptr);
        vals.push_back(nullptr);
        PGconn* c = PQconnectdbParams(keys.data(), vals.data(), 0);
        if (!c || PQstatus(c) != CONNECTION_OK) {
            lastError_ = describe_ + ": " + trimmed(c ? PQerrorMessage(c) : "out of memory");
            PQfinish(c);
            const auto now = std::chrono::steady_clock::now();
            if (now - start >= std::chrono::seconds(1)) retryAfter_ = now + std::chrono::seconds(1);
            throw Error(lastError_);
        }
        PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);  // "already exists" notices are expected
        conn_ = c;
        return conn_;
    }
    void drop() noexcept {
        if (conn_) PQfinish(conn_);
        conn_ = nullptr;
    }

    std::map<std::string, std::string> settings_;
    std::string describe_;
    PGconn* conn_ = nullptr;
    bool inTransaction_ = false;
    std::chrono::steady_clock::time_point retryAfter_;
    std::string lastError_;
};

}  // namespace

std::unique_ptr<Db> OpenPostgres(const std::string& url, const std::string& password) {
    return std::make_unique<PostgresDb>(url, password);
}

}  // namespace tq::service::sql
