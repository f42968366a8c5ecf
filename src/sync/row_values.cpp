/*
 * Turns a column's declared type into a kind, then tests a JSON value against that kind without
 * converting it. column_kinds reads the types from the schema and passes each through column_kind;
 * value_problem takes one resulting kind and returns the first reason for refusal. No state is
 * kept between calls.
 */
#include "sync/row_values.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/text.h"

namespace tarvik::sync {

namespace {

bool contains(std::string_view upper, std::string_view part) { return upper.find(part) != std::string_view::npos; }

// 2^63: the first double above every int64.
constexpr double kInt64Bound = 9223372036854775808.0;

}  // namespace

ColumnKind column_kind(std::string_view declared_type) {
    std::string upper(declared_type);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // The order of these tests decides when several names match: "TEXT POINT" contains INT and so
    // becomes Integer, not Text.
    if (contains(upper, "INT")) return ColumnKind::Integer;
    if (contains(upper, "CHAR") || contains(upper, "CLOB") || contains(upper, "TEXT")) return ColumnKind::Text;
    if (upper.empty() || contains(upper, "BLOB")) return ColumnKind::Any;
    if (contains(upper, "REAL") || contains(upper, "FLOA") || contains(upper, "DOUB")) return ColumnKind::Real;
    return ColumnKind::Numeric;
}

Result<std::vector<ColumnKind>> column_kinds(db::Db& db, std::string_view table) {
    // Ordering by cid lets a caller match kinds to columns by position; an unknown table yields an
    // empty list.
    auto st = TRY(db.prepare_cached("SELECT type FROM pragma_table_info(?1) ORDER BY cid"));
    st.bind(1, table);
    std::vector<ColumnKind> out;
    while (TRY(st.step())) out.push_back(column_kind(st.col_text(0)));
    return out;
}

std::optional<std::string> value_problem(ColumnKind kind, const json::Json& v) {
    using json::Json;
    if (v.is_null()) return std::nullopt;
    if (v.is_array() || v.is_object()) return "составное значение вместо простого";
    if (v.is_string()) {
        // Tested before the kind, so malformed text is refused even for an Any column.
        if (!is_valid_utf8(v.get_ref<const std::string&>())) return "текст не в кодировке UTF-8";
        // Digits in quotes are refused too: "12" does not pass for 12.
        if (kind == ColumnKind::Integer) return "текст вместо целого числа";
        if (kind == ColumnKind::Real || kind == ColumnKind::Numeric) return "текст вместо числа";
        return std::nullopt;
    }
    // Booleans and numbers from here on.
    if (kind == ColumnKind::Text) return "число вместо текста";
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return "целое число больше 64 бит";
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d)) return "бесконечное или неопределённое число";
        // The upper bound is exclusive because 2^63 is one past the int64 maximum, while -2^63
        // still fits; 2.0 passes, 2.5 does not.
        if (kind == ColumnKind::Integer && (d != std::trunc(d) || d < -kInt64Bound || d >= kInt64Bound))
            return "дробное или слишком большое число вместо целого";
    }
    return std::nullopt;
}

}  // namespace tarvik::sync
