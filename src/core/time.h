#pragma once
#include <chrono>
#include <string>
#include <string_view>

namespace tarvik {

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// UTC in RFC 3339 with "+00:00"; the fraction has 0, 3, 6 or 9 digits, the fewest that show
// every non-zero digit. Stored stamps compare as text because every field before the fraction
// has a fixed width.
std::string format_rfc3339(SysTime t);
std::string now_rfc3339();

}  // namespace tarvik
