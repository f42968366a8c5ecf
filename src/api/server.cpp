#include "api/server.h"

#include <atomic>

#include <fmt/format.h>

#include "core/locks.h"
#include "core/log.h"
#include "core/version.h"

namespace tarvik::api {

Result<std::shared_ptr<net::HttpServer>> start_rest_server(net::Runtime& rt, AppState state,
                                                           std::shared_ptr<Router> router,
                                                           std::optional<std::uint16_t> port_override) {
    std::uint16_t port = 0;
    if (port_override) {
        port = *port_override;
    } else {
        try {
            port = state.config->read()->api_port;
        } catch (const LockPoisoned& e) {
            return fail(ErrorKind::Other, e.what());
        }
    }

    net::HttpServerOptions options;
    options.body_limit = kBodyLimit;
    options.body_error = [](bool too_large, std::string_view reason) {
        return HttpResponse::text(too_large ? 413 : 400, fmt::format("Failed to buffer the request body: {}", reason));
    };

    // The Host check needs the bound port, known only once the listener exists when asked for 0.
    auto bound_port = std::make_shared<std::atomic<std::uint16_t>>(port);
    auto shared_state = std::make_shared<AppState>(std::move(state));
    // The handler runs on an I/O thread: it only looks at the head and hands the request on.
    // A route that reads the database runs on the worker pool, one that waits on a browser or a
    // server outside on the pool for waits, so neither holds the threads that answer others.
    auto handler = [workers = rt.pool_executor(), waits = rt.wait_executor(), bound_port, shared_state, router](
                       HttpRequest req, std::shared_ptr<net::Responder> res) {
        // A page on another site may reach this port through a rebound DNS name; it cannot
        // make the browser send a loopback Host with this port.
        const std::string* host = req.header("Host");
        if (!host || !net::is_loopback_host(*host, bound_port->load()))
            return res->reply(HttpResponse::text(403, "Host not allowed"));
        const Lane lane = router->lane(req);
        auto answer = [shared_state, router, req = std::move(req), res = std::move(res)]() mutable {
            try {
                res->reply(router->handle(*shared_state, req, res.get()));
            } catch (const std::exception& e) {
                // A poisoned lock (or any fault that escaped a handler) ends this request only.
                log_warn("REST {} {}: {}", req.method, req.path, e.what());
                res->abort();
            } catch (...) {
                log_warn("REST {} {}: unknown fault", req.method, req.path);
                res->abort();
            }
        };
        switch (lane) {
            case Lane::Inline: return answer();
            case Lane::Worker: return workers(std::move(answer));
            case Lane::Wait: return waits(std::move(answer));
        }
    };
    auto server = TRY(net::listen_http(rt, "127.0.0.1", port, std::move(handler), std::move(options)));
    bound_port->store(server->port());
    set_service_status(*shared_state, "rest", fmt::format("127.0.0.1:{}", server->port()));
    return server;
}

void register_health_route(Router& router) {
    router.add(
        "GET", "/api/health",
        [](AppState&, RouteRequest&) {
            json::SortedJson body = {{"app", kPackageName}, {"status", "ok"}, {"version", kVersion}};
            return json_reply(200, body);
        },
        Lane::Inline);
}


}  // namespace tarvik::api
