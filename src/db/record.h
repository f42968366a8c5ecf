#pragma once
// The SQL side of a record declaration (core/record.h): the column list, the row reader and
// the INSERT and UPDATE statements, all from the one list of fields, so a column can never
// be read into the wrong member.
#include <sqlite3.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "core/record.h"
#include "db/connection.h"

namespace tarvik::db {

// The codec of a member whose column holds JSON text (a list, a map of text to values):
// db/json_column.h gives them, so only the stores that keep one read JSON.
template <class M>
struct JsonColumn;

namespace detail {

template <class T>
struct IsJsonText : std::false_type {};
template <class T, class A>
struct IsJsonText<std::vector<T, A>> : std::true_type {};
template <class T, class C, class A>
struct IsJsonText<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
struct Unopt {
    using type = T;
};
template <class T>
struct Unopt<std::optional<T>> {
    using type = T;
};

inline AppError column_error(const Statement& st, int col, std::string_view what) {
    return make_error(ErrorKind::Db, fmt::format("столбец {} не {}", st.column_name(col), what));
}

// Reads one column into a member: strict kinds refuse another type, lenient ones fall back.
template <class M>
Status read_column(const Statement& st, int col, M& out, bool lenient) {
    const int type = sqlite3_column_type(st.raw(), col);
    if constexpr (rec::IsOptional<M>::value) {
        using T = typename M::value_type;
        if (type == SQLITE_NULL) {
            out.reset();
            return {};
        }
        if (lenient) {
            // Another type than the member's reads as absent.
            bool fits = std::is_same_v<T, std::string> ? type == SQLITE_TEXT
                        : std::is_same_v<T, double>    ? (type == SQLITE_FLOAT || type == SQLITE_INTEGER)
                                                       : type == SQLITE_INTEGER;
            if (!fits) {
                out.reset();
                return {};
            }
        }
        // A present value is read in place, so a reused record keeps its text's buffer.
        if (!out) out.emplace();
        auto read = read_column(st, col, *out, lenient);
        if (!read) out.reset();
        return read;
    } else if constexpr (std::is_same_v<M, std::string>) {
        if (type != SQLITE_TEXT) {
            if (!lenient) return std::unexpected(column_error(st, col, "текст"));
            out.clear();
            return {};
        }
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), col));
        out.assign(p, static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), col)));
        return {};
    } else if constexpr (std::is_same_v<M, rec::RawJson>) {
        if (type != SQLITE_TEXT) {
            out.text = "{}";
            return {};
        }
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), col));
        out.text.assign(p, static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), col)));
        return {};
    } else if constexpr (IsJsonText<M>::value) {
        return JsonColumn<M>::read(st, col, out, lenient);
    } else if constexpr (std::is_same_v<M, bool>) {
        out = type == SQLITE_INTEGER && sqlite3_column_int64(st.raw(), col) != 0;
        return {};
    } else if constexpr (std::is_same_v<M, double>) {
        if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
            if (!lenient) return std::unexpected(column_error(st, col, "число"));
            out = 0;
            return {};
        }
        out = sqlite3_column_double(st.raw(), col);
        return {};
    } else {
        static_assert(std::is_integral_v<M>, "a column member is text, a number, a flag or an optional of one");
        if (type != SQLITE_INTEGER) {
            if (!lenient) return std::unexpected(column_error(st, col, "целое число"));
            out = 0;
            return {};
        }
        out = static_cast<M>(sqlite3_column_int64(st.raw(), col));
        return {};
    }
}

// Binding fails only for a JSON-text member whose text could not be written.
template <class M>
Status bind_member(Statement& st, int idx, const M& v) {
    if constexpr (std::is_same_v<M, rec::RawJson>)
        st.bind(idx, v.text);
    else if constexpr (IsJsonText<M>::value)
        return JsonColumn<M>::bind(st, idx, v);
    else if constexpr (std::is_integral_v<M> && !std::is_same_v<M, bool>)
        st.bind(idx, static_cast<std::int64_t>(v));
    else
        st.bind(idx, v);
    return {};
}

// Binds the inserted members of `r` from parameter idx + 1 on; `idx` ends at the last one.
template <rec::Declared R>
Status bind_inserted(Statement& st, const R& r, int& idx) {
    Status bound;
    rec::for_each_field<R>([&](const auto& f, auto) {
        if (f.inserted() && bound) bound = bind_member(st, ++idx, r.*(f.member));
    });
    return bound;
}

template <rec::Declared R>
std::string build_columns(std::string_view alias) {
    std::string out;
    rec::for_each_field<R>([&](const auto& f, auto) {
        if (!f.is_column()) return;
        if (!out.empty()) out += ", ";
        if (!f.expr.empty()) {
            out += f.expr;
            return;
        }
        if (!alias.empty()) {
            out += alias;
            out += '.';
        }
        out += f.name;
    });
    return out;
}

}  // namespace detail

// "id, record_uid, ..." for SELECT: every column of the declaration in its order.
template <rec::Declared R>
const std::string& columns() {
    static const std::string text = detail::build_columns<R>({});
    return text;
}
// The same with each plain column behind a table alias ("c.id, c.name, ...").
template <rec::Declared R>
std::string columns(std::string_view alias) {
    return detail::build_columns<R>(alias);
}

// Reads the columns of columns<R>() from the current row, starting at `first`; viewer members
// keep their defaults.
// Into a record that is kept from row to row, its texts' buffers reused.
template <rec::Declared R>
Status read_row_into(const Statement& st, R& r, int first = 0) {
    Status status;
    int col = first;
    rec::for_each_field<R>([&](const auto& f, auto) {
        if (!f.is_column() || !status) return;
        if (auto read = detail::read_column(st, col++, r.*(f.member), f.has(rec::Lenient)); !read) status = std::move(read);
    });
    return status;
}
template <rec::Declared R>
Result<R> read_row(const Statement& st, int first = 0) {
    R r{};
    TRY(read_row_into(st, r, first));
    return r;
}

// The row of one id, deleted or not; none when no row has it.
template <rec::Declared R, class Id>
Result<std::optional<R>> row_by_id(Db& db, const Id& id) {
    static const std::string sql = fmt::format("SELECT {} FROM {} WHERE id = ?1", columns<R>(), R::kTable);
    auto st = TRY(db.query(sql, id));
    if (!TRY(st.step())) return std::optional<R>{};
    return std::optional<R>{TRY(read_row<R>(st))};
}
// The first row of a statement that selects columns<R>(), if there is one.
template <rec::Declared R>
Result<std::optional<R>> first_row(Statement& st) {
    if (!TRY(st.step())) return std::optional<R>{};
    return std::optional<R>{TRY(read_row<R>(st))};
}

// Steps through a statement that selects columns<R>() and reads every row.
template <rec::Declared R>
Result<std::vector<R>> read_rows(Statement& st) {
    std::vector<R> out;
    while (TRY(st.step())) out.push_back(TRY(read_row<R>(st)));
    return out;
}

namespace detail {

// Writes one column as JSON, as write_value would write the member read_column reads from it.
template <class M>
Status write_column(const Statement& st, int col, json::Writer& w, bool lenient) {
    sqlite3_stmt* raw = st.raw();
    const int type = sqlite3_column_type(raw, col);
    if constexpr (rec::IsOptional<M>::value) {
        using T = typename M::value_type;
        bool fits = type != SQLITE_NULL;
        if (fits && lenient)
            fits = std::is_same_v<T, std::string> ? type == SQLITE_TEXT
                   : std::is_same_v<T, double>    ? (type == SQLITE_FLOAT || type == SQLITE_INTEGER)
                                                  : type == SQLITE_INTEGER;
        if (!fits) {
            w.null();
            return {};
        }
        return write_column<T>(st, col, w, lenient);
    } else if constexpr (std::is_same_v<M, std::string>) {
        if (type != SQLITE_TEXT) {
            if (!lenient) return std::unexpected(column_error(st, col, "текст"));
            w.value(std::string_view());
            return {};
        }
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, col));
        w.value(std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(raw, col))));
        return {};
    } else if constexpr (std::is_same_v<M, rec::RawJson>) {
        if (type != SQLITE_TEXT) {
            w.raw("{}");
            return {};
        }
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, col));
        w.raw(std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(raw, col))));
        return {};
    } else if constexpr (std::is_same_v<M, bool>) {
        w.value(type == SQLITE_INTEGER && sqlite3_column_int64(raw, col) != 0);
        return {};
    } else if constexpr (std::is_same_v<M, double>) {
        if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
            if (!lenient) return std::unexpected(column_error(st, col, "число"));
            w.value(0.0);
            return {};
        }
        w.value(sqlite3_column_double(raw, col));
        return {};
    } else {
        static_assert(std::is_integral_v<M>, "a column member is text, a number, a flag or an optional of one");
        if (type != SQLITE_INTEGER) {
            if (!lenient) return std::unexpected(column_error(st, col, "целое число"));
            w.value(M{});
            return {};
        }
        w.value(static_cast<M>(sqlite3_column_int64(raw, col)));
        return {};
    }
}

// The column of field I in columns<R>().
template <rec::Declared R, std::size_t I>
constexpr int column_of() {
    int col = 0;
    [&]<std::size_t... J>(std::index_sequence<J...>) {
        ((col += std::get<J>(rec::fields_of<R>).is_column() ? 1 : 0), ...);
    }(std::make_index_sequence<I>{});
    return col;
}

template <class M>
struct HasJsonText : IsJsonText<M> {};
template <class T>
struct HasJsonText<std::optional<T>> : IsJsonText<T> {};

// Whether member pointer P is `m`.
template <auto P, class R, class M>
constexpr bool same_member(M R::* m) {
    if constexpr (std::is_same_v<decltype(P), M R::*>)
        return P == m;
    else
        return false;
}

template <std::size_t I, rec::Declared R, auto... FromRecord>
Status write_field(const Statement& st, json::Writer& w, const R& r, rec::Order order) {
    constexpr const auto& f = std::get<I>(rec::fields_of<R>);
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    constexpr bool from_record = !f.is_column() || (same_member<FromRecord>(f.member) || ...);
    if constexpr (from_record) {
        rec::write_member<I>(w, r, order);
        return {};
    } else if constexpr (!f.in_json()) {
        // Not written, but checked as a read would check it.
        M unused{};
        return read_column(st, column_of<R, I>(), unused, f.has(rec::Lenient));
    } else {
        constexpr auto& key = rec::MemberKey<R, I>::text;
        w.comma_key(std::string_view(key.data(), key.size()));
        return write_column<M>(st, column_of<R, I>(), w, f.has(rec::Lenient));
    }
}

}  // namespace detail

// The position of the field called `name` in R's declaration.
template <rec::Declared R>
consteval std::size_t field_named(std::string_view name) {
    std::size_t at = rec::field_count<R>;
    rec::for_each_field<R>([&](const auto& f, auto i) {
        if (f.name == name) at = i;
    });
    return at;
}

// Reads the one column of field I from the current row, as read_row_into would.
template <std::size_t I, rec::Declared R>
Status read_field(const Statement& st, R& r) {
    static_assert(I < rec::field_count<R>, "no such field");
    constexpr const auto& f = std::get<I>(rec::fields_of<R>);
    static_assert(f.is_column(), "the field is not a column");
    return detail::read_column(st, detail::column_of<R, I>(), r.*(f.member), f.has(rec::Lenient));
}

// Whether a row of R can be written from its columns: no member holds JSON text to decode.
template <rec::Declared R>
inline constexpr bool writable_from_columns = [] {
    bool any = false;
    rec::for_each_field<R>([&](const auto& f, auto) {
        any = any || detail::HasJsonText<typename std::remove_cvref_t<decltype(f)>::Member>::value;
    });
    return !any;
}();

// Writes the current row of a statement that selects columns<R>() as JSON straight from its
// columns, byte for byte as write_record writes the record read_row_into fills from it, without
// copying its texts into a record first. The members of `FromRecord` and those that are not
// columns (viewer members) are written from `r` instead.
template <rec::Declared R, auto... FromRecord>
    requires writable_from_columns<R>
Status write_row(const Statement& st, json::Writer& w, const R& r, rec::Order order) {
    Status status;
    auto one = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
        if (!status) return;
        // Assigned on a refusal only: a success costs no copy of the status.
        if (auto wrote = detail::write_field<I, R, FromRecord...>(st, w, r, order); !wrote) status = std::move(wrote);
    };
    w.begin_object();
    if (order == rec::Order::Declared) {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (one(std::integral_constant<std::size_t, I>{}), ...);
        }(std::make_index_sequence<rec::field_count<R>>{});
    } else {
        static constexpr auto kOrder = rec::sorted_order<R>();
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (one(std::integral_constant<std::size_t, kOrder[I]>{}), ...);
        }(std::make_index_sequence<rec::field_count<R>>{});
    }
    w.end_object();
    return status;
}

// The rows of a list one at a time into one reused record, for a reply written while the
// connection is still held: only the reply grows with the list, never a vector of records.
// `next` fills the record and says whether there was a row; it must be dropped before the
// connection it reads is given back. `write_next`, where set, is used instead of `next` for
// JSON: it steps to the next row and writes it as `next` and write_record would, from the
// columns themselves; it is dropped with `next`.
template <rec::Declared R>
struct RowStream {
    std::move_only_function<Result<bool>(R&)> next;
    std::move_only_function<Result<bool>(json::Writer&, rec::Order)> write_next = {};
};

// The rows of a statement that selects columns<R>(), as they are.
template <rec::Declared R>
RowStream<R> stream_rows(Statement st) {
    if constexpr (writable_from_columns<R>) {
        auto shared = std::make_shared<Statement>(std::move(st));
        return RowStream<R>{[st = shared](R& row) -> Result<bool> {
                                if (!TRY(st->step())) return false;
                                TRY(read_row_into(*st, row));
                                return true;
                            },
                            [st = shared](json::Writer& w, rec::Order order) -> Result<bool> {
                                if (!TRY(st->step())) return false;
                                static const R kBlank{};
                                TRY(write_row(*st, w, kBlank, order));
                                return true;
                            }};
    } else {
        return RowStream<R>{[st = std::move(st)](R& row) mutable -> Result<bool> {
            if (!TRY(st.step())) return false;
            TRY(read_row_into(st, row));
            return true;
        }};
    }
}
template <rec::Declared R>
Result<RowStream<R>> stream_rows(Result<Statement> st) {
    if (!st) return std::unexpected(std::move(st.error()));
    return stream_rows<R>(std::move(*st));
}

// INSERT INTO R::kTable of every column but the key and the read-only ones.
template <rec::Declared R>
const std::string& insert_sql() {
    static const std::string sql = [] {
        std::string names, marks;
        int n = 0;
        rec::for_each_field<R>([&](const auto& f, auto) {
            if (!f.inserted()) return;
            if (n++) {
                names += ", ";
                marks += ", ";
            }
            names += f.name;
            marks += fmt::format("?{}", n);
        });
        return fmt::format("INSERT INTO {} ({}) VALUES ({})", R::kTable, names, marks);
    }();
    return sql;
}

// Runs a statement prepared from insert_sql<R>() for one record, ready again afterwards: many
// rows of one write take one prepared statement. The new row id.
template <rec::Declared R>
Result<std::int64_t> insert_with(Db& db, Statement& st, const R& r) {
    int idx = 0;
    Status bound = detail::bind_inserted(st, r, idx);
    if (!bound) {
        (void)st.reset();
        return std::unexpected(std::move(bound.error()));
    }
    TRY(st.run());
    TRY(st.reset());
    return db.last_insert_rowid();
}

// insert_sql<R>() that also writes the row's change number `sync_seq`, as the last value: for
// a bulk insert numbering its rows itself (db/change_tracking.h, BulkNumbering).
template <rec::Declared R>
const std::string& insert_numbered_sql() {
    static const std::string sql = [] {
        const std::string& plain = insert_sql<R>();
        int n = 0;
        rec::for_each_field<R>([&](const auto& f, auto) { n += f.inserted() ? 1 : 0; });
        const auto values = plain.find(") VALUES (");
        return plain.substr(0, values) + ", sync_seq" + plain.substr(values, plain.size() - values - 1) +
               fmt::format(", ?{})", n + 1);
    }();
    return sql;
}

// Runs a statement prepared from insert_numbered_sql<R>() for one record and its change number.
template <rec::Declared R>
Result<std::int64_t> insert_numbered_with(Db& db, Statement& st, const R& r, std::int64_t seq) {
    int idx = 0;
    Status bound = detail::bind_inserted(st, r, idx);
    if (!bound) {
        (void)st.reset();
        return std::unexpected(std::move(bound.error()));
    }
    st.bind(idx + 1, seq);
    Status ran = st.run();
    Status reset = st.reset();
    TRY(ran);
    TRY(reset);
    return db.last_insert_rowid();
}

// The same for one row; the new row id.
template <rec::Declared R>
Result<std::int64_t> insert_row(Db& db, const R& r) {
    auto st = TRY(db.prepare(insert_sql<R>()));
    return insert_with(db, st, r);
}

// UPDATE R::kTable SET every column but the key, the fixed and the read-only ones (counters
// count up) WHERE id = r.id; the number of changed rows.
template <rec::Declared R>
Result<int> update_row(Db& db, const R& r) {
    static const std::string sql = [] {
        std::string sets;
        int n = 0;
        rec::for_each_field<R>([&](const auto& f, auto) {
            if (!f.updated()) return;
            if (!sets.empty()) sets += ", ";
            if (f.has(rec::Counter))
                sets += fmt::format("{0} = {0} + 1", f.name);
            else
                sets += fmt::format("{} = ?{}", f.name, ++n);
        });
        return fmt::format("UPDATE {} SET {} WHERE id = ?{}", R::kTable, sets, n + 1);
    }();
    auto st = TRY(db.prepare(sql));
    int idx = 0;
    Status bound;
    rec::for_each_field<R>([&](const auto& f, auto) {
        if (f.updated() && !f.has(rec::Counter) && bound) bound = detail::bind_member(st, ++idx, r.*(f.member));
    });
    TRY(bound);
    st.bind(idx + 1, r.id);
    TRY(st.run());
    return db.changes();
}

// ---- edits through an input ----------------------------------------------------------------

// What every edit stamps itself (db/stamping.h: stamp_change, and the revision counting up).
inline constexpr std::string_view kEditStamps[] = {"updated_utc", "device_id", "revision", "updated_at"};

// Whether the declaration of In has a member of this name.
template <rec::Declared In>
constexpr bool declares(std::string_view name) {
    bool found = false;
    rec::for_each_field<In>([&](const auto& f, auto) { found = found || f.name == name; });
    return found;
}

namespace detail {
inline bool is_edit_stamp(std::string_view name) {
    for (auto s : kEditStamps)
        if (s == name) return true;
    return false;
}
}  // namespace detail

// The columns update_row<R> would write that an edit through In neither takes from its input nor
// stamps: each is one the store sets itself or one the edit must leave as stored. A column added
// to R and not to In shows here (tests/app/record_inputs_test.cpp holds the lists).
template <rec::Declared R, rec::Declared In>
std::vector<std::string_view> updated_beside_input() {
    std::vector<std::string_view> out;
    rec::for_each_field<R>([&](const auto& f, auto) {
        if (f.updated() && !detail::is_edit_stamp(f.name) && !declares<In>(f.name)) out.push_back(f.name);
    });
    return out;
}

// UPDATE R::kTable WHERE id = r.id of exactly what an edit through In writes: the updatable
// columns In names, the edit stamps, and `also` (columns the store sets itself beside the
// input). Every other column keeps what it holds, so a column the input does not carry is never
// blanked by an edit. The number of changed rows.
template <rec::Declared In, rec::Declared R>
Result<int> update_from_input(Db& db, const R& r, std::initializer_list<std::string_view> also = {}) {
    auto written = [&](std::string_view name) {
        if (detail::is_edit_stamp(name) || declares<In>(name)) return true;
        for (auto a : also)
            if (a == name) return true;
        return false;
    };
    std::string sets;
    int n = 0;
    rec::for_each_field<R>([&](const auto& f, auto) {
        if (!f.updated() || !written(f.name)) return;
        if (!sets.empty()) sets += ", ";
        if (f.has(rec::Counter))
            sets += fmt::format("{0} = {0} + 1", f.name);
        else
            sets += fmt::format("{} = ?{}", f.name, ++n);
    });
    auto st = TRY(db.prepare(fmt::format("UPDATE {} SET {} WHERE id = ?{}", R::kTable, sets, n + 1)));
    int idx = 0;
    Status bound;
    rec::for_each_field<R>([&](const auto& f, auto) {
        if (f.updated() && written(f.name) && !f.has(rec::Counter) && bound)
            bound = detail::bind_member(st, ++idx, r.*(f.member));
    });
    TRY(bound);
    st.bind(idx + 1, r.id);
    TRY(st.run());
    return db.changes();
}

}  // namespace tarvik::db
