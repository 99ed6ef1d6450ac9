// The store's tables, as forward migrations: version N of the schema is
// what the first N steps make. Each start runs the missing steps in one
// transaction; a store of a newer version than this program knows is refused.
#pragma once

#include <cstdint>

#include "sql.h"

namespace tq::service {

int64_t SchemaVersion();  // the newest version this program knows

// Brings `db` to SchemaVersion(). Throws sql::Error, naming both versions
// for a newer store.
void Migrate(sql::Db& db);

}  // namespace tq::service
