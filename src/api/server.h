#pragma once
// The loopback REST server: one listener on 127.0.0.1 that hands each request to the route
// table: on the worker pool, on the pool for waits for a route that waits on a browser or a
// server outside, or on the I/O thread itself for one that never blocks (the health check).
#include <cstdint>
#include <memory>
#include <optional>

#include "api/router.h"
#include "state/app_state.h"
#include "core/error.h"
#include "core/limits.h"
#include "net/http.h"
#include "net/runtime.h"

namespace tarvik::api {

inline constexpr std::size_t kBodyLimit = limits::kBodyBytes;  // the page's bridge carries as much

// Binds 127.0.0.1 at the configuration's `api_port` (read once, now) or at `port_override`
// (0: any free port) and serves until the returned server is closed or dropped with the
// runtime. A bind failure is returned as the Io error; on success the "rest" service status
// reads "127.0.0.1:<port>".
Result<std::shared_ptr<net::HttpServer>> start_rest_server(net::Runtime& rt, AppState state,
                                                           std::shared_ptr<Router> router,
                                                           std::optional<std::uint16_t> port_override = std::nullopt);

// GET /api/health: {"app":"tarvik-desktop","status":"ok","version":...}, no token.
void register_health_route(Router& router);

}  // namespace tarvik::api
