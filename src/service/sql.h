// One connection to the store's database, SQLite or PostgreSQL, behind the
// few calls the store needs: statements with $1, $2... parameters, every
// value read back as text, and write transactions. The store writes one
// SQL text for both; nothing above this file knows which one it talks to.
// Not thread-safe: the store serialises its calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace tq::service::sql {

// The database failed or cannot be reached: the caller answers "not now".
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using Param = std::variant<std::nullptr_t, int64_t, std::string>;
using Params = std::vector<Param>;

struct Row {
    std::vector<std::optional<std::string>> cells;
    bool Null(size_t i) const { return !cells.at(i); }
    const std::string& Text(size_t i) const;  // throws Error on NULL
    int64_t Int(size_t i) const;              // throws Error on NULL or a non-number
    std::optional<int64_t> MaybeInt(size_t i) const { return Null(i) ? std::nullopt : std::optional(Int(i)); }
};
using Rows = std::vector<Row>;

class Db {
public:
    virtual ~Db() = default;
    // Runs one statement; its rows (none for a statement without any).
    virtual Rows Run(const std::string& sql, const Params& params = {}) = 0;
    // A write transaction: other writers wait until it ends.
    virtual void Begin() = 0;
    virtual void Commit() = 0;
    virtual void Rollback() noexcept = 0;
    // Inside a transaction: keeps every other process out of the schema
    // until it ends (two instances starting at once migrate one after the other).
    virtual void LockSchema() = 0;
    // The store's address for logs and errors, never with a password.
    virtual std::string Describe() const = 0;
};

// A SQLite file in WAL mode, every commit synced before it returns; made
// when missing. Throws Error naming the file.
std::unique_ptr<Db> OpenSqlite(const std::string& path);

// postgresql://user[:password]@host:port/db; `password` is used when the
// address names none. Connecting and every statement are bounded in time;
// a lost connection is made again at the next statement. Throws Error on a
// malformed address (a database that is down is found at the first statement).
std::unique_ptr<Db> OpenPostgres(const std::string& url, const std::string& password);

}  // namespace tq::service::sql
