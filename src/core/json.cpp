/*
 * Parses JSON text into a tree under stricter rules than the library's own, turns tree values into
 * typed ones, and writes trees back as text. parse_strict feeds the library's SAX events to
 * StrictBuilder, which records repeated keys and refuses deep nesting. The read_value overloads
 * return nullopt on success; on a mismatch they return a message built with describe and leave the
 * output as it was.
 */
#include "core/json.h"

#include <cmath>
#include <limits>
#include <list>

#include <fmt/format.h>

namespace tarvik::json {

namespace {

// Builds the tree from parser events; a handler that returns false stops the parse. stack_ holds
// the containers still open, innermost last, and key picks the slot the next value goes to. The
// raw pointers stay good because a container gains no new element while one of its children is
// open.
class StrictBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    Json root;
    std::string error;

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(number_integer_t v) { return put(v); }
    bool number_unsigned(number_unsigned_t v) { return put(v); }
    bool number_float(number_float_t v, const string_t&) { return put(v); }
    bool string(string_t& v) { return put(std::move(v)); }
    bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& k) {
        Json& obj = *stack_.back();
        if (k == kDuplicateKeys) {
            slot_ = &discarded_.emplace_back();  // the reserved key cannot be set from outside
        } else if (obj.contains(k)) {
            // For {"a":1,"a":2} the object keeps a as 1 and gets a list under kDuplicateKeys that
            // holds "a". A third "a" would add the name again.
            Json& dups = obj[kDuplicateKeys];
            if (!dups.is_array()) dups = Json::array();
            dups.push_back(k);
            slot_ = &discarded_.emplace_back();  // the first value stays; the repeat is only recorded
        } else {
            // This creates a null entry, which the next value event fills through slot_.
            slot_ = &obj[k];
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string what = ex.what();
        // Drops the library's bracketed prefix with the exception's name and number and keeps the
        // readable part.
        if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos)
            what = what.substr(pos + 2);
        error = what;
        return false;
    }

private:
    // Puts a value where the current position calls for it and returns its address in the tree,
    // which open needs for the stack.
    Json* place(Json v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Json& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }
    bool put(Json v) {
        place(std::move(v));
        return true;
    }
    bool open(Json v) {
        // Only containers count. If kMaxDepth were 4, three nested ones would pass and the fourth
        // would be refused.
        if (stack_.size() + 1 >= static_cast<std::size_t>(kMaxDepth)) {
            error = depth_fault_text();
            return false;
        }
        stack_.push_back(place(std::move(v)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    std::vector<Json*> stack_;
    Json* slot_ = nullptr;
    // Repeated values are built here and dropped; a list keeps each one's address while it is open.
    std::list<Json> discarded_;
};

}  // namespace

std::string depth_fault_text() {
    return fmt::format("вложенность JSON в {} уровней и глубже не принимается", kMaxDepth);
}

// Compares the start of the text, so a fault is still recognised after something is appended to
// it, but not after something is put in front.
bool is_depth_fault(std::string_view error) { return error.starts_with(depth_fault_text()); }

std::expected<Json, ReadError> parse_strict(std::string_view text) {
    StrictBuilder b;
    bool ok = false;
    try {
        // The final true makes anything but whitespace after the first value an error.
        ok = Json::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (!ok) return std::unexpected(b.error.empty() ? std::string("invalid JSON") : b.error);
    return std::move(b.root);
}

std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        // dump keeps a whole float recognisable as one, writing 1.0 and not 1.
        case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case Json::value_t::string: return fmt::format("string {}", v.dump());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

ReadError invalid_type(const Json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

std::optional<ReadError> read_value(const Json& v, std::string& out) {
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.get<std::string>();
    return std::nullopt;
}

std::optional<ReadError> read_value(const Json& v, bool& out) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    out = v.get<bool>();
    return std::nullopt;
}

std::optional<ReadError> read_value(const Json& v, std::int64_t& out) {
    // The unsigned case comes first because is_number_integer is true for it as well.
    // 9223372036854775807 passes, and one more is an invalid value.
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fmt::format("invalid value: {}, expected i64", describe(v));
        out = static_cast<std::int64_t>(v.get<std::uint64_t>());
        return std::nullopt;
    }
    if (!v.is_number_integer()) return invalid_type(v, "i64");
    out = v.get<std::int64_t>();
    return std::nullopt;
}

std::optional<ReadError> read_value(const Json& v, std::uint16_t& out) {
    if (!v.is_number_integer()) return invalid_type(v, "u16");
    // Unsigned values are compared as unsigned, since a very large one could turn negative as
    // int64. Both -1 and 70000 are invalid values, while 1.0 is an invalid type.
    bool in_range = v.is_number_unsigned() ? v.get<std::uint64_t>() <= 65535
                                           : (v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 65535);
    if (!in_range) return fmt::format("invalid value: {}, expected u16", describe(v));
    out = static_cast<std::uint16_t>(v.get<std::int64_t>());
    return std::nullopt;
}

std::optional<ReadError> read_value(const Json& v, double& out) {
    // Integers are accepted too; beyond 2^53 they may be rounded.
    if (!v.is_number()) return invalid_type(v, "f64");
    out = v.get<double>();
    return std::nullopt;
}

std::optional<ReadError> read_value(const Json& v, Json& out) {
    out = v;
    return std::nullopt;
}

// The replace handler puts U+FFFD in place of invalid UTF-8, where the default would throw. Other
// non-ASCII text is written as it is.
std::string dump_pretty(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

// An indent of -1 puts everything on one line.
std::string dump_compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace tarvik::json
