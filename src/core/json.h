#pragma once
// JSON reading and writing with one field declaration per record type.
//
// A record type R declares its fields once:
//     static const json::FieldList<R>& json_fields();
// and may declare `static R json_defaults();` for values that must be computed when a key is
// missing (otherwise a default-constructed R supplies them). The same list gives the reader
// (missing, null, wrong kind and duplicate keys each refused with a message) and the writer
// (every field, in declaration order, an absent optional value as null).
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_fwd.h"

#include "core/record.h"

namespace tarvik::json {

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

// A record of either declaration: the field list of this header or a rec:: declaration.
template <class R>
concept Readable = Record<R> || rec::Declared<R>;

template <Record R>
std::expected<R, ReadError> read_record(const Json& j);
template <rec::Declared R>
std::expected<R, ReadError> read_record(const Json& j);
template <Record R>
Json write_record(const R& r);

template <Readable R>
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
// A declared record as a tree of values, for the few places that still compose one.
template <rec::Declared R>
Json write_record(const R& r) {
    std::string text = rec::to_json_text(r);
    return text.empty() ? Json(nullptr) : Json::parse(text);
}
template <rec::Declared R>
void write_value(Json& out, const R& v) {
    std::string error;
    std::string text = rec::to_json_text(v, rec::Order::Declared, &error);
    out = text.empty() ? Json(nullptr) : Json::parse(text);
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

template <class R>
R declared_defaults() {
    if constexpr (requires { R::json_defaults(); })
        return R::json_defaults();
    else
        return R{};
}

// Same rules as the field-list reader: unknown keys skipped, a known key twice refused,
// missing members Required or taken from the defaults.
template <rec::Declared R>
std::expected<R, ReadError> read_record(const Json& j) {
    if (!j.is_object()) return std::unexpected(invalid_type(j, "a map"));
    constexpr std::size_t n = rec::field_count<R>;
    R r{};
    std::array<bool, n> seen{};
    std::optional<ReadError> failure;
    for (const auto& [key, value] : j.items()) {
        if (key == kDuplicateKeys) {
            for (const auto& dup : value) {
                const auto& name = dup.template get_ref<const std::string&>();
                bool known = false;
                rec::for_each_field<R>([&](const auto& f, auto) { known = known || f.name == name; });
                if (known) return std::unexpected("duplicate field `" + name + "`");
            }
            continue;
        }
        rec::for_each_field<R>([&](const auto& f, auto i) {
            if (failure || f.name != key || f.has(rec::Viewer)) return;
            if (auto err = read_value(value, r.*(f.member))) failure = *err + " at `" + key + "`";
            seen[i] = true;
        });
        if (failure) return std::unexpected(std::move(*failure));
    }
    std::optional<R> defaults;
    rec::for_each_field<R>([&](const auto& f, auto i) {
        if (failure || seen[i]) return;
        if (f.has(rec::Required)) {
            failure = "missing field `" + std::string(f.name) + "`";
            return;
        }
        if (!defaults) defaults = declared_defaults<R>();
        r.*(f.member) = (*defaults).*(f.member);
    });
    if (failure) return std::unexpected(std::move(*failure));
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

// A record read from an object by member name, or from an array by position in declaration
// order (missing trailing elements are treated as absent members).
template <Record R>
std::expected<R, ReadError> read_record_or_sequence(const Json& j) {
    if (!j.is_array()) return read_record<R>(j);
    const FieldList<R>& fields = R::json_fields();
    if (j.size() > fields.size())
        return std::unexpected("invalid length " + std::to_string(j.size()) + ", expected " +
                               std::to_string(fields.size()) + " elements");
    R r{};
    std::optional<R> defaults;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i < j.size()) {
            if (auto err = fields[i].read(r, j[i])) return std::unexpected(*err + " at `" + fields[i].name + "`");
            continue;
        }
        if (fields[i].presence == Presence::Required)
            return std::unexpected("invalid length " + std::to_string(j.size()) + ", expected " +
                                   std::to_string(fields.size()) + " elements");
        if (!defaults) defaults = record_defaults<R>();
        fields[i].take_default(r, *defaults);
    }
    return r;
}

template <rec::Declared R>
std::expected<R, ReadError> read_record_or_sequence(const Json& j) {
    if (!j.is_array()) return read_record<R>(j);
    constexpr std::size_t n = rec::field_count<R>;
    auto length_error = [&] {
        return std::unexpected("invalid length " + std::to_string(j.size()) + ", expected " + std::to_string(n) +
                               " elements");
    };
    if (j.size() > n) return length_error();
    R r{};
    std::optional<R> defaults;
    std::optional<ReadError> failure;
    bool short_required = false;
    rec::for_each_field<R>([&](const auto& f, auto i) {
        if (failure || short_required) return;
        if (i < j.size()) {
            if (auto err = read_value(j[i], r.*(f.member))) failure = *err + " at `" + std::string(f.name) + "`";
            return;
        }
        if (f.has(rec::Required)) {
            short_required = true;
            return;
        }
        if (!defaults) defaults = declared_defaults<R>();
        r.*(f.member) = (*defaults).*(f.member);
    });
    if (short_required) return length_error();
    if (failure) return std::unexpected(std::move(*failure));
    return r;
}

// Writes a tree of values through the text writer; text that is not UTF-8 fails the writer.
template <class J>
void write_tree(Writer& w, const J& v) {
    try {
        w.raw(v.dump(-1, ' ', false, J::error_handler_t::strict));
    } catch (const std::exception& e) {
        std::string what = e.what();
        if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos)
            what = what.substr(pos + 2);
        w.fail(std::move(what));
    }
}

// Indented by two spaces, non-ASCII written as it is, no final line break.
std::string dump_pretty(const Json& j);
std::string dump_compact(const Json& j);

}  // namespace tarvik::json
