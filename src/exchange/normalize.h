#pragma once
// Text and time-stamp normalisation shared by the imports (the sales journal, the legacy
// database): how names and totals words are compared, and how the many written forms of a
// sale's time become one UTC RFC 3339 stamp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/time.h"

namespace tarvik::exchange {

// Runs of Unicode white space become one space, both ends trimmed, then Unicode lower case.
std::string normalize_text(std::string_view text);

// At least 19 bytes once trimmed, an ASCII digit first, and a space or a "T" inside.
bool looks_like_timestamp(std::string_view text);

// How a stamp written without an offset is read: as UTC (stored stamps, such as the legacy
// database's) or as this machine's local time (what a person typed into a journal).
enum class NaiveZone { Utc, Local };

// A stamp with a space ("2024-03-05 10:30:00", a fraction allowed) or an RFC 3339 stamp with
// an offset becomes UTC RFC 3339 with "+00:00"; text that reads as neither, as a whole, comes
// back only trimmed.
std::string normalize_timestamp_text(std::string_view text, NaiveZone zone = NaiveZone::Utc);
// The same reading, but only a text that names a real instant gives a stamp.
std::optional<std::string> timestamp_to_utc(std::string_view text, NaiveZone zone = NaiveZone::Utc);

// The parts of a date and time read from text, before any zone is applied.
struct CivilTime {
    int year = 0;
    unsigned month = 1, day = 1;
    unsigned hour = 0, minute = 0, second = 0;
    std::int64_t nanos = 0;
};

// Reads the whole text by a strftime-style format: %Y (four digits), %y (two: 69-99 are the
// 1900s, the rest the 2000s), %m, %d, %H, %M, %S (one or two digits), %.f (an optional
// fraction of up to nine digits); any other character must stand as it is. The date must exist.
std::optional<CivilTime> parse_civil(std::string_view text, std::string_view format);

// The instant of a civil time read in the given zone; none when the local clock skips it.
std::optional<SysTime> civil_to_instant(const CivilTime& t, NaiveZone zone);

}  // namespace tarvik::exchange
