#pragma once
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik {

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// UTC in RFC 3339 with "+00:00"; the fraction has 0, 3, 6 or 9 digits, the fewest that show
// every non-zero digit. Stored stamps compare as text because every field before the fraction
// has a fixed width.
std::string format_rfc3339(SysTime t);
std::string now_rfc3339();

// The installation's local date and time of a stored stamp
// A stored stamp "YYYY-MM-DD[( |T)HH:MM[:SS[.fraction]]][Z|(+|-)HH:MM]" (no offset: UTC) as the
// second it names, the fraction cut rather than rounded (so 23:59:59.9999 stays on its day), and
// whether it has a time; none for any other text. A day past the month's end runs into the
// next, as SQLite's date() does. The one reader of stamps for local days and local times.
struct StampSecond {
    std::time_t utc = 0;
    bool has_time = false;
};
std::optional<StampSecond> read_stamp(std::string_view stamp);
// The same stamp
// "YYYY-MM-DD HH:MM:SS", the fraction cut; a bare date stays as it is, a calendar day with no
// time; none for any other text. What documents print, as the reports count local days.
std::optional<std::string> local_time_text(std::string_view stamp);
// Now in the installation's local time: "YYYY-MM-DD HH:MM:SS".
std::string local_now_text();
// The local time as documents print it: "17.12.2026 14:35".
std::string local_document_time(std::time_t t);

}  // namespace tarvik
