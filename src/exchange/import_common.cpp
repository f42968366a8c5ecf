/*
 * Turns amounts typed by people into doubles: white space is dropped, commas become points, and
 * the result must pass a strict grammar before std::from_chars converts it. The text as given is
 * kept for the error message.
 */
#include "exchange/import_common.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tarvik::exchange {

std::string remove_white(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < n) {
        std::int32_t start = i;
        UChar32 c = 0;
        // Moves i past one character, so the bytes from start to i are that character and can be
        // copied unchanged.
        U8_NEXT(s, i, n, c);
        // A broken sequence (c < 0) is kept as it is: it is not white space.
        if (c >= 0 && u_isUWhiteSpace(c)) continue;
        out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

namespace {

// Sign, digits with an optional fraction (at least one digit in all), optional exponent.
bool is_decimal(std::string_view s) {
    // One index walks the text, which is accepted if the index reaches its end: "5." and ".5"
    // pass, "." and "1e" do not.
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i - from;
    };
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t whole = digits();
    std::size_t fraction = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        fraction = digits();
    }
    if (whole + fraction == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == s.size();
}

}  // namespace

Result<double> parse_amount(std::string_view text) {
    std::string s = remove_white(text);
    for (char& c : s)
        if (c == ',') c = '.';
    auto refuse = [&] { return std::unexpected(validation_error(fmt::format("не число: «{}»", text))); };
    // Checked before the conversion because from_chars would also take "inf" and "nan". "1.500,50"
    // is "1.500.50" by now and stops at the second point.
    if (!is_decimal(s)) return refuse();
    // from_chars takes no leading "+".
    std::string_view body = s;
    if (!body.empty() && body.front() == '+') body.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    // A well-formed number can still be out of range: "1e999" is refused here.
    if (ec != std::errc{} || end != body.data() + body.size() || !std::isfinite(value)) return refuse();
    return value;
}

}  // namespace tarvik::exchange
