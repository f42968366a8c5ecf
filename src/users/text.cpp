/*
 * Trims white space from both ends of UTF-8 text and counts its characters, working directly on
 * the bytes. Trimming steps forward by the length each lead byte announces, then backward across
 * continuation bytes to the lead byte, decoding each candidate to test it.
 */
#include "users/text.h"

namespace tarvik::users {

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
    // The mask drops the length marker of the lead byte: for E3 80 80 it keeps 3, and the loop
    // builds 0xC0, then 0x3000.
    char32_t c = b & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return c;
}

std::size_t sequence_length(unsigned char b) {
    if (b < 0x80) return 1;
    if ((b & 0xE0) == 0xC0) return 2;
    if ((b & 0xF0) == 0xE0) return 3;
    if ((b & 0xF8) == 0xF0) return 4;
    return 1;
}

}  // namespace

std::string trim_white(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t len = sequence_length(static_cast<unsigned char>(s[begin]));
        // The length test comes first, so decode cannot read past the end.
        if (begin + len > s.size() || !is_white(decode(s, begin, len))) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && is_continuation(static_cast<unsigned char>(s[start]))) --start;
        std::size_t len = end - start;
        // The lead byte must announce exactly the bytes found, or trimming stops there.
        if (sequence_length(static_cast<unsigned char>(s[start])) != len || !is_white(decode(s, start, len))) break;
        end = start;
    }
    return std::string(s.substr(begin, end - begin));
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (char c : s)
        if (!is_continuation(static_cast<unsigned char>(c))) ++n;
    return n;
}

}  // namespace tarvik::users
