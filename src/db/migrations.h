#pragma once
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/connection.h"

namespace tarvik::db {

inline constexpr int kSchemaVersion = 14;

// Opens or creates the database file, sets the pragmas, registers the SQL functions and
// migrates it to the current version.
Result<Db> open_database(const std::string& path);
// A read-only connection to a database open_database has already set up.
Result<Db> open_reader(const std::string& path);

Status register_sql_functions(Db& db);

// Applies every step above the stored version, up to `target` (tests stop early to make
// files of older versions). Each step, its follow-up calls and its version write commit together.
Status run_migrations(Db& db, int target = kSchemaVersion);

Result<int> schema_version(Db& db);
Result<bool> table_exists(Db& db, std::string_view name);

// The fixed SQL text of a migration step; empty for the steps that run none (7 and 9).
std::string_view migration_sql(int step);

}  // namespace tarvik::db
