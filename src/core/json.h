#pragma once
// JSON reading and writing with one field declaration per record type.
//
// A record type R declares its fields once:
//     static const json::FieldList<R>& json_fields();
// and may declare `static R json_defaults();` for values that must be computed when a key is
// missing (otherwise a default-constructed R supplies them). The same list gives the reader
// (missing, null, wrong kind and duplicate keys each refused with a message) and the writer
// (every field, in declaration order, an absent optional value as null).
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvik::json {

using Json = nlohmann::ordered_json;
using SortedJson = nlohmann::json;
// A reader's message, without any prefix (callers wrap it in their own error text).
using ReadError = std::string;

// Key under which the strict parser records an object's repeated keys; never a real field.
inline const std::string kDuplicateKeys = std::string("\0dup", 4);

// Parses one JSON value and nothing after it but white space. Keys that come twice in one
// object are kept once and listed under kDuplicateKeys, so record readers can refuse the ones
// they know while unknown repeated keys stay harmless.
std::expected<Json, ReadError> parse_strict(std::string_view text);

// The kind of a value in a reader's message ("null", "a string", "integer `5`" ...).
std::string describe(const Json& v);
ReadError invalid_type(const Json& v, std::string_view expected);

enum class Presence { Default, Required };

template <class R>
struct Field {
    std::string name;
    Presence presence = Presence::Default;
    std::function<std::optional<ReadError>(R&, const Json&)> read;
    std::function<void(const R&, Json&)> write;
    std::function<void(R&, const R&)> take_default;
};
template <class R>
using FieldList = std::vector<Field<R>>;

// ---- value conversions ---------------------------------------------------------------
std::optional<ReadError> read_value(const Json& v, std::string& out);
std::optional<ReadError> read_value(const Json& v, bool& out);
std::optional<ReadError> read_value(const Json& v, std::int64_t& out);
std::optional<ReadError> read_value(const Json& v, std::uint16_t& out);
std::optional<ReadError> read_value(const Json& v, double& out);
std::optional<ReadError> read_value(const Json& v, Json& out);

inline void write_value(Json& out, const std::string& v) { out = v; }
inline void write_value(Json& out, bool v) { out = v; }
inline void write_value(Json& out, std::int64_t v) { out = v; }
inline void write_value(Json& out, std::uint16_t v) { out = v; }
inline void write_value(Json& out, double v) { out = v; }
inline void write_value(Json& out, const Json& v) { out = v; }

template <class R>
concept Record = requires { { R::json_fields() } -> std::convertible_to<const FieldList<R>&>; };

template <Record R>
std::expected<R, ReadError> read_record(const Json& j);
template <Record R>
Json write_record(const R& r);

template <Record R>
std::optional<ReadError> read_value(const Json& v, R& out) {
    auto r = read_record<R>(v);
    if (!r) return r.error();
    out = std::move(*r);
    return std::nullopt;
}
template <Record R>
void write_value(Json& out, const R& v) {
    out = write_record(v);
}

template <class T>
std::optional<ReadError> read_value(const Json& v, std::optional<T>& out) {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    T inner{};
    if (auto e = read_value(v, inner)) return e;
    out = std::move(inner);
    return std::nullopt;
}
template <class T>
void write_value(Json& out, const std::optional<T>& v) {
    if (v)
        write_value(out, *v);
    else
        out = nullptr;
}

template <class T>
std::optional<ReadError> read_value(const Json& v, std::vector<T>& out) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<T> items;
    items.reserve(v.size());
    for (const auto& e : v) {
        T item{};
        if (auto err = read_value(e, item)) return err;
        items.push_back(std::move(item));
    }
    out = std::move(items);
    return std::nullopt;
}
template <class T>
void write_value(Json& out, const std::vector<T>& v) {
    out = Json::array();
    for (const auto& e : v) {
        Json item;
        write_value(item, e);
        out.push_back(std::move(item));
    }
}

// ---- field declaration -----------------------------------------------------------------
template <class R, class M>
Field<R> field(std::string name, M R::*member, Presence presence = Presence::Default) {
    Field<R> f;
    f.name = std::move(name);
    f.presence = presence;
    f.read = [member](R& r, const Json& v) { return read_value(v, r.*member); };
    f.write = [member](const R& r, Json& out) { write_value(out, r.*member); };
    f.take_default = [member](R& r, const R& d) { r.*member = d.*member; };
    return f;
}

template <class R>
R record_defaults() {
    if constexpr (requires { R::json_defaults(); })
        return R::json_defaults();
    else
        return R{};
}

template <Record R>
std::expected<R, ReadError> read_record(const Json& j) {
    if (!j.is_object()) return std::unexpected(invalid_type(j, "a map"));
    const FieldList<R>& fields = R::json_fields();
    R r{};
    std::vector<bool> seen(fields.size(), false);
    auto index_of = [&](std::string_view key) -> int {
        for (size_t i = 0; i < fields.size(); ++i)
            if (fields[i].name == key) return static_cast<int>(i);
        return -1;
    };
    for (const auto& [key, value] : j.items()) {
        if (key == kDuplicateKeys) {
            for (const auto& dup : value)
                if (index_of(dup.template get<std::string>()) >= 0)
                    return std::unexpected("duplicate field `" + dup.template get<std::string>() + "`");
            continue;
        }
        int i = index_of(key);
        if (i < 0) continue;  // unknown keys are skipped with their value
        if (auto err = fields[i].read(r, value)) return std::unexpected(*err + " at `" + key + "`");
        seen[i] = true;
    }
    std::optional<R> defaults;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (seen[i]) continue;
        if (fields[i].presence == Presence::Required) return std::unexpected("missing field `" + fields[i].name + "`");
        if (!defaults) defaults = record_defaults<R>();  // computed once per read
        fields[i].take_default(r, *defaults);
    }
    return r;
}

template <Record R>
Json write_record(const R& r) {
    Json out = Json::object();
    for (const auto& f : R::json_fields()) {
        Json v;
        f.write(r, v);
        out[f.name] = std::move(v);
    }
    return out;
}

// Indented by two spaces, non-ASCII written as it is, no final line break.
std::string dump_pretty(const Json& j);
std::string dump_compact(const Json& j);

}  // namespace tarvik::json
