#pragma once
// What an operation sees of a REST request, and the frame's refusals of malformed ones: the
// path parameters (decoded), the query string, the JSON body; and what it answers.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/app_state.h"
#include "core/error.h"
#include "core/json.h"
#include "core/record.h"

namespace tarvik::ops {

struct RestReply {
    int status = 200;
    std::string body;
    bool json = true;  // false: plain text
    std::string content_type = {};  // set: the body is these bytes of this type (a PDF)
    std::chrono::milliseconds delay{};  // the work's reply_delay
    // Part of the body went out through the request's sink already; `body` is what is left.
    bool streamed = false;
};

// Where a long list's reply goes while it is still being written, piece by piece, so that no
// reply is held whole; the first piece sends the head with `status`. False once the client is
// gone: the writer stops reading rows.
class ReplySink {
public:
    virtual ~ReplySink() = default;
    virtual bool write(int status, std::string piece) = 0;
};

// ---- the frame's refusals (plain text, with their own statuses) ----------------------------
AppError invalid_url(std::string_view reason);          // 400
AppError invalid_query(std::string_view reason);        // 400
AppError unsupported_content_type();                    // 415
AppError invalid_json_syntax(std::string_view reason);  // 400
AppError invalid_json_data(std::string_view reason);    // 422

// ---- query strings --------------------------------------------------------------------------
// Decodes %XX escapes (a '%' without two hex digits stays as it is); in a query '+' is a space.
std::string percent_decode(std::string_view s, bool plus_as_space);
// Splits at '&' and each pair at its first '='; both sides decoded, bytes that are not UTF-8
// replaced. Empty pieces are skipped.
std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query);

// Value readers of query members; the message is the reason of the refusal.
std::optional<std::string> read_query_value(std::string_view text, std::string& out);
std::optional<std::string> read_query_value(std::string_view text, std::int64_t& out);  // [+-]digits, fits i64
std::optional<std::string> read_query_value(std::string_view text, bool& out);          // "true" / "false"
template <class T>
std::optional<std::string> read_query_value(std::string_view text, std::optional<T>& out) {
    T inner{};
    if (auto e = read_query_value(text, inner)) return e;
    out = std::move(inner);
    return std::nullopt;
}

// Reads the whole query string into a declared record; the error is the 400 refusal naming the
// reason (invalid_query).
// Keys the record does not declare are ignored; a declared key given twice is refused;
// members absent keep their defaults unless Required.
template <rec::Declared Q>
Result<Q> read_query(std::string_view query) {
    Q q{};
    std::array<bool, rec::field_count<Q>> seen{};
    for (const auto& [key, value] : parse_query_pairs(query)) {
        std::optional<std::string> failure;
        rec::for_each_field<Q>([&](const auto& f, auto i) {
            if (failure || f.name != key) return;
            if (seen[i]) {
                failure = "duplicate field `" + key + "`";
                return;
            }
            if (auto err = read_query_value(value, q.*(f.member))) failure = *err + " at `" + key + "`";
            seen[i] = true;
        });
        if (failure) return std::unexpected(invalid_query(*failure));
    }
    std::optional<std::string> missing;
    rec::for_each_field<Q>([&](const auto& f, auto i) {
        if (!missing && !seen[i] && f.has(rec::Required)) missing = "missing field `" + std::string(f.name) + "`";
    });
    if (missing) return std::unexpected(invalid_query(*missing));
    return q;
}

// Whether a Content-Type names JSON: application/json or any application/...+json, with
// parameters, in any case.
bool is_json_media_type(std::string_view content_type);

// ---- the request ----------------------------------------------------------------------------

struct RestRequest {
    const HeaderList& headers;
    // Each parameter of the route's pattern with its segment, percent-decoded (bytes as sent).
    const std::vector<std::pair<std::string, std::string>>& params;
    std::string_view query_string;
    std::string_view body_text;
    std::string_view remote = {};  // the peer's address, as the connection gives it
    ReplySink* sink = {};          // set: a streamed list may send its reply in pieces here

    const std::string* header(std::string_view name) const;

    // A path parameter: 400 "Invalid URL: ..." when not UTF-8 or not a decimal i64.
    template <class T>
    Result<T> path(std::string_view name) const {
        auto text = TRY(path_utf8(name));
        if constexpr (std::is_same_v<T, std::string>) {
            return text;
        } else {
            T v{};
            if (auto err = read_query_value(text, v))
                return std::unexpected(invalid_url("cannot parse `" + text + "` to an i64: " + *err));
            return v;
        }
    }

    template <rec::Declared Q>
    Result<Q> query() const {
        return read_query<Q>(query_string);
    }

    // One member of the query string (the others are not looked at).
    template <class T>
    Result<T> query_value(std::string_view key) const {
        T out{};
        bool seen = false;
        for (const auto& [k, v] : parse_query_pairs(query_string)) {
            if (k != key) continue;
            if (seen) return std::unexpected(invalid_query("duplicate field `" + k + "`"));
            if (auto err = read_query_value(v, out)) return std::unexpected(invalid_query(*err + " at `" + k + "`"));
            seen = true;
        }
        return out;
    }

    // The body as any JSON value, after the Content-Type check (415) and parsing (400).
    Result<json::Json> body_value() const;

    // The body read into T: a record (or an array in field order), a vector, any readable
    // value; 415, 400, or 422 when the JSON does not fit.
    template <class T>
    Result<T> body() const {
        json::Json v = TRY(body_value());
        T out{};
        if constexpr (rec::Declared<T>) {
            auto r = json::read_record_or_sequence<T>(v);
            if (!r) return std::unexpected(invalid_json_data(r.error()));
            return std::move(*r);
        } else if constexpr (requires { typename T::value_type; out.push_back(std::declval<typename T::value_type>()); } &&
                             !std::is_same_v<T, std::string>) {
            if (!v.is_array()) return std::unexpected(invalid_json_data(json::invalid_type(v, "a sequence")));
            for (std::size_t i = 0; i < v.size(); ++i) {
                typename T::value_type item{};
                if constexpr (rec::Declared<typename T::value_type>) {
                    auto r = json::read_record_or_sequence<typename T::value_type>(v[i]);
                    if (!r) return std::unexpected(invalid_json_data(r.error() + " at index " + std::to_string(i)));
                    item = std::move(*r);
                } else if (auto err = json::read_value(v[i], item)) {
                    return std::unexpected(invalid_json_data(*err + " at index " + std::to_string(i)));
                }
                out.push_back(std::move(item));
            }
            return out;
        } else {
            if (auto err = json::read_value(v, out)) return std::unexpected(invalid_json_data(*err));
            return out;
        }
    }

private:
    Result<std::string> path_utf8(std::string_view name) const;
};

}  // namespace tarvik::ops
