#pragma once
// Column readers with the reading rules of the account tables: key columns must hold their
// type (a Db error otherwise), descriptive texts and flags fall back to empty and false.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/error.h"
#include "db/connection.h"

namespace tarvik::users::rows {

inline int type_of(const db::Statement& st, int col) { return sqlite3_column_type(st.raw(), col); }

inline Result<std::int64_t> integer(const db::Statement& st, int col) {
    if (type_of(st, col) != SQLITE_INTEGER)
        return fail(ErrorKind::Db, fmt::format("столбец {} не целое число", st.column_name(col)));
    return st.col_int(col);
}
inline Result<std::optional<std::int64_t>> opt_integer(const db::Statement& st, int col) {
    if (type_of(st, col) == SQLITE_NULL) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{TRY(integer(st, col))};
}
inline Result<std::string> text(const db::Statement& st, int col) {
    if (type_of(st, col) != SQLITE_TEXT)
        return fail(ErrorKind::Db, fmt::format("столбец {} не текст", st.column_name(col)));
    return st.col_text(col);
}
// NULL or a value of another type reads as "".
inline std::string text_or_empty(const db::Statement& st, int col) {
    return type_of(st, col) == SQLITE_TEXT ? st.col_text(col) : std::string();
}
// An integer other than 0; NULL or a value of another type is false.
inline bool flag(const db::Statement& st, int col) {
    return type_of(st, col) == SQLITE_INTEGER && st.col_int(col) != 0;
}
// An integer, or none for NULL or any other type.
inline std::optional<std::int64_t> lenient_integer(const db::Statement& st, int col) {
    if (type_of(st, col) != SQLITE_INTEGER) return std::nullopt;
    return st.col_int(col);
}

}  // namespace tarvik::users::rows
