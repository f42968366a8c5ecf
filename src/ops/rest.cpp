/*
 * Turns the raw parts of a REST request into typed values, or into errors that carry the HTTP
 * status to answer with. Query text is split first and decoded afterwards, then a read_query_value
 * overload converts each value and hands back a reason on failure, which the header's templates
 * wrap into a refusal. A body passes the Content-Type check before it is parsed, so a wrong type
 * gives 415 whatever the bytes are.
 */
#include "ops/rest.h"

#include <strings.h>

#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "core/files.h"
#include "core/text.h"

namespace tarvik::ops {

namespace {

// These refusals all share the kind Other, so the status set here is what tells 400, 415, 422 and
// 500 apart.
AppError frame_error(int status, std::string text) {
    AppError e = make_error(ErrorKind::Other, std::move(text));
    e.http = status;
    return e;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view trim_blank(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

}  // namespace

AppError invalid_url(std::string_view reason) { return frame_error(400, fmt::format("Invalid URL: {}", reason)); }

AppError invalid_query(std::string_view reason) {
    return frame_error(400, fmt::format("Failed to deserialize query string: {}", reason));
}

AppError unsupported_content_type() {
    return frame_error(415, "Expected request with `Content-Type: application/json`");
}

AppError invalid_json_syntax(std::string_view reason) {
    return frame_error(400, fmt::format("Failed to parse the request body as JSON: {}", reason));
}

// For a body that parsed but does not fit the target type; text that is not JSON gets 400 instead.
AppError invalid_json_data(std::string_view reason) {
    return frame_error(422, fmt::format("Failed to deserialize the JSON body into the target type: {}", reason));
}

std::string percent_decode(std::string_view s, bool plus_as_space) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // Both digits must lie inside the text, so a trailing "%4" is copied as it stands. For
        // "%41" the test is 2 < 3, and the byte is 4 * 16 + 1 = 65, 'A'.
        if (c == '%' && i + 2 < s.size()) {
            int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                // Steps over the digits while the loop's ++i passes the '%'. Decoded bytes are not
                // scanned again: "%2541" gives "%41", not "A".
                i += 2;
                continue;
            }
        }
        out += (plus_as_space && c == '+') ? ' ' : c;
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = 0;
    // With <=, a trailing '&' leads to one more round at start == size, where substr is still
    // legal and gives an empty piece.
    while (start <= query.size()) {
        auto amp = query.find('&', start);
        auto piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!piece.empty()) {
            auto eq = piece.find('=');
            // Without '=', eq is npos and the whole piece becomes the key, with an empty value;
            // "a=b=c" gives "a" and "b=c".
            auto key = piece.substr(0, eq);
            auto value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
            // Decoding after the split keeps an escaped %26 or %3D as data. The UTF-8 repair must
            // follow decoding, since one character may arrive as several escapes.
            out.emplace_back(repair_utf8(percent_decode(key, true)), repair_utf8(percent_decode(value, true)));
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return out;
}

std::optional<std::string> read_query_value(std::string_view text, std::string& out) {
    out = std::string(text);
    return std::nullopt;
}

std::optional<std::string> read_query_value(std::string_view text, std::int64_t& out) {
    if (text.empty()) return "cannot parse integer from empty string";
    std::string_view digits = text;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return "invalid digit found in string";
    // Needed before from_chars: with the '+' gone, "+-5" would otherwise be read as -5.
    for (char c : digits)
        if (c < '0' || c > '9') return "invalid digit found in string";
    // from_chars takes the '-' itself but not a '+'.
    std::string signed_digits = negative ? "-" + std::string(digits) : std::string(digits);
    std::int64_t v = 0;
    // The minus is part of the converted text, so -9223372036854775808 fits; converting its digits
    // alone would overflow.
    auto [ptr, ec] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), v);
    if (ec == std::errc::result_out_of_range)
        return negative ? "number too small to fit in target type" : "number too large to fit in target type";
    if (ec != std::errc{} || ptr != signed_digits.data() + signed_digits.size()) return "invalid digit found in string";
    out = v;
    return std::nullopt;
}

std::optional<std::string> read_query_value(std::string_view text, bool& out) {
    if (text == "true") {
        out = true;
    } else if (text == "false") {
        out = false;
    } else {
        return "provided string was not `true` or `false`";
    }
    return std::nullopt;
}

bool is_json_media_type(std::string_view content_type) {
    std::string_view media = trim_blank(content_type.substr(0, content_type.find(';')));
    std::string lower;
    lower.reserve(media.size());
    // The cast matters because tolower is undefined for negative char values other than EOF.
    for (char c : media) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view m = lower;
    if (m == "application/json") return true;
    // Structured-syntax types: application/<anything>+json.
    constexpr std::string_view kApp = "application/";
    if (!m.starts_with(kApp) || !m.ends_with("+json")) return false;
    // 5 is the length of "+json". The prefix ends in '/' and the suffix starts with '+', so they
    // cannot overlap and the length cannot wrap. "application/problem+json" leaves "problem";
    // "application/+json" leaves nothing and is refused.
    std::string_view sub = m.substr(kApp.size(), m.size() - kApp.size() - 5);
    return !sub.empty() && sub.find_first_of("/ \t") == std::string_view::npos;
}

const std::string* RestRequest::header(std::string_view name) const {
    // The first match wins. The sizes are compared first so that strncasecmp cannot accept a mere
    // prefix. The pointer refers into the request's header list and must not outlive it.
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return &v;
    return nullptr;
}

Result<std::string> RestRequest::path_utf8(std::string_view name) const {
    for (const auto& [key, value] : params) {
        if (key != name) continue;
        if (!is_valid_utf8(value)) return std::unexpected(invalid_url("path segment is not valid UTF-8"));
        return value;
    }
    // An operation asking for a parameter its pattern does not have is a programming error.
    return std::unexpected(frame_error(500, fmt::format("no path parameter `{}`", name)));
}

Result<json::Json> RestRequest::body_value() const {
    const std::string* type = header("Content-Type");
    if (!type || !is_json_media_type(*type)) return std::unexpected(unsupported_content_type());
    auto value = json::parse_strict(body_text);
    // Excessive depth is tested first, so its message goes out without the syntax error's prefix.
    if (!value && json::is_depth_fault(value.error())) return std::unexpected(frame_error(400, value.error()));
    if (!value) return std::unexpected(invalid_json_syntax(value.error()));
    return std::move(*value);
}

}  // namespace tarvik::ops
