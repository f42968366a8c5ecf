/*
 * Turns the values in a command's JSON arguments into C++ types, or into an error that names the
 * command and the key. Every reader starts from `required` or `optional`, which both rest on
 * `lookup`, so raw-byte calls, repeated keys and missing or null values are settled before
 * conversion begins. The reader holds only pointers and views, so the JSON and the command name
 * must outlive it.
 */
#include "ops/args.h"

#include <fmt/format.h>

namespace tarvik::ops {

namespace {
AppError bare_error(std::string text) {
    AppError e = make_error(ErrorKind::Other, std::move(text));
    e.bare = true;
    return e;
}

// Leaves the type rules to json::read_value, which returns a reason only on failure, and adds the
// command and key to that reason.
template <class T>
Result<T> convert(const Args& a, std::string_view key, const json::Json& v) {
    T out{};
    if (auto e = json::read_value(v, out)) return std::unexpected(a.type_error(key, *e));
    return out;
}
}  // namespace

AppError Args::type_error(std::string_view key, std::string_view reason) const {
    return bare_error(fmt::format("invalid arguments for command {}, key {}: {}", command_, key, reason));
}

// Has three results: an error, a null pointer for a missing key, or a pointer into the caller's
// JSON. A JSON null is returned as a found value, and the two callers decide what it means.
Result<const json::Json*> Args::lookup(std::string_view key) const {
    if (!value_)
        return std::unexpected(type_error(key, "expected a JSON value, but the call carried raw bytes"));
    // Arguments that are not an object hold no keys, so every key is simply missing: `optional`
    // yields nothing and `required` refuses.
    if (!value_->is_object()) return static_cast<const json::Json*>(nullptr);
    // The names that occurred more than once are listed under a reserved key. Only a repeat of the
    // key being asked for is an error, so a repeated key nobody reads does no harm.
    if (auto d = value_->find(json::kDuplicateKeys); d != value_->end())
        for (const auto& k : *d)
            if (k.is_string() && k.get_ref<const std::string&>() == key)
                return std::unexpected(type_error(key, fmt::format("duplicate key `{}`", key)));
    auto it = value_->find(std::string(key));
    if (it == value_->end()) return static_cast<const json::Json*>(nullptr);
    return &*it;
}

Result<const json::Json*> Args::required(std::string_view key) const {
    const json::Json* v = TRY(lookup(key));
    if (!v)
        return std::unexpected(
            bare_error(fmt::format("invalid arguments for command {}: missing required key {}", command_, key)));
    // Null gets a type error, not the "missing required key" text, so the message shows that the
    // key was there.
    if (v->is_null()) return std::unexpected(type_error(key, json::invalid_type(*v, "a value")));
    return v;
}

// After a move the key is still present but its string is in an unspecified state, so a second
// read would not fail, only give the wrong text. The const_cast is valid because `owned_` is set
// only from a non-const pointer to the same JSON.
Result<std::optional<std::string>> Args::bulk_text(std::string_view key) const {
    const json::Json* v = TRY(optional(key));
    if (!v) return std::optional<std::string>();
    if (!v->is_string()) return std::unexpected(type_error(key, json::invalid_type(*v, "a string")));
    // The value lies in the arguments this reader was given, so it is theirs to give up.
    if (owned_) return std::optional<std::string>(std::move(const_cast<json::Json*>(v)->get_ref<std::string&>()));
    return std::optional<std::string>(v->get_ref<const std::string&>());
}

Result<const json::Json*> Args::optional(std::string_view key) const {
    // TRY passes lookup's errors on, so a repeated key or a raw-byte call fails even for an
    // optional argument.
    const json::Json* v = TRY(lookup(key));
    if (!v || v->is_null()) return static_cast<const json::Json*>(nullptr);
    return v;
}

// Defines the required and the optional reader of one type together, so both convert by the same
// rules and differ only in how they treat a missing key or null.
#define TARVIK_ARG_PAIR(T, name, opt_name)                                              \
    Result<T> Args::name(std::string_view key) const {                                  \
        const json::Json* v = TRY(required(key));                                       \
        return convert<T>(*this, key, *v);                                              \
    }                                                                                   \
    Result<std::optional<T>> Args::opt_name(std::string_view key) const {               \
        const json::Json* v = TRY(optional(key));                                       \
        if (!v) return std::optional<T>{};                                              \
        return std::optional<T>{TRY(convert<T>(*this, key, *v))};                       \
    }

TARVIK_ARG_PAIR(std::int64_t, integer, opt_integer)
TARVIK_ARG_PAIR(std::string, text, opt_text)
TARVIK_ARG_PAIR(bool, flag, opt_flag)
#undef TARVIK_ARG_PAIR

namespace {
std::optional<json::ReadError> read_count(const json::Json& v, std::uint64_t& out) {
    // The unsigned test must come first, because is_number_integer is true for unsigned values
    // too. 18446744073709551615 is kept whole here, whereas reading it as int64 would give -1 and
    // refuse it.
    if (v.is_number_unsigned()) {
        out = v.get<std::uint64_t>();
        return std::nullopt;
    }
    // Reached by integers stored as signed: -1 is refused and 5 is accepted. A fraction such as
    // 1.5 matches neither branch and gets the type error.
    if (v.is_number_integer()) {
        if (v.get<std::int64_t>() < 0) return fmt::format("invalid value: {}, expected u64", json::describe(v));
        out = static_cast<std::uint64_t>(v.get<std::int64_t>());
        return std::nullopt;
    }
    return json::invalid_type(v, "u64");
}
}  // namespace

Result<std::uint64_t> Args::count(std::string_view key) const {
    const json::Json* v = TRY(required(key));
    std::uint64_t out = 0;
    if (auto e = read_count(*v, out)) return std::unexpected(type_error(key, *e));
    return out;
}

Result<std::optional<std::uint64_t>> Args::opt_count(std::string_view key) const {
    const json::Json* v = TRY(optional(key));
    if (!v) return std::optional<std::uint64_t>{};
    std::uint64_t out = 0;
    if (auto e = read_count(*v, out)) return std::unexpected(type_error(key, *e));
    return std::optional<std::uint64_t>{out};
}

Result<std::vector<std::int64_t>> Args::integers(std::string_view key) const {
    const json::Json* v = TRY(required(key));
    return convert<std::vector<std::int64_t>>(*this, key, *v);
}

Result<std::vector<std::uint8_t>> Args::bytes(std::string_view key) const {
    const json::Json* v = TRY(required(key));
    if (!v->is_array()) return std::unexpected(type_error(key, json::invalid_type(*v, "a sequence of bytes")));
    std::vector<std::uint8_t> out;
    out.reserve(v->size());
    for (const auto& e : *v) {
        // The range is tested before the cast, which would otherwise turn 256 into 0. An unsigned
        // value too large for int64 wraps to a negative one and is refused as well.
        if (!e.is_number_integer() || e.get<std::int64_t>() < 0 || e.get<std::int64_t>() > 255)
            return std::unexpected(type_error(key, fmt::format("invalid value: {}, expected u8", json::describe(e))));
        out.push_back(static_cast<std::uint8_t>(e.get<std::int64_t>()));
    }
    return out;
}

Result<std::map<std::string, std::string>> Args::text_map(std::string_view key) const {
    const json::Json* v = TRY(required(key));
    if (!v->is_object()) return std::unexpected(type_error(key, json::invalid_type(*v, "a map")));
    std::map<std::string, std::string> out;
    for (const auto& [k, e] : v->items()) {
        // Stricter than `lookup`: one repeated name refuses the whole map, as all of its entries
        // are read. It also keeps the reserved key from appearing as an entry.
        if (k == json::kDuplicateKeys) return std::unexpected(type_error(key, "duplicate key in map"));
        if (!e.is_string()) return std::unexpected(type_error(key, json::invalid_type(e, "a string")));
        out.emplace(k, e.get<std::string>());
    }
    return out;
}

std::string Args::camel_case(std::string_view snake) {
    std::string out;
    out.reserve(snake.size());
    bool upper = false;
    for (char c : snake) {
        if (c == '_') {
            upper = true;
            continue;
        }
        // Only a lower-case ASCII letter is raised, and any other character uses up the underscore
        // unchanged: "line_2_total" becomes "line2Total". A leading underscore raises the first
        // letter, and a trailing one just disappears.
        out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        upper = false;
    }
    return out;
}

Result<json::Json> Args::value(std::string_view key) const {
    const json::Json* v = TRY(required(key));
    // Returns a copy, so the result no longer depends on the caller's arguments.
    return *v;
}

}  // namespace tarvik::ops
