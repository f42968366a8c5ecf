/*
 * Reads one column of the current SQLite row into a C++ value, checking the stored type before the
 * value is fetched, since sqlite3_column_type is undefined once a getter has converted the column.
 * The strict readers turn a mismatch into an error naming the column, and the opt_ readers build
 * on them, letting NULL through first. The lenient readers cannot report an error, so a value of
 * the wrong type looks the same as a missing one.
 */
#pragma once
// Column readers shared by the record readers. Identity and key columns must hold their type
// (a Db error otherwise); where a record reads leniently, NULL or another type falls back to
// empty, false or absent.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/error.h"
#include "db/connection.h"

namespace tarvik::db::rows {

inline int type_of(const db::Statement& st, int col) { return sqlite3_column_type(st.raw(), col); }

inline Result<std::int64_t> integer(const db::Statement& st, int col) {
    if (type_of(st, col) != SQLITE_INTEGER)
        return fail(ErrorKind::Db, fmt::format("столбец {} не целое число", st.column_name(col)));
    return st.col_int(col);
}
inline Result<std::optional<std::int64_t>> opt_integer(const db::Statement& st, int col) {
    // NULL has to be caught before integer(), which would report it as a wrong type.
    if (type_of(st, col) == SQLITE_NULL) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{TRY(integer(st, col))};
}
inline Result<std::string> text(const db::Statement& st, int col) {
    if (type_of(st, col) != SQLITE_TEXT)
        return fail(ErrorKind::Db, fmt::format("столбец {} не текст", st.column_name(col)));
    return st.col_text(col);
}
inline Result<std::optional<std::string>> opt_text(const db::Statement& st, int col) {
    if (type_of(st, col) == SQLITE_NULL) return std::optional<std::string>{};
    return std::optional<std::string>{TRY(text(st, col))};
}

inline std::string text_or_empty(const db::Statement& st, int col) {
    return type_of(st, col) == SQLITE_TEXT ? st.col_text(col) : std::string();
}
inline std::optional<std::string> text_or_none(const db::Statement& st, int col) {
    // An empty text is still a value here; NULL or a number gives nullopt.
    if (type_of(st, col) != SQLITE_TEXT) return std::nullopt;
    return st.col_text(col);
}
inline bool flag(const db::Statement& st, int col) {
    // The integer 2 counts as true, the text '1' as false.
    return type_of(st, col) == SQLITE_INTEGER && st.col_int(col) != 0;
}
inline std::optional<std::int64_t> integer_or_none(const db::Statement& st, int col) {
    if (type_of(st, col) != SQLITE_INTEGER) return std::nullopt;
    return st.col_int(col);
}

}  // namespace tarvik::db::rows
