/*
 * Matches a request's path and method against a route table, runs the handler found and turns its
 * result into an HTTP reply. Registration splits each pattern into segments and merges patterns of
 * the same shape into one route, which the lookup relies on. Both lane() and handle() go through
 * match() and then method_of(), so they agree on the handler. Replies of declared operations pass
 * through to_http(), or through a PieceSink when a list is streamed. Lookups hold pointers into
 * the table without a lock, so registration must be over before requests are served.
 */
#include "api/router.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "core/json.h"

namespace tarvik::api {

namespace {

// The writer's message without the library's "[json.exception...] " tag.
std::string writer_message(const std::exception& e) {
    std::string what = e.what();
    // For "[json.exception.type_error.316] invalid" this leaves "invalid"; a message without the
    // prefix stays whole.
    if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos)
        what = what.substr(pos + 2);
    return what;
}

template <class J>
HttpResponse dump_reply(int status, const J& body) {
    try {
        // The strict handler makes dump throw on bad UTF-8 instead of replacing or dropping bytes,
        // and the catch below depends on that.
        return HttpResponse::json(status, body.dump(-1, ' ', false, J::error_handler_t::strict));
    } catch (const std::exception& e) {
        return HttpResponse::text(500, writer_message(e));
    }
}

// The path must begin with '/', which callers check first: on an empty one substr would throw. A
// trailing slash yields a last empty piece ("/a/" gives "a" and ""), so "/a/" and "/a" differ in
// length. The pieces are views into `path` and must not outlive it.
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

// The order of the Allow header; methods beyond these follow in registration order.
constexpr std::string_view kAllowOrder[] = {"GET", "HEAD", "POST", "PUT", "DELETE"};

HttpResponse reply_of(ops::RestReply& r) {
    // The order of the cases matters: 204 drops whatever body there is, and an explicit content
    // type overrides the json flag.
    if (r.status == 204) return HttpResponse::empty(204);
    if (!r.content_type.empty()) {
        HttpResponse h = HttpResponse::empty(r.status);
        h.body = std::move(r.body);
        return h.with_header("Content-Type", std::move(r.content_type));
    }
    return r.json ? HttpResponse::json(r.status, std::move(r.body)) : HttpResponse::text(r.status, std::move(r.body));
}

HttpResponse to_http(ops::RestReply r) {
    HttpResponse h = reply_of(r);
    // reply_of builds a fresh response in every branch, so the delay is carried over here once for
    // all of them.
    h.delay = r.delay;
    return h;
}

// A streamed list's pieces to the connection; the head goes with the first.
class PieceSink : public ops::ReplySink {
public:
    explicit PieceSink(net::Responder& to) : to_(to) {}
    bool write(int status, std::string piece) override {
        if (!body_) {
            status_ = status;
            // Only the first piece's status reaches the client. If no body can be started, nothing
            // counts as begun and end() does nothing.
            body_ = to_.start_body(HttpResponse::json(status, {}));
            if (!body_) return false;
        }
        return body_->write(std::move(piece));
    }
    // The rest of a reply that succeeded, then its end; a reply that failed once begun is cut
    // off (the connection closes), since its status has gone out already.
    void end(ops::RestReply& r) {
        if (!body_) return;
        // If the head went out with 200 and the operation ends with 500, the statuses differ: the
        // error text is not appended to the list and finish() is not called.
        if (r.status == status_ && body_->write(std::move(r.body))) body_->finish();
        body_.reset();
    }

private:
    net::Responder& to_;
    std::unique_ptr<net::BodyStream> body_;
    int status_ = 0;
};

}  // namespace

HttpResponse json_reply(int status, const json::SortedJson& body) { return dump_reply(status, body); }

// ---- router ------------------------------------------------------------------------------

void Router::add(std::string method, std::string_view pattern, RouteHandler handler, Lane lane) {
    if (!pattern.starts_with('/')) throw std::logic_error(fmt::format("route pattern `{}` must begin with /", pattern));
    std::vector<Segment> segments;
    for (auto piece : split_path(pattern)) {
        Segment s;
        s.param = piece.starts_with(':');
        s.text = std::string(s.param ? piece.substr(1) : piece);
        if (s.param && s.text.empty()) throw std::logic_error(fmt::format("unnamed parameter in `{}`", pattern));
        segments.push_back(std::move(s));
    }
    // Parameter names are ignored here: "/a/:id" and "/a/:key" have the same shape, "/a/b" does
    // not.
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
        // A route keeps one set of parameter names for all its methods, and handle() hands them
        // out from there, so a second set would never reach its handler.
        for (std::size_t i = 0; i < segments.size(); ++i)
            if (segments[i].param && r.segments[i].text != segments[i].text)
                throw std::logic_error(fmt::format("`{}` conflicts with a route of other parameter names", pattern));
        for (const auto& m : r.methods)
            if (m.name == method) throw std::logic_error(fmt::format("{} {} registered twice", method, pattern));
        r.methods.push_back(Method{std::move(method), std::move(handler), lane});
        return;
    }
    routes_.push_back(Route{std::move(segments), {}});
    routes_.back().methods.push_back(Method{std::move(method), std::move(handler), lane});
}

void Router::add_operations(const ops::Registry& operations) {
    for (const auto& e : operations.entries()) {
        if (!e.rest) continue;
        add(std::string(e.spec.route->method), e.spec.route->pattern,
            [fn = e.rest, streams = e.streams](AppState& s, RouteRequest& req) -> Result<HttpResponse> {
                // Without a responder, or for an operation that does not stream, no sink is
                // offered and the reply comes back whole.
                if (!streams || !req.responder) return to_http(fn(s, req.rest()));
                PieceSink sink(*req.responder);
                ops::RestRequest rest = req.rest();
                rest.sink = &sink;
                ops::RestReply r = fn(s, rest);
                // An operation may leave the sink unused, for instance on an early error; its
                // reply then goes out the ordinary way.
                if (!r.streamed) return to_http(std::move(r));
                sink.end(r);
                return HttpResponse::empty(r.status);  // answered already
            },
            e.spec.mode == ops::Mode::Wait ? Lane::Wait : Lane::Worker);
    }
}

const Router::Route* Router::match(const std::vector<std::string_view>& parts) const {
    // Of the routes that match, a literal segment wins over a parameter at the first place
    // where they differ ("/api/clients/search" before "/api/clients/:id").
    const Route* best = nullptr;
    for (const auto& r : routes_) {
        if (r.segments.size() != parts.size()) continue;
        bool ok = true;
        // A parameter refuses an empty segment, so "/users/" does not reach "/users/:id". Literals
        // are compared with the path as sent, before percent-decoding.
        for (std::size_t i = 0; ok && i < parts.size(); ++i)
            ok = r.segments[i].param ? !parts[i].empty() : r.segments[i].text == parts[i];
        if (!ok) continue;
        if (best) {
            for (std::size_t i = 0; i < parts.size(); ++i) {
                // For "/a/b/c", "/a/b/:y" beats "/a/:x/c" at the second segment, whatever the
                // registration order. Two matching routes must differ in some such place, since
                // add() merges equal shapes.
                if (best->segments[i].param == r.segments[i].param) continue;
                if (!r.segments[i].param) best = &r;
                break;
            }
        } else {
            best = &r;
        }
    }
    return best;
}

const Router::Method* Router::method_of(const Route& route, std::string_view method) {
    const Method* found = nullptr;
    const Method* get = nullptr;
    for (const auto& m : route.methods) {
        if (m.name == method) found = &m;
        if (m.name == "GET") get = &m;
    }
    // A HEAD handler registered in its own right takes precedence over the GET one.
    if (!found && method == "HEAD") found = get;
    return found;
}

// Must choose exactly as handle() does, or a handler that blocks could run on the I/O thread.
Lane Router::lane(const HttpRequest& req) const {
    if (!req.path.starts_with('/')) return Lane::Inline;
    const Route* route = match(split_path(req.path));
    if (!route) return Lane::Inline;
    const Method* m = method_of(*route, req.method);
    return m ? m->lane : Lane::Inline;
}

HttpResponse Router::handle(AppState& state, HttpRequest& req, net::Responder* responder) const {
    if (!req.path.starts_with('/')) return HttpResponse::empty(404);
    auto parts = split_path(req.path);
    const Route* best = match(parts);
    if (!best) return HttpResponse::empty(404);

    // The path alone has settled the route: a method missing here gives 405 even if a less literal
    // route that also matches has it.
    const Method* method = method_of(*best, req.method);
    if (!method) {
        bool has_get = false;
        for (const auto& entry : best->methods) has_get = has_get || entry.name == "GET";
        std::string allow;
        auto append = [&](std::string_view m) {
            if (!allow.empty()) allow += ',';
            allow += m;
        };
        // A route with POST, PATCH and GET answers "GET,HEAD,POST,PATCH".
        for (auto m : kAllowOrder) {
            bool has = false;
            for (const auto& entry : best->methods) has = has || entry.name == m;
            if (has || (m == "HEAD" && has_get)) append(m);
        }
        for (const auto& entry : best->methods)
            if (std::find(std::begin(kAllowOrder), std::end(kAllowOrder), entry.name) == std::end(kAllowOrder))
                append(entry.name);
        return HttpResponse::empty(405).with_header("Allow", std::move(allow));
    }

    RouteRequest rr{req, {}, responder};
    // Decoding comes after splitting, so "a%2Fb" stays one segment and arrives as "a/b". match()
    // has made sure both lists are equally long.
    for (std::size_t i = 0; i < parts.size(); ++i)
        if (best->segments[i].param) rr.params.emplace_back(best->segments[i].text, ops::percent_decode(parts[i], false));
    Result<HttpResponse> reply = method->handler(state, rr);
    if (!reply) return to_http(ops::rest_error(reply.error()));
    return std::move(*reply);
}

}  // namespace tarvik::api
