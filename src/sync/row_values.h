#pragma once
// Received values held against the declared type of their column before they are written:
// SQLite would store a float in an INTEGER column, or text in a REAL one, and every reader of
// the row would fail from then on, on every device that took it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_fwd.h"
#include "db/connection.h"

namespace tarvik::sync {

// The column affinity SQLite derives from a declared type.
enum class ColumnKind { Integer, Real, Numeric, Text, Any };

ColumnKind column_kind(std::string_view declared_type);
// The kinds of the columns of `table` in declared order.
Result<std::vector<ColumnKind>> column_kinds(db::Db& db, std::string_view table);

// Why `v` cannot be stored in a column of `kind`, or none when it can: integers within 64 bits
// (a float only when it is a whole number in that range), finite numbers, text in valid UTF-8,
// no arrays or objects. Null always fits (NOT NULL is the table's own check).
std::optional<std::string> value_problem(ColumnKind kind, const json::Json& v);

}  // namespace tarvik::sync
