/*
 * Checks, repairs, trims, counts and case-maps UTF-8 held in plain byte strings. Validation and
 * repair each walk the bytes once: the first decodes a sequence and tests its value, the second
 * tests byte ranges and so knows where a bad part ends. Trimming works on views, and the copying
 * and blank tests are built on it. Case mapping goes through one ICU routine, with an ASCII-only
 * mapping to fall back on. The case map is kept per thread, so callers need no lock.
 */
#include "core/text.h"

#include <unicode/ucasemap.h>

#include <cstdint>

namespace tarvik {

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    while (i < s.size()) {
        unsigned char c = p[i];
        // The lead byte's high bits give the length: C3 shifted right by 5 is 6, so two bytes. A
        // continuation byte or F8 and above gives 0 and is refused.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // Checked before the inner loop, which reads up to p[i + n - 1] without a bound of its
        // own.
        if (n == 0 || i + n > s.size()) return false;
        std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < n; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

// Picks the shortest form by range, then spreads the bits six at a time: U+20AC becomes E2 82 AC.
// The caller must pass a scalar value, since surrogates and values past U+10FFFF are not refused
// here.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string repair_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::string out;
    std::size_t i = 0, run = 0;  // bytes [run, i) are well-formed and not yet copied
    while (i < n) {
        unsigned c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        // C0, C1 and F5 to FF begin no well-formed sequence. They get length 0, k stays 1, and the
        // single byte is replaced.
        std::size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        std::size_t k = 1;
        if (len) {
            for (; k < len && i + k < n; ++k) {
                // Four lead bytes narrow the range of the second byte: E0 and F0 to exclude
                // overlong forms, ED surrogates, F4 values past U+10FFFF. Later bytes use the full
                // range.
                unsigned b = p[i + k], lo = 0x80, hi = 0xBF;
                if (k == 1) {
                    if (c == 0xE0) lo = 0xA0;
                    if (c == 0xED) hi = 0x9F;
                    if (c == 0xF0) lo = 0x90;
                    if (c == 0xF4) hi = 0x8F;
                }
                if (b < lo || b > hi) break;
            }
        }
        // k counts the bytes that fitted. In E2 82 41 the loop stops at k = 2, so E2 82 becomes
        // one U+FFFD and 41 is read next as a letter of its own.
        if (len && k == len) {
            i += len;
            continue;
        }
        out.append(s.substr(run, i - run));
        out += "\xEF\xBF\xBD";
        i += k;
        run = i;
    }
    // A replacement moves run to at least 1, so 0 means nothing was replaced and the input is
    // copied whole.
    if (run == 0) return std::string(s);
    out.append(s.substr(run));
    return out;
}

namespace {

bool is_white(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The code point of the sequence s[i, i + len); malformed sequences decode to a non-space value.
char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
    auto b = static_cast<unsigned char>(s[i]);
    if (len == 1) return b;
    // The mask drops the length bits of the lead byte: 1F for two bytes, 0F for three, 07 for
    // four. The caller must have checked that the sequence lies inside s.
    char32_t c = b & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return c;
}

// Never returns 0, so the forward scan in trimmed_white advances with each space it accepts.
std::size_t sequence_length(unsigned char b) {
    if (b < 0x80) return 1;
    if ((b & 0xE0) == 0xC0) return 2;
    if ((b & 0xF0) == 0xE0) return 3;
    if ((b & 0xF8) == 0xF0) return 4;
    return 1;
}

}  // namespace

// The result points into the caller's buffer and must not outlive it.
std::string_view trimmed_white(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t len = sequence_length(static_cast<unsigned char>(s[begin]));
        // The length test comes first because decode does not check bounds; a sequence cut off by
        // the end of the text stops the scan.
        if (begin + len > s.size() || !is_white(decode(s, begin, len))) break;
        begin += len;
    }
    std::size_t end = s.size();
    // Walks back over continuation bytes to a lead byte. For 61 C2 A0, start goes from 2 to 1, the
    // two bytes decode to U+00A0, and end becomes 1. Text that is all white space has begin at its
    // end already, so the loop does not run.
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && is_continuation(static_cast<unsigned char>(s[start]))) --start;
        std::size_t len = end - start;
        if (sequence_length(static_cast<unsigned char>(s[start])) != len || !is_white(decode(s, start, len))) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string trim_white(std::string_view s) { return std::string(trimmed_white(s)); }

// Counts the bytes that start a character: E2 82 AC 31 gives 2. The result is a count of scalar
// values only for well-formed text.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (char c : s)
        if (!is_continuation(static_cast<unsigned char>(c))) ++n;
    return n;
}


bool is_blank(std::string_view s) { return trimmed_white(s).empty(); }

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Plain range tests keep the process locale out of it and leave the bytes of multi-byte characters
// alone.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

namespace {

using CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string change_case(std::string_view text, CaseFn fn, char (*ascii)(char)) {
    // One per thread, closed when the thread ends (request and task threads come and go).
    thread_local icu::LocalUCaseMapPointer map([] {
        UErrorCode st = U_ZERO_ERROR;
        return ucasemap_open("root", 0, &st);
    }());
    const UCaseMap* csm = map.getAlias();
    // Mapping can lengthen text, and the 16 spare bytes spare most short texts a second call. Five
    // U+0390 take 10 bytes but 30 in upper case, more than the 26 provided, and go through the
    // overflow branch.
    std::string out(text.size() + 16, '\0');
    UErrorCode st = U_ZERO_ERROR;
    const auto len = static_cast<int32_t>(text.size());
    int32_t n = csm ? fn(csm, out.data(), static_cast<int32_t>(out.size()), text.data(), len, &st) : -1;
    // On overflow ICU returns the full length needed, so the second call fits exactly. The missing
    // room for a final NUL is only a warning, which U_FAILURE does not count.
    if (st == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(n), '\0');
        st = U_ZERO_ERROR;
        n = fn(csm, out.data(), n, text.data(), len, &st);
    }
    // Without a case map, or after an ICU error, the output is rebuilt from the input, since out
    // may hold a partial result and n is no usable length.
    if (!csm || U_FAILURE(st)) {
        out.assign(text);
        for (char& c : out) c = ascii(c);
        return out;
    }
    out.resize(static_cast<std::size_t>(n));
    return out;
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string unicode_lower(std::string_view text) {
    return change_case(text, ucasemap_utf8ToLower, [](char c) { return ascii_lower(c); });
}
std::string unicode_upper(std::string_view text) { return change_case(text, ucasemap_utf8ToUpper, ascii_upper); }

}  // namespace tarvik
