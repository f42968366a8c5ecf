#pragma once
// Text rules of account input: names are compared after white space is removed at both ends,
// and password lengths count characters, not bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace tarvik::users {

// Removes Unicode White_Space (tabs, line breaks, no-break and ideographic spaces ...) at both ends.
std::string trim_white(std::string_view text);
// The number of Unicode scalar values of UTF-8 text.
std::size_t char_count(std::string_view text);

}  // namespace tarvik::users
