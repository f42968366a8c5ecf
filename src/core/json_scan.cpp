/*
 * Reads JSON text by recursive descent, one character of lookahead at a time, and builds a tree of
 * values. The first character of a value picks the routine for it; objects and arrays hand each
 * child back to the value reader through a callback, one level deeper. The routines share one
 * cursor, the byte offset with its line and column, so whatever moves the offset must keep the
 * other two in step. A fault carries the cursor's position in its text and is passed up at once,
 * leaving the output unfinished. Text after the value is left to the caller.
 */
#include "core/json_scan.h"

#include "core/text.h"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tarvik::json {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Takes only characters that is_hex accepts. The tests lean on ASCII order, digits before capitals
// before small letters: 'c' fails the first, passes the second and gives 2 + 10 = 12.
unsigned hex_value(char c) {
    if (c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a') return static_cast<unsigned>(c - 'a' + 10);
    return static_cast<unsigned>(c - 'A' + 10);
}

// The length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    // Reads without a bounds check, so i must lie within s, and later bytes are looked at only
    // once cont has found them there.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
    unsigned char b0 = b(0);
    if (b0 < 0x80) return 1;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they fall through to 0, as does a
    // continuation byte with no lead.
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (b0 == 0xE0 && b(1) < 0xA0) return 0;   // overlong
        if (b0 == 0xED && b(1) >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        // Below 0x90 the sequence is an overlong form of a shorter one; after 0xF4, from 0x90 on,
        // it lies past U+10FFFF.
        if (b0 == 0xF0 && b(1) < 0x90) return 0;
        if (b0 == 0xF4 && b(1) >= 0x90) return 0;
        return 4;
    }
    return 0;
}

}  // namespace

std::unexpected<ScanFault> Scanner::fault(std::string_view what) const {
    return std::unexpected(ScanFault{fmt::format("{} at line {} column {}", what, line_, col_)});
}

// Taking the character first makes the column name the offender itself: in `{"a" 1}` the missing
// colon is reported at column 6, where the 1 stands. At the end of the text the position stays
// put.
std::unexpected<ScanFault> Scanner::fault_here(std::string_view what) {
    if (!eof()) bump();
    return fault(what);
}

void Scanner::bump() {
    auto b = static_cast<unsigned char>(t_[i_++]);
    if (b == '\n') {
        ++line_;
        // The column is the number of characters already taken on this line, so it starts from 0
        // and the first character makes it 1.
        col_ = 0;
    } else if ((b & 0xC0) != 0x80) {
        ++col_;  // columns count characters, not the bytes of one
    }
}

Scanned Scanner::value(Json& out, int depth) {
    skip_ws();
    if (eof()) return fault("EOF while parsing a value");
    switch (peek()) {
        case '{': {
            // The container would sit at level depth + 1, so with a bound of 128 the 127th level
            // is still read and the 128th refused. This also bounds the recursion of this
            // function.
            if (depth + 1 >= kMaxDepth) return fault_here(depth_fault_text());
            out = Json::object();
            return object([&](std::string key) -> Scanned {
                Json child;
                if (auto r = value(child, depth + 1); !r) return r;
                // Of a repeated key inside a row the last value stands.
                out[std::move(key)] = std::move(child);
                return {};
            });
        }
        case '[': {
            if (depth + 1 >= kMaxDepth) return fault_here(depth_fault_text());
            out = Json::array();
            return array([&]() -> Scanned {
                Json child;
                if (auto r = value(child, depth + 1); !r) return r;
                out.push_back(std::move(child));
                return {};
            });
        }
        case '"': {
            std::string s;
            if (auto r = string(s); !r) return r;
            out = std::move(s);
            return {};
        }
        // The value is set before the word is checked, so after a fault `out` must not be used.
        case 't': out = true; return literal("true");
        case 'f': out = false; return literal("false");
        case 'n': out = nullptr; return literal("null");
        default:
            if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(out);
            return fault_here("expected value");
    }
}

// Appends to `out` without clearing it, and a fault leaves the part decoded so far in place.
Scanned Scanner::string(std::string& out) {
    bump();  // "
    for (;;) {
        if (eof()) return fault("EOF while parsing a string");
        auto c = static_cast<unsigned char>(peek());
        if (c == '"') {
            bump();
            return {};
        }
        // A raw line break counts here too; being taken first, it puts the fault at column 0 of
        // the next line.
        if (c < 0x20) return fault_here("control character (\\u0000-\\u001F) found while parsing a string");
        if (c < 0x80 && c != '\\') {
            // A run of plain ASCII goes at once: one column each, no line ends within.
            std::size_t end = i_ + 1;
            while (end < t_.size()) {
                const auto d = static_cast<unsigned char>(t_[end]);
                if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
                ++end;
            }
            out.append(t_.data() + i_, end - i_);
            // Stands in for one bump() per byte, which holds only because the loop above stops at
            // line breaks and non-ASCII bytes.
            col_ += end - i_;
            i_ = end;
            continue;
        }
        if (c == '\\') {
            bump();
            if (eof()) return fault("EOF while parsing a string");
            char e = peek();
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    bump();
                    auto unit = hex4();
                    if (!unit) return std::unexpected(unit.error());
                    char32_t cp = *unit;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return fault("lone trailing surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        // At the end of the text substr gives an empty view, so a cut-off pair is
                        // reported as a lone surrogate, not as an end of input.
                        if (t_.substr(i_, 2) != "\\u") return fault("lone leading surrogate in hex escape");
                        bump();
                        bump();
                        auto low = hex4();
                        if (!low) return std::unexpected(low.error());
                        if (*low < 0xDC00 || *low > 0xDFFF) return fault("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                    }
                    append_utf8(out, cp);
                    continue;  // hex4 has taken the digits
                }
                default: return fault_here("invalid escape");
            }
            bump();
            continue;
        }
        std::size_t len = utf8_length(t_, i_);
        if (len == 0) return fault_here("invalid UTF-8 in string");
        out.append(t_.substr(i_, len));
        for (std::size_t k = 0; k < len; ++k) bump();
    }
}

std::expected<char32_t, ScanFault> Scanner::hex4() {
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
        if (eof()) return fault("EOF while parsing a string");
        if (!is_hex(peek())) return fault_here("invalid escape");
        v = (v << 4) | hex_value(peek());
        bump();
    }
    return v;
}

Scanned Scanner::literal(std::string_view word) {
    for (char c : word) {
        if (eof()) return fault("EOF while parsing a value");
        if (peek() != c) return fault_here("expected ident");
        bump();
    }
    return {};
}

Scanned Scanner::number(Json& out) {
    std::size_t start = i_;
    bool integral = true;
    // At least one digit is required, which refuses "-", "1." and "1e".
    auto digits = [&]() -> Scanned {
        if (eof()) return fault("EOF while parsing a value");
        if (peek() < '0' || peek() > '9') return fault_here("invalid number");
        while (!eof() && peek() >= '0' && peek() <= '9') bump();
        return {};
    };
    if (peek() == '-') bump();
    // A leading zero stands alone: of "01" only the 0 is taken, and the 1 is left for the caller
    // to meet as an unexpected character.
    if (!eof() && peek() == '0') {
        bump();
    } else if (auto r = digits(); !r) {
        return r;
    }
    if (!eof() && peek() == '.') {
        integral = false;
        bump();
        if (auto r = digits(); !r) return r;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
        integral = false;
        bump();
        if (!eof() && (peek() == '+' || peek() == '-')) bump();
        if (auto r = digits(); !r) return r;
    }
    std::string_view text = t_.substr(start, i_ - start);
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (integral) {
        // Negative integers are stored signed and the others unsigned, so values up to
        // 18446744073709551615 stay exact; one more overflows from_chars and falls through to the
        // floating-point reading below.
        if (text.front() == '-') {
            std::int64_t v = 0;
            if (auto [p, ec] = std::from_chars(first, last, v); ec == std::errc() && p == last) {
                out = v;
                return {};
            }
        } else {
            std::uint64_t v = 0;
            if (auto [p, ec] = std::from_chars(first, last, v); ec == std::errc() && p == last) {
                out = v;
                return {};
            }
        }
    }
    // Integers beyond 64 bits are kept as floating point, as other JSON readers do.
    double d = 0;
    // An exponent too large for a double, as in 1e999, ends here, with the position after the
    // number's last character.
    if (auto [p, ec] = std::from_chars(first, last, d); ec != std::errc() || p != last)
        return fault("number out of range");
    out = d;
    return {};
}

}  // namespace tarvik::json
