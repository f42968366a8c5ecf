#pragma once
// One declaration per record. A record type lists its members once:
//
//     struct Shop {
//         std::int64_t id = 0;
//         std::string name;
//         static constexpr std::string_view kTable = "shops";
//         static constexpr auto fields() {
//             return rec::fields(rec::field("id", &Shop::id, rec::Key),
//                                rec::field("name", &Shop::name));
//         }
//     };
//
// and that one list gives the column list and the row reader (db/record.h), INSERT and UPDATE
// by name, the JSON writer (here, straight to text, in declaration order or in ascending
// order of names) and the JSON reader (core/json.h). Everything is resolved at compile time:
// no per-field callbacks, no tree of values per row.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json_writer.h"

namespace tarvik::rec {

enum Flags : unsigned {
    None = 0,
    Key = 1u << 0,       // the row id: selected, never inserted or updated
    Fixed = 1u << 1,     // inserted once, never updated (uid, creation time, owner)
    Counter = 1u << 2,   // updated as `col = col + 1`
    ReadOnly = 1u << 3,  // selected only (a computed expression or a column others write)
    Viewer = 1u << 4,    // not a column: filled per viewer, and left out of JSON when unset
    Lenient = 1u << 5,   // row reading: NULL or another type gives empty, false or absent
    Required = 1u << 6,  // JSON reading: the member must be present and not null
    Hidden = 1u << 7,    // a column never written to JSON
    NoColumn = 1u << 8,  // JSON only, always written
    // Input bounds (core/limits.h), checked where an operation reads its inputs:
    Quantity = 1u << 9,   // a whole quantity
    NameText = 1u << 10,  // a name or title, whatever the field is called
    BulkText = 1u << 11,  // data (a picture, a file's Base64): only the request's size bounds it
};

template <class R, class M>
struct Field {
    using Record = R;
    using Member = M;
    std::string_view name;
    M R::*member;
    unsigned flags = None;
    std::string_view expr{};  // SQL expression selected instead of the column of that name

    constexpr bool has(unsigned f) const { return (flags & f) != 0; }
    constexpr bool is_column() const { return !has(Viewer | NoColumn); }
    constexpr bool in_json() const { return !has(Hidden); }
    constexpr bool inserted() const { return is_column() && !has(Key | ReadOnly); }
    constexpr bool updated() const { return is_column() && !has(Key | ReadOnly | Fixed); }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member, unsigned flags = None) {
    return Field<R, M>{name, member, flags, {}};
}

// A member read from an SQL expression (a count, a joined name): selected, never written.
template <class R, class M>
constexpr Field<R, M> computed(std::string_view name, M R::*member, std::string_view expr, unsigned flags = None) {
    return Field<R, M>{name, member, flags | ReadOnly, expr};
}

template <class T>
struct IsTuple : std::false_type {};
template <class... T>
struct IsTuple<std::tuple<T...>> : std::true_type {};

template <class F>
constexpr auto as_fields(F f) {
    if constexpr (IsTuple<F>::value)
        return f;
    else
        return std::tuple<F>{f};
}

// The declaration: fields, and groups of fields (replicated<R>()) spliced in where they stand.
template <class... F>
constexpr auto fields(F... f) {
    return std::tuple_cat(as_fields(f)...);
}

// ---- replication columns -------------------------------------------------------------------

// The members every synchronised record carries, first in its table: the row id (an integer,
// or text where the id is the same on every device), the record's identity, the time and
// device of its last change, its revision and its deletion mark.
template <class Id = std::int64_t>
struct Replica {
    Id id{};
    std::string record_uid;
    std::string updated_utc;
    std::int64_t revision = 0;
    std::string device_id;
    bool deleted = false;
};

// How a record writes them. By default the change stamps are updated, the revision counts up in
// the UPDATE and deletion is soft_delete's alone; a journal written once fixes them all.
struct Replication {
    unsigned change = None;  // updated_utc and device_id
    unsigned revision = Counter;
    unsigned deleted = Fixed;
};

// The six fields of a record's replication members, to splice into its fields().
template <class R>
constexpr auto replicated(Replication how = {}) {
    using Id = decltype(R::id);
    return std::tuple{Field<R, Id>{"id", static_cast<Id R::*>(&R::id), Key},
                      Field<R, std::string>{"record_uid", static_cast<std::string R::*>(&R::record_uid), Fixed},
                      Field<R, std::string>{"updated_utc", static_cast<std::string R::*>(&R::updated_utc), how.change},
                      Field<R, std::int64_t>{"revision", static_cast<std::int64_t R::*>(&R::revision), how.revision},
                      Field<R, std::string>{"device_id", static_cast<std::string R::*>(&R::device_id), how.change},
                      Field<R, bool>{"deleted", static_cast<bool R::*>(&R::deleted), how.deleted}};
}

// A type with a declaration.
template <class R>
concept Declared = requires { R::fields(); };

// The declaration evaluated once, at compile time: calling fields() in a loop would build the
// whole tuple again at every member of every row.
template <Declared R>
inline constexpr auto fields_of = R::fields();

template <Declared R>
inline constexpr std::size_t field_count = std::tuple_size_v<decltype(R::fields())>;

// Calls f(field) for each field in declaration order; f gets an integral constant index too.
template <Declared R, class F>
constexpr void for_each_field(F&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (f(std::get<I>(fields_of<R>), std::integral_constant<std::size_t, I>{}), ...);
    }(std::make_index_sequence<field_count<R>>{});
}

// The positions of the fields in ascending byte order of their names, fixed per type.
template <Declared R>
constexpr std::array<std::size_t, field_count<R>> sorted_order() {
    constexpr std::size_t n = field_count<R>;
    std::array<std::string_view, n> names{};
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((names[I] = std::get<I>(fields_of<R>).name), ...);
    }(std::make_index_sequence<n>{});
    std::array<std::size_t, n> order{};
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
    return order;
}

// ---- JSON writing --------------------------------------------------------------------------

// Declaration order for records alone or in bare arrays; sorted inside composed objects.
enum class Order { Declared, Sorted };

// Text that is already JSON (a stored document), written as it is.
struct RawJson {
    std::string text = "{}";
};

template <Declared R>
void write_record(json::Writer& w, const R& r, Order order = Order::Declared);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
void write_value(json::Writer& w, const T& v, Order order) {
    if constexpr (Declared<T>) {
        write_record(w, v, order);
    } else if constexpr (IsOptional<T>::value) {
        if (v)
            write_value(w, *v, order);
        else
            w.null();
    } else if constexpr (std::is_same_v<T, RawJson>) {
        w.raw(v.text);
    } else if constexpr (requires { v.begin(); v.end(); typename T::value_type; } &&
                         !std::is_convertible_v<T, std::string_view>) {
        if constexpr (requires { typename T::mapped_type; }) {
            w.begin_object();  // a map keyed by text: its keys are already in ascending order
            for (const auto& [k, item] : v) {
                w.key(k);
                write_value(w, item, order);
            }
            w.end_object();
        } else {
            w.begin_array();
            for (const auto& item : v) write_value(w, item, order);
            w.end_array();
        }
    } else {
        w.value(v);
    }
}

// `,"name":` of field I of R, made at compile time, so a member's key is one append.
template <Declared R, std::size_t I>
struct MemberKey {
    static constexpr std::string_view name = std::get<I>(fields_of<R>).name;
    static constexpr auto text = [] {
        std::array<char, name.size() + 4> a{};
        a[0] = ',';
        a[1] = '"';
        for (std::size_t k = 0; k < name.size(); ++k) a[k + 2] = name[k];
        a[name.size() + 2] = '"';
        a[name.size() + 3] = ':';
        return a;
    }();
};

template <std::size_t I, class R>
void write_member(json::Writer& w, const R& r, Order order) {
    constexpr const auto& f = std::get<I>(fields_of<R>);
    if constexpr (f.in_json()) {
        const auto& v = r.*(f.member);
        if constexpr (IsOptional<std::remove_cvref_t<decltype(v)>>::value)
            if (f.has(Viewer) && !v) return;
        constexpr auto& key = MemberKey<R, I>::text;
        w.comma_key(std::string_view(key.data(), key.size()));
        write_value(w, v, order);
    }
}

template <Declared R>
void write_record(json::Writer& w, const R& r, Order order) {
    w.begin_object();
    if (order == Order::Declared) {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (write_member<I>(w, r, order), ...);
        }(std::make_index_sequence<field_count<R>>{});
    } else {
        static constexpr auto kOrder = sorted_order<R>();
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (write_member<kOrder[I]>(w, r, order), ...);
        }(std::make_index_sequence<field_count<R>>{});
    }
    w.end_object();
}

// About how many bytes the record takes as JSON: enough to size a list's buffer once.
template <class T>
std::size_t value_size_hint(const T& v) {
    if constexpr (Declared<T>) {
        std::size_t n = 2;
        for_each_field<T>([&](const auto& f, auto) { n += f.name.size() + 4 + value_size_hint(v.*(f.member)); });
        return n;
    } else if constexpr (IsOptional<T>::value) {
        return v ? value_size_hint(*v) : 4;
    } else if constexpr (std::is_convertible_v<T, std::string_view>) {
        return std::string_view(v).size() + std::string_view(v).size() / 16 + 2;
    } else if constexpr (std::is_same_v<T, RawJson>) {
        return v.text.size();
    } else if constexpr (requires { v.begin(); v.end(); typename T::value_type; }) {
        std::size_t n = 2;
        for (const auto& item : v) n += value_size_hint(item) + 1;
        return n;
    } else {
        return 20;
    }
}
template <Declared R>
std::size_t size_hint(const R& r) {
    return value_size_hint(r);
}

// A whole value as JSON text; empty and with `error` set when a text was not UTF-8.
template <class T>
std::string to_json_text(const T& v, Order order = Order::Declared, std::string* error = nullptr) {
    std::string out;
    json::Writer w(out);
    write_value(w, v, order);
    if (!w.ok()) {
        if (error) *error = w.error();
        return {};
    }
    return out;
}

}  // namespace tarvik::rec
