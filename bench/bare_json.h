#pragma once
// The bare baselines: columns read by hand into values and written with a plain string writer,
// what a list would cost without the program's declarations.
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace tarvik::bench {

inline void put_json_string(std::string& out, std::string_view s) {
    out += '"';
    std::size_t from = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + from, i - from);
        from = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                char u[8];
                std::snprintf(u, sizeof u, "\\u%04x", c);
                out += u;
            }
        }
    }
    out.append(s.data() + from, s.size() - from);
    out += '"';
}

inline void put_int(std::string& out, std::int64_t v) {
    char b[24];
    auto [end, ec] = std::to_chars(b, b + sizeof b, v);
    out.append(b, end);
}

// Opens a replicated record's object with its id and replication members, as every stored
// record's JSON begins.
template <class Row>
void put_replication_head(std::string& out, const Row& r) {
    out += "{\"id\":";
    if constexpr (std::is_same_v<decltype(r.id), std::string>)
        put_json_string(out, r.id);
    else
        put_int(out, r.id);
    out += ",\"record_uid\":";
    put_json_string(out, r.record_uid);
    out += ",\"updated_utc\":";
    put_json_string(out, r.updated_utc);
    out += ",\"revision\":";
    put_int(out, r.revision);
    out += ",\"device_id\":";
    put_json_string(out, r.device_id);
    out += r.deleted ? ",\"deleted\":true" : ",\"deleted\":false";
}

// Shortest form, a whole number still written as a floating-point one.
inline void put_double(std::string& out, double v) {
    char b[32];
    auto [end, ec] = std::to_chars(b, b + sizeof b, v);
    std::string_view text(b, static_cast<std::size_t>(end - b));
    out += text;
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

template <class T>
void put_opt(std::string& out, const std::optional<T>& v) {
    if (!v)
        out += "null";
    else if constexpr (std::is_same_v<T, std::string>)
        put_json_string(out, *v);
    else
        put_int(out, *v);
}

inline void read_text(sqlite3_stmt* st, int c, std::string& out) {
    out.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, c)), sqlite3_column_bytes(st, c));
}
inline void read_opt_text(sqlite3_stmt* st, int c, std::optional<std::string>& out) {
    if (sqlite3_column_type(st, c) == SQLITE_NULL)
        out.reset();
    else
        read_text(st, c, out.emplace());
}
inline void read_opt_int(sqlite3_stmt* st, int c, std::optional<std::int64_t>& out) {
    if (sqlite3_column_type(st, c) == SQLITE_NULL)
        out.reset();
    else
        out = sqlite3_column_int64(st, c);
}

// A stored client row as the bare baselines read it: these columns, by position, into a row
// that is reused from one step to the next.
inline constexpr std::string_view kClientColumns =
    "id, record_uid, updated_utc, revision, device_id, deleted, full_name, phone, email, delivery_address, "
    "source, note, company_id, shop_id, created_at, updated_at, created_by_id";

struct BareClientRow {
    std::int64_t id = 0, revision = 0, shop_id = 0;
    std::string record_uid, updated_utc, device_id, full_name, phone, delivery_address, source, note, created_at,
        updated_at;
    bool deleted = false;
    std::optional<std::string> email;
    std::optional<std::int64_t> company_id, created_by_id;
};

inline void read_client_row(sqlite3_stmt* st, BareClientRow& r) {
    r.id = sqlite3_column_int64(st, 0);
    read_text(st, 1, r.record_uid);
    read_text(st, 2, r.updated_utc);
    r.revision = sqlite3_column_int64(st, 3);
    read_text(st, 4, r.device_id);
    r.deleted = sqlite3_column_int64(st, 5) != 0;
    read_text(st, 6, r.full_name);
    read_text(st, 7, r.phone);
    read_opt_text(st, 8, r.email);
    read_text(st, 9, r.delivery_address);
    read_text(st, 10, r.source);
    read_text(st, 11, r.note);
    read_opt_int(st, 12, r.company_id);
    r.shop_id = sqlite3_column_int64(st, 13);
    read_text(st, 14, r.created_at);
    read_text(st, 15, r.updated_at);
    read_opt_int(st, 16, r.created_by_id);
}

// Says where the program's reply parts from the bare text: the bare baseline is fair only
// while both write the same bytes.
inline void compare_with_bare(std::string_view what, std::string_view reply, std::string_view bare) {
    if (reply == bare) return;
    std::size_t i = 0;
    while (i < reply.size() && i < bare.size() && reply[i] == bare[i]) ++i;
    std::size_t from = i > 80 ? i - 80 : 0;
    while (from > 0 && (static_cast<unsigned char>(reply[from]) & 0xC0) == 0x80) --from;  // a whole letter
    auto excerpt = [&](std::string_view t) { return t.substr(std::min(from, t.size()), 160); };
    std::string note = fmt::format("note: {} differs from the bare JSON ({} vs {} bytes) at byte {}:\n", what,
                                   reply.size(), bare.size(), i);
    note += fmt::format("  reply: {}\n  bare:  {}\n", excerpt(reply), excerpt(bare));
    std::fputs(note.c_str(), stderr);
}

}  // namespace tarvik::bench
