#include "api/router.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

#include <fmt/format.h>

#include "core/files.h"

namespace tarvik::api {

namespace {

// The writer's message without the library's "[json.exception...] " tag.
std::string writer_message(const std::exception& e) {
    std::string what = e.what();
    if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos)
        what = what.substr(pos + 2);
    return what;
}

template <class J>
HttpResponse dump_reply(int status, const J& body) {
    try {
        return HttpResponse::json(status, body.dump(-1, ' ', false, J::error_handler_t::strict));
    } catch (const std::exception& e) {
        return HttpResponse::text(500, writer_message(e));
    }
}

std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 1;  // after the leading '/'
    for (;;) {
        auto slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return out;
        start = slash + 1;
    }
}

bool equals_lower(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
    return true;
}

// application/json, or a JSON-based type of the application tree: application/<name>+json.
bool is_json_media_type(std::string_view media) {
    constexpr std::string_view kTree = "application/";
    if (media.size() <= kTree.size() || !equals_lower(media.substr(0, kTree.size()), kTree)) return false;
    std::string_view subtype = media.substr(kTree.size());
    if (equals_lower(subtype, "json")) return true;
    constexpr std::string_view kSuffix = "+json";
    if (subtype.size() <= kSuffix.size() || !equals_lower(subtype.substr(subtype.size() - kSuffix.size()), kSuffix))
        return false;
    // The name before the suffix is a token: no spaces, slashes or separators.
    for (char c : subtype.substr(0, subtype.size() - kSuffix.size()))
        if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("!#$&-^_.+").find(c) == std::string_view::npos)
            return false;
    return true;
}

// The order of the Allow header; methods beyond these follow in registration order.
constexpr std::string_view kAllowOrder[] = {"GET", "HEAD", "POST", "PUT", "DELETE"};

}  // namespace

// ---- replies ----------------------------------------------------------------------------

HttpResponse json_reply(int status, const json::Json& body) { return dump_reply(status, body); }
HttpResponse json_reply(int status, const json::SortedJson& body) { return dump_reply(status, body); }

HttpResponse error_reply(const AppError& err) { return HttpResponse::json(err.http_status(), rest_error_body(err)); }

HttpResponse empty_reply(int status) { return HttpResponse::empty(status); }

HttpResponse status_or_error(const Status& r, int status) { return r ? empty_reply(status) : error_reply(r.error()); }

// ---- refusals ----------------------------------------------------------------------------

HttpResponse invalid_url(std::string_view reason) { return HttpResponse::text(400, fmt::format("Invalid URL: {}", reason)); }

HttpResponse invalid_query(std::string_view reason) {
    return HttpResponse::text(400, fmt::format("Failed to deserialize query string: {}", reason));
}

HttpResponse unsupported_content_type() {
    return HttpResponse::text(415, "Expected request with `Content-Type: application/json`");
}

HttpResponse invalid_json_syntax(std::string_view reason) {
    return HttpResponse::text(400, fmt::format("Failed to parse the request body as JSON: {}", reason));
}

HttpResponse invalid_json_data(std::string_view reason) {
    return HttpResponse::text(422, fmt::format("Failed to deserialize the JSON body into the target type: {}", reason));
}

// ---- query strings -----------------------------------------------------------------------

const QueryFieldList<ListFilter>& ListFilter::query_fields() {
    static const QueryFieldList<ListFilter> fields = {
        query_field("shop_id", &ListFilter::shop_id),
        query_field("company_id", &ListFilter::company_id),
    };
    return fields;
}

// ---- route requests ----------------------------------------------------------------------

Extracted<std::string> RouteRequest::path_utf8(std::string_view name) const {
    for (const auto& [key, value] : params) {
        if (key != name) continue;
        if (!is_valid_utf8(value)) return std::unexpected(invalid_url("path segment is not valid UTF-8"));
        return value;
    }
    // A handler asking for a parameter its pattern does not have is a programming error.
    return std::unexpected(HttpResponse::text(500, fmt::format("no path parameter `{}`", name)));
}

Extracted<std::int64_t> RouteRequest::path_i64(std::string_view name) const {
    auto text = path_utf8(name);
    if (!text) return std::unexpected(std::move(text.error()));
    std::int64_t v = 0;
    if (auto err = read_query_value(*text, v))
        return std::unexpected(invalid_url(fmt::format("cannot parse `{}` to an i64: {}", *text, *err)));
    return v;
}

Extracted<std::string> RouteRequest::path_text(std::string_view name) const { return path_utf8(name); }

Extracted<json::Json> RouteRequest::json_body_value() const {
    const std::string* type = http.header("Content-Type");
    if (!type) return std::unexpected(unsupported_content_type());
    // The media type is the part before any parameters ("; charset=utf-8"), case-insensitive.
    std::string_view media = *type;
    media = media.substr(0, media.find(';'));
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
    if (!is_json_media_type(media)) return std::unexpected(unsupported_content_type());
    auto value = json::parse_strict(http.body);
    if (!value) return std::unexpected(invalid_json_syntax(value.error()));
    return std::move(*value);
}

// ---- router ------------------------------------------------------------------------------

void Router::add(std::string method, std::string_view pattern, RouteHandler handler) {
    if (!pattern.starts_with('/')) throw std::logic_error(fmt::format("route pattern `{}` must begin with /", pattern));
    std::vector<Segment> segments;
    for (auto piece : split_path(pattern)) {
        Segment s;
        s.param = piece.starts_with(':');
        s.text = std::string(s.param ? piece.substr(1) : piece);
        if (s.param && s.text.empty()) throw std::logic_error(fmt::format("unnamed parameter in `{}`", pattern));
        segments.push_back(std::move(s));
    }
    auto same_shape = [&](const Route& r) {
        if (r.segments.size() != segments.size()) return false;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            if (r.segments[i].param != segments[i].param) return false;
            if (!segments[i].param && r.segments[i].text != segments[i].text) return false;
        }
        return true;
    };
    for (auto& r : routes_) {
        if (!same_shape(r)) continue;
        for (std::size_t i = 0; i < segments.size(); ++i)
            if (segments[i].param && r.segments[i].text != segments[i].text)
                throw std::logic_error(fmt::format("`{}` conflicts with a route of other parameter names", pattern));
        for (const auto& [m, h] : r.methods)
            if (m == method) throw std::logic_error(fmt::format("{} {} registered twice", method, pattern));
        r.methods.emplace_back(std::move(method), std::move(handler));
        return;
    }
    routes_.push_back(Route{std::move(segments), {}});
    routes_.back().methods.emplace_back(std::move(method), std::move(handler));
}

void Router::add_operations(const ops::Registry& operations) {
    for (const auto& e : operations.entries()) {
        if (!e.rest) continue;
        add(std::string(e.spec.route->method), e.spec.route->pattern, [fn = e.rest](AppState& s, RouteRequest& req) {
            ops::RestRequest r{req.http.headers, req.params, req.http.query, req.http.body};
            ops::RestReply out = fn(s, r);
            if (out.status == 204) return empty_reply(204);
            return out.json ? HttpResponse::json(out.status, std::move(out.body))
                            : HttpResponse::text(out.status, std::move(out.body));
        });
    }
}

HttpResponse Router::handle(AppState& state, HttpRequest& req) const {
    if (!req.path.starts_with('/')) return empty_reply(404);
    auto parts = split_path(req.path);

    // Of the routes that match, a literal segment wins over a parameter at the first place
    // where they differ ("/api/clients/search" before "/api/clients/:id").
    const Route* best = nullptr;
    for (const auto& r : routes_) {
        if (r.segments.size() != parts.size()) continue;
        bool ok = true;
        for (std::size_t i = 0; ok && i < parts.size(); ++i)
            ok = r.segments[i].param ? !parts[i].empty() : r.segments[i].text == parts[i];
        if (!ok) continue;
        if (best) {
            for (std::size_t i = 0; i < parts.size(); ++i) {
                if (best->segments[i].param == r.segments[i].param) continue;
                if (!r.segments[i].param) best = &r;
                break;
            }
        } else {
            best = &r;
        }
    }
    if (!best) return empty_reply(404);

    const RouteHandler* handler = nullptr;
    const RouteHandler* get = nullptr;
    for (const auto& [m, h] : best->methods) {
        if (m == req.method) handler = &h;
        if (m == "GET") get = &h;
    }
    if (!handler && req.method == "HEAD") handler = get;
    if (!handler) {
        std::string allow;
        auto append = [&](std::string_view m) {
            if (!allow.empty()) allow += ',';
            allow += m;
        };
        for (auto m : kAllowOrder) {
            bool has = false;
            for (const auto& entry : best->methods) has = has || entry.first == m;
            if (has || (m == "HEAD" && get)) append(m);
        }
        for (const auto& entry : best->methods)
            if (std::find(std::begin(kAllowOrder), std::end(kAllowOrder), entry.first) == std::end(kAllowOrder))
                append(entry.first);
        return empty_reply(405).with_header("Allow", std::move(allow));
    }

    RouteRequest rr{req, {}};
    for (std::size_t i = 0; i < parts.size(); ++i)
        if (best->segments[i].param) rr.params.emplace_back(best->segments[i].text, percent_decode(parts[i], false));
    return (*handler)(state, rr);
}

}  // namespace tarvik::api
