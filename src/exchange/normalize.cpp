/*
 * Brings imported text into a uniform form: free text in lower case with single spaces, and
 * written times as UTC RFC 3339. parse_civil reads a text against a strftime-like format into
 * calendar fields, civil_to_instant places those fields in UTC or the machine's own zone, and
 * parse_rfc3339 handles stamps that carry an offset. timestamp_to_utc tries these readings in turn
 * and gives nothing when none fits, where normalize_timestamp_text keeps the trimmed text.
 */
#include "exchange/normalize.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <chrono>
#include <ctime>

#include "clients/search.h"
#include "core/text.h"

namespace tarvik::exchange {

std::string normalize_text(std::string_view text) {
    std::string joined;
    joined.reserve(text.size());
    // A run of white space is only remembered here and written as one space before the next
    // character. Leading and trailing runs therefore vanish: "  Стол \t Дуб " becomes "стол дуб".
    bool gap = false;
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < n) {
        std::int32_t start = i;
        UChar32 c;
        U8_NEXT(p, i, n, c);
        // U8_NEXT gives a negative value for malformed bytes. They are not white space and are
        // copied through as they stand.
        if (c >= 0 && u_isUWhiteSpace(c)) {
            gap = true;
            continue;
        }
        if (gap && !joined.empty()) joined += ' ';
        gap = false;
        joined.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return unicode_lower(joined);
}

bool looks_like_timestamp(std::string_view text) {
    std::string t = trim_white(text);
    // A test of shape only: 19 bytes is the length of "2024-03-01 10:15:30", and neither the
    // separators nor the calendar are examined.
    return t.size() >= 19 && t[0] >= '0' && t[0] <= '9' && t.find_first_of(" T") != std::string::npos;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads between `min` and `max` digits at `pos`.
bool read_number(std::string_view s, std::size_t& pos, int min, int max, int& out) {
    int count = 0, value = 0;
    while (pos < s.size() && count < max && is_digit(s[pos])) {
        value = value * 10 + (s[pos] - '0');
        ++pos;
        ++count;
    }
    // On failure `out` keeps its value, but `pos` may already have moved, so the caller has to
    // give up on the text.
    if (count < min) return false;
    out = value;
    return true;
}

bool valid_civil(const CivilTime& t) {
    using namespace std::chrono;
    // ok() knows the length of each month, so 30 February is refused, as is a leap second written
    // as :60.
    year_month_day ymd{year{t.year}, month{t.month}, day{t.day}};
    return ymd.ok() && t.hour < 24 && t.minute < 60 && t.second < 60;
}

}  // namespace

// The format has to account for the whole text. Fields it does not mention keep the defaults of
// CivilTime, and a final lone "%" is matched literally.
std::optional<CivilTime> parse_civil(std::string_view text, std::string_view format) {
    CivilTime t;
    std::size_t pos = 0;
    for (std::size_t f = 0; f < format.size(); ++f) {
        if (format[f] != '%' || f + 1 >= format.size()) {
            if (pos >= text.size() || text[pos] != format[f]) return std::nullopt;
            ++pos;
            continue;
        }
        char spec = format[++f];
        int v = 0;
        switch (spec) {
            case 'Y':
                if (!read_number(text, pos, 4, 4, v)) return std::nullopt;
                t.year = v;
                break;
            case 'y':
                if (!read_number(text, pos, 2, 2, v)) return std::nullopt;
                // The pivot is 69: "69" to "99" become 1969 to 1999, and "00" to "68" become 2000
                // to 2068.
                t.year = v >= 69 ? 1900 + v : 2000 + v;
                break;
            case 'm':
                if (!read_number(text, pos, 1, 2, v)) return std::nullopt;
                t.month = static_cast<unsigned>(v);
                break;
            case 'd':
                if (!read_number(text, pos, 1, 2, v)) return std::nullopt;
                t.day = static_cast<unsigned>(v);
                break;
            case 'H':
                if (!read_number(text, pos, 1, 2, v)) return std::nullopt;
                t.hour = static_cast<unsigned>(v);
                break;
            case 'M':
                if (!read_number(text, pos, 1, 2, v)) return std::nullopt;
                t.minute = static_cast<unsigned>(v);
                break;
            case 'S':
                if (!read_number(text, pos, 1, 2, v)) return std::nullopt;
                t.second = static_cast<unsigned>(v);
                break;
            case '.':
                // "%.f": an optional "." with one to nine digits.
                if (f + 1 < format.size() && format[f + 1] == 'f') ++f;
                if (pos < text.size() && text[pos] == '.') {
                    std::size_t start = ++pos;
                    std::int64_t nanos = 0;
                    while (pos < text.size() && is_digit(text[pos]) && pos - start < 9)
                        nanos = nanos * 10 + (text[pos++] - '0');
                    if (pos == start) return std::nullopt;
                    // Pads the fraction to nanoseconds: ".25" is read as 25 with two digits, and
                    // seven more factors of ten make it 250000000. A tenth digit is not consumed
                    // and has to match the rest of the format.
                    for (std::size_t k = pos - start; k < 9; ++k) nanos *= 10;
                    t.nanos = nanos;
                }
                break;
            case '%':
                if (pos >= text.size() || text[pos] != '%') return std::nullopt;
                ++pos;
                break;
            default:
                return std::nullopt;
        }
    }
    if (pos != text.size() || !valid_civil(t)) return std::nullopt;
    return t;
}

std::optional<SysTime> civil_to_instant(const CivilTime& t, NaiveZone zone) {
    using namespace std::chrono;
    if (zone == NaiveZone::Utc) {
        sys_days d{year{t.year} / month{t.month} / day{t.day}};
        return SysTime{d} + hours{t.hour} + minutes{t.minute} + seconds{t.second} + nanoseconds{t.nanos};
    }
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = static_cast<int>(t.month) - 1;
    tm.tm_mday = static_cast<int>(t.day);
    tm.tm_hour = static_cast<int>(t.hour);
    tm.tm_min = static_cast<int>(t.minute);
    tm.tm_sec = static_cast<int>(t.second);
    // Minus one lets the C library decide whether daylight saving applies on that date.
    tm.tm_isdst = -1;
    std::time_t secs = std::mktime(&tm);
    if (secs == static_cast<std::time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31)) return std::nullopt;
    // A time the clock jumped over is moved by mktime; such a text names no real instant.
    if (tm.tm_hour != static_cast<int>(t.hour) || tm.tm_mday != static_cast<int>(t.day)) return std::nullopt;
    return SysTime{seconds{secs}} + nanoseconds{t.nanos};
}

namespace {

// YYYY-MM-DD, "T", "t" or a space, HH:MM:SS, an optional fraction, then "Z" or ±HH:MM.
std::optional<SysTime> parse_rfc3339(std::string_view s) {
    if (s.size() < 20) return std::nullopt;
    char sep = s[10];
    if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
    // The search starts at 19, past the date and time, so the hyphens of the date are not taken
    // for an offset sign.
    std::size_t zpos = s.find_first_of("Zz+-", 19);
    if (zpos == std::string_view::npos) return std::nullopt;
    std::string head(s.substr(0, zpos));
    head[10] = 'T';
    // Two digits each, as RFC 3339 writes them.
    if (head.size() < 19 || head[4] != '-' || head[7] != '-' || head[13] != ':' || head[16] != ':') return std::nullopt;
    // parse_civil alone would also accept one-digit months or hours.
    for (std::size_t k : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
        if (!is_digit(head[k])) return std::nullopt;
    auto civil = parse_civil(head, "%Y-%m-%dT%H:%M:%S%.f");
    if (!civil) return std::nullopt;
    auto instant = civil_to_instant(*civil, NaiveZone::Utc);
    std::string_view zone = s.substr(zpos);
    if (zone == "Z" || zone == "z") return instant;
    if (zone.size() != 6 || zone[3] != ':' || !is_digit(zone[1]) || !is_digit(zone[2]) || !is_digit(zone[4]) ||
        !is_digit(zone[5]))
        return std::nullopt;
    int oh = (zone[1] - '0') * 10 + (zone[2] - '0');
    int om = (zone[4] - '0') * 10 + (zone[5] - '0');
    if (oh > 23 || om > 59) return std::nullopt;
    auto offset = std::chrono::minutes{oh * 60 + om};
    // The offset is how far local time is ahead of UTC, so it is taken away: 10:30:00+03:00 is
    // 07:30:00 UTC. The instant exists at this point, because the UTC branch of civil_to_instant
    // gives a value for any input.
    return zone[0] == '+' ? *instant - offset : *instant + offset;
}

}  // namespace

std::optional<std::string> timestamp_to_utc(std::string_view text, NaiveZone zone) {
    std::string t = trim_white(text);
    if (t.empty()) return std::nullopt;
    if (t.find(' ') != std::string::npos && is_digit(t[0])) {
        std::string replaced = t;
        for (char& c : replaced)
            if (c == ' ') c = 'T';
        // Once the text has this form the answer is final: a local time the clock jumped over
        // gives nothing, with no further reading tried. Seconds are required, so "2024-03-05
        // 10:30" does not match.
        if (auto civil = parse_civil(replaced, "%Y-%m-%dT%H:%M:%S%.f")) {
            if (auto instant = civil_to_instant(*civil, zone)) return format_rfc3339(*instant);
            return std::nullopt;
        }
    }
    // A stamp with a space and an offset is still one instant.
    if (auto instant = parse_rfc3339(t)) return format_rfc3339(*instant);
    // Without an offset ("2024-03-05T10:30:00", as OpenDocument writes dates) it is read in the zone.
    if (auto civil = parse_civil(t, "%Y-%m-%dT%H:%M:%S%.f"))
        if (auto instant = civil_to_instant(*civil, zone)) return format_rfc3339(*instant);
    return std::nullopt;
}

// Cannot fail: a text that names no instant, a date alone included, comes back trimmed, so callers
// must not take the result for a valid stamp.
std::string normalize_timestamp_text(std::string_view text, NaiveZone zone) {
    if (auto stamp = timestamp_to_utc(text, zone)) return *stamp;
    return trim_white(text);
}

}  // namespace tarvik::exchange
