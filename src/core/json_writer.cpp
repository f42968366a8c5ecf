#include "core/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace tarvik::json {

namespace {

// Bytes that need no look at all: printable ASCII other than the quote and the backslash.
constexpr bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Length of the well-formed multi-byte UTF-8 sequence starting at s[i], or 0.
std::size_t multibyte_length(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t n = s.size() - i;
    auto cont = [&](std::size_t k) { return (b(i + k) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (n < 3 || !cont(1) || !cont(2)) return 0;
        unsigned char c1 = b(i + 1);
        if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
        if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
        unsigned char c1 = b(i + 1);
        if (c == 0xF0 && c1 < 0x90) return 0;
        if (c == 0xF4 && c1 > 0x8F) return 0;
        return 4;
    }
    return 0;
}

// How many bytes at s[i], where no well-formed sequence starts, one replacement character
// stands for: the lead byte and the continuation bytes that still fitted it.
std::size_t broken_length(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    auto in = [&](std::size_t k, unsigned lo, unsigned hi) { return i + k < s.size() && b(k) >= lo && b(k) <= hi; };
    unsigned char c = b(0);
    std::size_t need = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    if (!in(1, lo, hi)) return 1;
    std::size_t k = 2;
    while (k < need && in(k, 0x80, 0xBF)) ++k;
    return k;
}

// Whether any of the eight bytes in v needs a closer look: a byte of 0x80 or more, a control
// character, the quote or the backslash. Exact in what it reports as clean.
constexpr bool needs_look(std::uint64_t v) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    auto zero_byte = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
    const std::uint64_t below_space = (v - ones * 0x20) & ~v & highs;
    return ((v & highs) | below_space | zero_byte(v ^ (ones * '"')) | zero_byte(v ^ (ones * '\\'))) != 0;
}

// Writes the escaped body of s at `to`, at most kEscapedMost bytes for each byte of s, and
// returns its end; `bad` gets the index of the first bad byte when it is not UTF-8 (with
// `replace`, each broken sequence is written as U+FFFD instead and nothing is bad).
char* escape_into(char* to, std::string_view s, bool replace, std::optional<std::size_t>& bad) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t i = 0;
    const std::size_t n = s.size();
    const char* d = s.data();
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(d[k]); };
    auto put = [&](std::string_view t) {
        std::memcpy(to, t.data(), t.size());
        to += t.size();
    };
    while (i < n) {
        // One copy for a whole run of bytes that go out as they are, well-formed multi-byte
        // letters included. Plain ASCII is passed over eight bytes at a time, two-byte letters
        // without a call.
        std::size_t start = i;
        for (;;) {
            for (std::uint64_t v; i + 8 <= n; i += 8) {
                std::memcpy(&v, d + i, 8);
                if (needs_look(v)) break;
            }
            while (i < n) {
                const unsigned char c = byte(i);
                if (plain(c)) {
                    ++i;
                } else if (c >= 0xC2 && c <= 0xDF && i + 1 < n && (byte(i + 1) & 0xC0) == 0x80) {
                    i += 2;
                } else {
                    break;
                }
            }
            if (i == n || byte(i) < 0x80) break;
            std::size_t len = multibyte_length(s, i);
            if (len == 0) break;
            i += len;
        }
        if (i > start) put(s.substr(start, i - start));
        if (i >= n) break;
        unsigned char c = byte(i);
        if (c >= 0x80) {
            if (!replace) {
                bad = i;
                return to;
            }
            put("\xEF\xBF\xBD");
            i += broken_length(s, i);
            continue;
        }
        switch (c) {
            case '"': put("\\\""); break;
            case '\\': put("\\\\"); break;
            case '\b': put("\\b"); break;
            case '\f': put("\\f"); break;
            case '\n': put("\\n"); break;
            case '\r': put("\\r"); break;
            case '\t': put("\\t"); break;
            default: {
                const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                put(std::string_view(esc, 6));
            }
        }
        ++i;
    }
    return to;
}

// "\u00xx" is the longest a byte becomes.
constexpr std::size_t kEscapedMost = 6;

std::optional<std::size_t> append_escaped(std::string& out, std::string_view s, bool replace = false) {
    std::optional<std::size_t> bad;
    const std::size_t at = out.size();
    out.resize_and_overwrite(at + s.size() * kEscapedMost, [&](char* p, std::size_t) {
        return static_cast<std::size_t>(escape_into(p + at, s, replace, bad) - p);
    });
    return bad;
}

}  // namespace

void Writer::key(std::string_view name) {
    separate();
    out_ += '"';
    string_body(name);
    out_ += "\":";
    need_comma_ = false;
}

void Writer::note_bad(std::string_view s, std::size_t bad) {
    if (!error_.empty()) return;
    static constexpr char kHex[] = "0123456789ABCDEF";
    unsigned char c = static_cast<unsigned char>(s[bad]);
    error_ = "invalid UTF-8 byte at index " + std::to_string(bad) + ": 0x" + kHex[c >> 4] + kHex[c & 0xF];
}

void Writer::string_body(std::string_view s) {
    if (auto bad = append_escaped(out_, s, bad_ == BadText::Replace)) note_bad(s, *bad);
}

void Writer::value(std::string_view s) {
    // The separator, both quotes and the body in one step: the writer's commonest call.
    std::optional<std::size_t> bad;
    const bool comma = need_comma_;
    need_comma_ = true;
    put(s.size() * kEscapedMost + 3, [&](char* p) {
        if (comma) *p++ = ',';
        *p++ = '"';
        p = escape_into(p, s, bad_ == BadText::Replace, bad);
        *p++ = '"';
        return p;
    });
    if (bad) note_bad(s, *bad);
}

void Writer::value(std::int64_t v) {
    const bool comma = need_comma_;
    need_comma_ = true;
    put(21, [&](char* p) {
        if (comma) *p++ = ',';
        return std::to_chars(p, p + 20, v).ptr;
    });
}

void Writer::value(bool v) {
    separate();
    out_ += v ? "true" : "false";
}

void Writer::value(double v) {
    separate();
    if (!std::isfinite(v)) {
        out_ += "null";
        return;
    }
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    std::string_view text(buf, static_cast<std::size_t>(end - buf));
    out_ += text;
    // A whole number still reads back as a floating-point one.
    if (text.find_first_of(".e") == std::string_view::npos) out_ += ".0";
}

void Writer::null() {
    separate();
    out_ += "null";
}

void Writer::raw(std::string_view json_text) {
    separate();
    out_ += json_text;
}

std::optional<std::string> quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    if (append_escaped(out, s)) return std::nullopt;
    out += '"';
    return out;
}

}  // namespace tarvik::json
