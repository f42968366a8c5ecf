#pragma once
// The plain string writer of the bare baselines: what a list would cost written by hand.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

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

}  // namespace tarvik::bench
