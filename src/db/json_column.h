#pragma once
// Record members whose column holds JSON text: a list or a map of text to values is declared
// as any other field, and its column is written with the record's JSON writer and read back
// with core/json's reader. Include this in the store of such a record, next to db/record.h.
#include <sqlite3.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/error.h"
#include "core/json.h"
#include "db/record.h"

namespace tarvik::db {

template <class M>
    requires detail::IsJsonText<M>::value
struct JsonColumn<M> {
    // A lenient field reads text that is no JSON of the member's kind (a row edited by hand)
    // as empty; a strict one refuses it.
    static Status read(const Statement& st, int col, M& out, bool lenient) {
        auto refuse = [&]() -> Status {
            out = M{};
            if (lenient) return {};
            return std::unexpected(make_error(ErrorKind::Db, fmt::format("столбец {} не JSON", st.column_name(col))));
        };
        if (sqlite3_column_type(st.raw(), col) != SQLITE_TEXT) return refuse();
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), col));
        std::string_view text(p, static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), col)));
        auto value = json::parse_loose(text);
        if (value.is_discarded()) return refuse();
        if (json::read_value(value, out)) return refuse();
        return {};
    }

    // A text that is not UTF-8 cannot be written: the write is refused before it runs.
    static Status bind(Statement& st, int idx, const M& v) {
        std::string error;
        std::string text = rec::to_json_text(v, rec::Order::Declared, &error);
        if (!error.empty()) return fail(ErrorKind::Serialization, error);
        st.bind_copy(idx, text);
        return {};
    }
};

}  // namespace tarvik::db
