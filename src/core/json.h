#pragma once
// JSON reading and writing for records declared once with rec:: (core/record.h): the reader
// refuses missing, null, wrong-kind and repeated keys each with a message; a record may
// declare `static R json_defaults();` for values that must be computed when a key is missing
// (otherwise a default-constructed R supplies them).
#include <array>
#include <cstdint>
#include <expected>
#include <map>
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
// they know while unknown repeated keys stay harmless. A value `kMaxDepth` levels deep is
// refused with `depth_fault_text()`.
std::expected<Json, ReadError> parse_strict(std::string_view text);
bool is_depth_fault(std::string_view error);

// One JSON value as nlohmann's own reader takes it (of a repeated key the last value stands),
// or a discarded value for text that does not parse or is nested `kMaxDepth` levels deep. The
// reader walks the text without recursion; nothing deeper than the bound is built.
template <class J = Json>
J parse_loose(std::string_view text) {
    bool deep = false;
    using Event = typename J::parse_event_t;
    // The reader gives the number of containers open around the one that starts.
    auto bound = [&deep](int open, Event event, J&) {
        if ((event == Event::object_start || event == Event::array_start) && open + 1 >= kMaxDepth) deep = true;
        return !deep;
    };
    J value = J::parse(text.begin(), text.end(), bound, false);
    return deep ? J(J::value_t::discarded) : value;
}

// The kind of a value in a reader's message ("null", "a string", "integer `5`" ...).
std::string describe(const Json& v);
ReadError invalid_type(const Json& v, std::string_view expected);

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

template <rec::Declared R>
std::expected<R, ReadError> read_record(const Json& j);

// Declared before their definitions so that each finds the others (an optional vector, a
// map of records) whatever the order below.
template <class T>
std::optional<ReadError> read_value(const Json& v, std::optional<T>& out);
template <class T>
std::optional<ReadError> read_value(const Json& v, std::vector<T>& out);
template <class T>
std::optional<ReadError> read_value(const Json& v, std::map<std::string, T>& out);

template <rec::Declared R>
std::optional<ReadError> read_value(const Json& v, R& out) {
    auto r = read_record<R>(v);
    if (!r) return r.error();
    out = std::move(*r);
    return std::nullopt;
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

// A map keyed by text takes any key; of a repeated one the first value stands.
template <class T>
std::optional<ReadError> read_value(const Json& v, std::map<std::string, T>& out) {
    if (!v.is_object()) return invalid_type(v, "a map");
    std::map<std::string, T> items;
    for (const auto& [key, value] : v.items()) {
        if (key == kDuplicateKeys) continue;
        T item{};
        if (auto err = read_value(value, item)) return *err + " at `" + key + "`";
        items.emplace(key, std::move(item));
    }
    out = std::move(items);
    return std::nullopt;
}

template <class R>
R declared_defaults() {
    if constexpr (requires { R::json_defaults(); })
        return R::json_defaults();
    else
        return R{};
}

// Unknown keys skipped, a known key twice refused, missing members Required or taken from
// the defaults.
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

// A record read from an object by member name, or from an array by position in declaration
// order (missing trailing elements are treated as absent members).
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
// On one line; text that is not UTF-8 has its bad parts replaced.
std::string dump_compact(const Json& j);

}  // namespace tarvik::json
