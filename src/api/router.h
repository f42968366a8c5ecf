#pragma once
// The REST route table: exact path matching and the 404/405 answers. The routes of the areas
// come from their operation declarations (add_operations), which read their own inputs; a
// route written by hand returns its reply or an error, so TRY works in it:
//     router.add("GET", "/api/things/:id", [](AppState& s, RouteRequest& req) -> Result<HttpResponse> {
//         auto id = TRY(req.rest().path<std::int64_t>("id"));
//         return json_reply(200, TRY(describe_thing(s, id)));
//     });
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/app_state.h"
#include "core/error.h"
#include "core/json_fwd.h"
#include "net/http.h"
#include "ops/operation.h"

namespace tarvik::api {

using net::HttpRequest;
using net::HttpResponse;

// Compact JSON, members in ascending order of name, non-ASCII as it is. A value the writer
// refuses (text that is not UTF-8) becomes 500 with the writer's message as plain text.
HttpResponse json_reply(int status, const json::SortedJson& body);

struct RouteRequest {
    HttpRequest& http;
    // Each parameter of the route's pattern with its segment, percent-decoded (bytes as sent,
    // not yet checked for UTF-8).
    std::vector<std::pair<std::string, std::string>> params;
    // The connection's answerer, for a streamed list that sends its reply in pieces; none: the
    // reply is returned whole.
    net::Responder* responder = nullptr;

    const HeaderList& headers() const { return http.headers; }
    // The request as operations read it: path parameters, query and JSON body with the
    // frame's refusals.
    ops::RestRequest rest() const { return {http.headers, params, http.query, http.body, http.remote}; }
};

// An error becomes the reply of its kind ({"error": ...}); a refusal of the frame (an error
// with its own status) goes out as plain text with that status.
using RouteHandler = std::function<Result<HttpResponse>(AppState&, RouteRequest&)>;

// Where a route's handler runs: on the I/O thread that read the request (work that never
// blocks: no database, no wait), on the worker pool, or on the pool for waits (a browser or a
// server outside).
enum class Lane { Inline, Worker, Wait };

class Router {
public:
    // Registers `method` on `pattern` ("/api/users/:id/roles/:role_id"); a pattern may be added
    // with several methods. A GET route also answers HEAD. Conflicting registrations (the same
    // method twice, or the same shape under other parameter names) throw std::logic_error.
    void add(std::string method, std::string_view pattern, RouteHandler handler, Lane lane = Lane::Worker);
    // Registers the route of every declared operation that has one.
    void add_operations(const ops::Registry& operations);

    // Matches the request and runs its handler; 404 or 405 with empty bodies otherwise.
    // Exceptions of the handler (a poisoned lock) pass through to the caller. With `responder`,
    // a streamed list answers through it in pieces, and the reply returned is not sent.
    HttpResponse handle(AppState& state, HttpRequest& req, net::Responder* responder = nullptr) const;
    // Where the request's handler runs; a request no route takes is answered inline.
    Lane lane(const HttpRequest& req) const;

private:
    struct Segment {
        std::string text;  // literal text, or the parameter's name
        bool param = false;
    };
    struct Method {
        std::string name;
        RouteHandler handler;
        Lane lane;
    };
    struct Route {
        std::vector<Segment> segments;
        std::vector<Method> methods;  // in registration order
    };
    const Route* match(const std::vector<std::string_view>& parts) const;
    // The method's entry, GET for HEAD; none when the route has no such method.
    static const Method* method_of(const Route& route, std::string_view method);
    std::vector<Route> routes_;
};

}  // namespace tarvik::api
