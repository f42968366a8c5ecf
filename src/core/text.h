#pragma once
// Text helpers every part shares: UTF-8 checks and repair, Unicode white space, ASCII case.
#include <cstddef>
#include <string>
#include <string_view>

namespace tarvik {

// Well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view s);
// Each maximal ill-formed part becomes one U+FFFD, so any bytes make a text; valid text is
// returned as it is.
std::string repair_utf8(std::string_view s);
// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t c);

// Removes Unicode White_Space (tabs, line breaks, no-break and ideographic spaces ...) at both ends.
std::string trim_white(std::string_view text);
// The same part of `text`, without a copy.
std::string_view trimmed_white(std::string_view text);
// Nothing but Unicode white space.
bool is_blank(std::string_view text);
// The number of Unicode scalar values of UTF-8 text.
std::size_t char_count(std::string_view text);

// A carriage return or a line feed anywhere.
bool has_line_break(std::string_view text);

// A-Z to a-z, every other byte as it is.
char ascii_lower(char c);
std::string ascii_lower(std::string_view s);

// Unicode default case mapping of UTF-8 text (ICU's root rules: full mappings, Final_Sigma, no
// language's own rules), the one used for search, CSV headers, the SQL function fold_lower and
// documents. Ill-formed text changes only its ASCII letters.
std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);

}  // namespace tarvik
