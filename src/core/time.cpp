/*
 * Writes instants as UTC stamps, reads stamps back to seconds since 1970, and shows seconds as
 * local time. Reading does its own calendar arithmetic, so the process time zone plays no part
 * until localtime_r is called. Local texts share one helper, which reports failure as an empty
 * string.
 */
#include "core/time.h"

#include <fmt/format.h>

#include <ctime>

namespace tarvik {

std::string format_rfc3339(SysTime t) {
    using namespace std::chrono;
    // floor, not truncation, keeps the time of day non-negative before 1970: one second before the
    // epoch is 23:59:59 on the previous day.
    auto day = floor<days>(t);
    year_month_day ymd{day};
    hh_mm_ss<nanoseconds> tod{t - day};
    auto ns = tod.subseconds().count();
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  tod.hours().count(), tod.minutes().count(), tod.seconds().count());
    // The fraction is cut to whole groups of three digits: 120,000,000 ns gives .120 and 250,000
    // ns gives .000250.
    if (ns != 0) {
        if (ns % 1'000'000 == 0)
            out += fmt::format(".{:03}", ns / 1'000'000);
        else if (ns % 1'000 == 0)
            out += fmt::format(".{:06}", ns / 1'000);
        else
            out += fmt::format(".{:09}", ns);
    }
    out += "+00:00";
    return out;
}

std::string now_rfc3339() {
    return format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

namespace {

// The two forms by name, so each strftime call has its format as a literal the compiler checks.
enum class LocalForm { Stamp, Document };

std::string local_text_of(std::time_t t, LocalForm form) {
    std::tm local{};
    if (!localtime_r(&t, &local)) return {};
    char out[32];
    const std::size_t n = form == LocalForm::Stamp ? std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &local)
                                                   : std::strftime(out, sizeof out, "%d.%m.%Y %H:%M", &local);
    // strftime returns 0 when the text does not fit, so that case also ends as an empty string.
    return std::string(out, n);
}

}  // namespace

std::optional<StampSecond> read_stamp(std::string_view s) {
    const std::size_t n = s.size();
    std::size_t i = 0;
    // Takes exactly the given count of digits. A failure may leave i part way, which is harmless
    // because each caller then gives up on the whole stamp.
    auto number = [&](std::size_t digits, int& out) {
        if (i + digits > n) return false;
        out = 0;
        for (std::size_t k = 0; k < digits; ++k, ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            out = out * 10 + (s[i] - '0');
        }
        return true;
    };
    // Moves on only when the character matches, so it serves for required and optional parts
    // alike.
    auto take = [&](char c) {
        if (i < n && s[i] == c) return ++i, true;
        return false;
    };
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, off = 0;
    if (!number(4, y) || !take('-') || !number(2, mo) || !take('-') || !number(2, d)) return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
    const bool has_time = i < n;
    if (has_time) {
        if (s[i] != ' ' && s[i] != 'T') return std::nullopt;
        ++i;
        if (!number(2, h) || !take(':') || !number(2, mi) || h > 24 || mi > 59) return std::nullopt;
        if (take(':')) {
            if (!number(2, sec) || sec > 59) return std::nullopt;
            if (take('.')) {
                const std::size_t from = i;
                while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
                if (i == from) return std::nullopt;
            }
        }
        if (take('Z') || take('z')) {
        } else if (i < n && (s[i] == '+' || s[i] == '-')) {
            // The offset is subtracted at the end: 02:00+03:00 becomes 23:00 UTC on the day
            // before.
            const int sign = s[i++] == '-' ? -1 : 1;
            int oh = 0, om = 0;
            if (!number(2, oh) || !take(':') || !number(2, om) || oh > 14 || om > 59) return std::nullopt;
            off = sign * (oh * 3600 + om * 60);
        }
        if (i != n) return std::nullopt;
    }
    // Days from the civil date.
    const int yy = y - (mo <= 2 ? 1 : 0);
    // The year is counted from March, which puts the leap day last. Only January and February of
    // year 0000 make yy negative, and the -399 rounds the division down for them.
    const int era = (yy >= 0 ? yy : yy - 399) / 400;
    const int yoe = yy - era * 400;
    // March 1 is day 0 and January 1 is day 306. For 1970-01-01 the sum before the final
    // subtraction is 719468, giving day 0; 2026-02-30 gets 366, the same as March 2.
    const int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long days = static_cast<long long>(era) * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
    return StampSecond{static_cast<std::time_t>(days * 86400 + h * 3600 + mi * 60 + sec - off), has_time};
}

std::optional<std::string> local_time_text(std::string_view s) {
    auto stamp = read_stamp(s);
    if (!stamp) return std::nullopt;
    // Returned before any conversion: read as midnight UTC, a bare date would show the previous
    // day west of Greenwich.
    if (!stamp->has_time) return std::string(s);
    auto text = local_text_of(stamp->utc, LocalForm::Stamp);
    if (text.empty()) return std::nullopt;
    return text;
}

std::string local_now_text() { return local_text_of(std::time(nullptr), LocalForm::Stamp); }

std::string local_document_time(std::time_t t) { return local_text_of(t, LocalForm::Document); }

}  // namespace tarvik
