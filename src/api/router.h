#pragma once
// The REST route table: exact path matching, the 404/405 answers, and the extraction of a
// handler's inputs (path parameters, query record, JSON body) with the frame's refusals.
//
// A handler pulls its inputs in the order path, query, body, and returns the first refusal:
//     router.add("PUT", "/api/shops/:id", [](AppState& s, RouteRequest& req) {
//         auto id = EXTRACT(req.path_i64("id"));
//         auto input = EXTRACT(req.json_body<ShopInput>());
//         return reply_or_error(200, update_shop(s, id, input));
//     });
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "state/app_state.h"
#include "core/error.h"
#include "core/json.h"
#include "net/http.h"
#include "ops/operation.h"

namespace tarvik::api {

using net::HttpRequest;
using net::HttpResponse;

// An input of a handler, or the reply that refuses the request.
template <class T>
using Extracted = std::expected<T, HttpResponse>;

// Yields the value of an Extracted<T>, or returns its refusal from the enclosing handler.
#define EXTRACT(expr)                                                        \
    ({                                                                       \
        auto&& extract_result_ = (expr);                                     \
        if (!extract_result_) return std::move(extract_result_.error());     \
        std::move(*extract_result_);                                         \
    })

// ---- replies ----------------------------------------------------------------------------
// Compact JSON, non-ASCII as it is. A value the writer refuses (text that is not UTF-8)
// becomes 500 with the writer's message as plain text.
HttpResponse json_reply(int status, const json::Json& body);
// For composed objects: members (and those of records inside) in ascending order of name.
HttpResponse json_reply(int status, const json::SortedJson& body);
// Status by the error's kind, body {"error": display text}.
HttpResponse error_reply(const AppError& err);
// Status line and headers only: no body, no Content-Type.
HttpResponse empty_reply(int status = 204);

// The reply of a handler whose success carries no data.
HttpResponse status_or_error(const Status& r, int status = 204);

template <class T>
json::Json to_reply_json(const T& v) {
    if constexpr (std::is_same_v<T, json::Json>) {
        return v;
    } else {
        json::Json out;
        json::write_value(out, v);
        return out;
    }
}

// The reply of a handler whose success carries data: a record, an array of records, or a
// JSON value (a SortedJson keeps its sorted order).
template <class T>
HttpResponse reply_or_error(int status, const Result<T>& r) {
    if (!r) return error_reply(r.error());
    if constexpr (std::is_same_v<T, json::SortedJson>)
        return json_reply(status, *r);
    else
        return json_reply(status, to_reply_json(*r));
}

// ---- refusals of the frame (plain text) --------------------------------------------------
HttpResponse invalid_url(std::string_view reason);              // 400
HttpResponse invalid_query(std::string_view reason);            // 400
HttpResponse unsupported_content_type();                        // 415
HttpResponse invalid_json_syntax(std::string_view reason);      // 400
HttpResponse invalid_json_data(std::string_view reason);        // 422

// ---- query strings -----------------------------------------------------------------------
using ops::parse_query_pairs;
using ops::percent_decode;
using ops::read_query_value;

template <class Q>
struct QueryField {
    std::string key;
    json::Presence presence = json::Presence::Default;
    std::function<std::optional<std::string>(Q&, std::string_view)> read;
};
template <class Q>
using QueryFieldList = std::vector<QueryField<Q>>;

// A query record declares `static const QueryFieldList<Q>& query_fields();`. Members absent
// from the query keep the value of a default-constructed Q (an optional stays empty) unless
// declared Required.
template <class Q>
concept QueryRecord = requires { { Q::query_fields() } -> std::convertible_to<const QueryFieldList<Q>&>; };

// Member kinds: std::string, std::int64_t, bool, or std::optional of one of them.
template <class Q, class M>
QueryField<Q> query_field(std::string key, M Q::*member, json::Presence presence = json::Presence::Default) {
    QueryField<Q> f;
    f.key = std::move(key);
    f.presence = presence;
    f.read = [member](Q& q, std::string_view text) { return read_query_value(text, q.*member); };
    return f;
}

// Reads the whole query string (the part after '?') into Q; the error is the refusal's reason.
// Keys the record does not declare are ignored; a declared key given twice is refused.
template <QueryRecord Q>
std::expected<Q, std::string> read_query(std::string_view query) {
    const QueryFieldList<Q>& fields = Q::query_fields();
    Q q{};
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : parse_query_pairs(query)) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key != key) continue;
            if (seen[i]) return std::unexpected("duplicate field `" + key + "`");
            if (auto err = fields[i].read(q, value)) return std::unexpected(*err + " at `" + key + "`");
            seen[i] = true;
            break;
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (!seen[i] && fields[i].presence == json::Presence::Required)
            return std::unexpected("missing field `" + fields[i].key + "`");
    return q;
}

// The filter of the list routes; a route reads one member, the other is still checked.
struct ListFilter {
    std::optional<std::int64_t> shop_id;
    std::optional<std::int64_t> company_id;

    static const QueryFieldList<ListFilter>& query_fields();
};

// ---- JSON bodies -------------------------------------------------------------------------
using json::read_record_or_sequence;

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
template <class T>
struct IsTextMap<std::map<std::string, T>> : std::true_type {};

// Reads a body value: a record, a vector or a map keyed by text of readable values, or
// anything json::read_value knows.
template <class T>
std::optional<json::ReadError> read_body_value(const json::Json& v, T& out) {
    if constexpr (json::Record<T>) {
        auto r = read_record_or_sequence<T>(v);
        if (!r) return r.error();
        out = std::move(*r);
        return std::nullopt;
    } else if constexpr (IsVector<T>::value) {
        if (!v.is_array()) return json::invalid_type(v, "a sequence");
        T items;
        items.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            typename T::value_type item{};
            if (auto err = read_body_value(v[i], item)) return *err + " at index " + std::to_string(i);
            items.push_back(std::move(item));
        }
        out = std::move(items);
        return std::nullopt;
    } else if constexpr (IsTextMap<T>::value) {
        if (!v.is_object()) return json::invalid_type(v, "a map");
        T items;
        for (const auto& [key, value] : v.items()) {
            if (key == json::kDuplicateKeys) continue;  // a map takes any key; the first value stands
            typename T::mapped_type item{};
            if (auto err = read_body_value(value, item)) return *err + " at `" + key + "`";
            items.emplace(key, std::move(item));
        }
        out = std::move(items);
        return std::nullopt;
    } else {
        return json::read_value(v, out);
    }
}

// ---- routes ------------------------------------------------------------------------------
struct RouteRequest {
    HttpRequest& http;
    // Each parameter of the route's pattern with its segment, percent-decoded (bytes as sent,
    // not yet checked for UTF-8).
    std::vector<std::pair<std::string, std::string>> params;

    const HeaderList& headers() const { return http.headers; }

    // 400 "Invalid URL: ..." when the segment is not UTF-8 or not a decimal i64.
    Extracted<std::int64_t> path_i64(std::string_view name) const;
    // 400 "Invalid URL: ..." when the segment is not UTF-8.
    Extracted<std::string> path_text(std::string_view name) const;

    // 400 "Failed to deserialize query string: ..." when the query does not fit Q.
    template <QueryRecord Q>
    Extracted<Q> query() const {
        auto q = read_query<Q>(http.query);
        if (!q) return std::unexpected(invalid_query(q.error()));
        return std::move(*q);
    }

    // The body as any JSON value, after the Content-Type check (415) and parsing (400).
    Extracted<json::Json> json_body_value() const;

    // The body read into T (a record, a vector of records, a map by text...): 415, 400, or
    // 422 when the JSON does not fit.
    template <class T>
    Extracted<T> json_body() const {
        auto value = json_body_value();
        if (!value) return std::unexpected(std::move(value.error()));
        T out{};
        if (auto err = read_body_value(*value, out)) return std::unexpected(invalid_json_data(*err));
        return out;
    }

private:
    Extracted<std::string> path_utf8(std::string_view name) const;
};

using RouteHandler = std::function<HttpResponse(AppState&, RouteRequest&)>;

class Router {
public:
    // Registers `method` on `pattern` ("/api/users/:id/roles/:role_id"); a pattern may be added
    // with several methods. A GET route also answers HEAD. Conflicting registrations (the same
    // method twice, or the same shape under other parameter names) throw std::logic_error.
    void add(std::string method, std::string_view pattern, RouteHandler handler);
    // Registers the route of every declared operation that has one.
    void add_operations(const ops::Registry& operations);

    // Matches the request and runs its handler; 404 or 405 with empty bodies otherwise.
    // Exceptions of the handler (a poisoned lock) pass through to the caller.
    HttpResponse handle(AppState& state, HttpRequest& req) const;

private:
    struct Segment {
        std::string text;  // literal text, or the parameter's name
        bool param = false;
    };
    struct Route {
        std::vector<Segment> segments;
        std::vector<std::pair<std::string, RouteHandler>> methods;  // in registration order
    };
    std::vector<Route> routes_;
};

}  // namespace tarvik::api
