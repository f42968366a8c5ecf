// `health` through the dispatcher, through serve mode and through the REST server, each next to
// a bare echo on the same stack (the same executors, the same HTTP server code).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <future>

#include "api/server.h"
#include "app/commands.h"
#include "core/config.h"
#include "db/migrations.h"
#include "net/http.h"
#include "net/runtime.h"
#include "core/random.h"
#include "figures.h"
#include "shell/serve_mode.h"
#include "support/http_client.h"

using namespace tarvik;

namespace {

// Everything the benchmarks share, on one runtime with four threads. The order of the members
// matters: serial is made from rt before the constructor body runs, and destruction goes in
// reverse, so the servers and the bridge release their handles before the runtime itself goes.
struct Stack {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tarvik-bench-" + random_hex(4));
    net::Runtime rt{4};
    std::shared_ptr<AppState> state;
    net::Executor serial = rt.serial_executor();
    std::shared_ptr<shell::Bridge> bridge;
    std::unique_ptr<shell::ServeMode> serve;
    std::shared_ptr<net::HttpServer> rest;
    std::shared_ptr<net::HttpServer> echo;

    Stack() {
        // Must come first: SQLite creates a missing database file but not a missing directory.
        std::filesystem::create_directories(dir);
        state = std::make_shared<AppState>(build_app_state(*db::open_database((dir / "tarvik.db").string()),
                                                           SyncConfig::json_defaults(), dir / "config.json",
                                                           dir / "tarvik.db"));
        // Gets the same serial executor that BM_BareExecutorHop posts to, so the baseline waits
        // for the same kind of hop.
        auto dispatcher = std::make_shared<shell::Dispatcher>(state, app::command_table(), serial,
                                                              rt.pool_executor());
        bridge = std::make_shared<shell::Bridge>(dispatcher, dir, shell::OpenerOps{});
        // Port 0 lets the system choose a free one; the benchmarks ask each server for its port
        // afterwards, so parallel runs don't collide.
        serve = std::move(*shell::ServeMode::start(rt, bridge, std::make_shared<shell::EventHub>(), 0));
        rest = *api::start_rest_server(rt, *state, app::build_api_router(), 0);
        // Replies with a constant body without touching the state or the database, which leaves
        // only the cost of the HTTP server.
        echo = *net::listen_http(
            rt, "127.0.0.1", 0,
            [](net::HttpRequest, std::shared_ptr<net::Responder> r) { r->reply(net::HttpResponse::json(200, "{}")); },
            {});
    }
    ~Stack() { std::filesystem::remove_all(dir); }
};

// Built on the first call and not at program start. Each benchmark calls it before its loop, so
// the set-up is not in the measured time.
Stack& stack() {
    static Stack s;
    return s;
}

// Posts an empty task and waits for it. The task holds p by reference, which is valid because the
// wait keeps the iteration from ending before the value is set.
void BM_BareExecutorHop(benchmark::State& st) {
    auto& s = stack();
    for (auto _ : st) {
        std::promise<void> p;
        s.serial([&] { p.set_value(); });
        p.get_future().wait();
    }
}
// A promise can be set only once, so each iteration has its own, and the callback must be called
// exactly once for the wait to end properly.
void BM_HealthThroughDispatcher(benchmark::State& st) {
    auto& s = stack();
    for (auto _ : st) {
        std::promise<bool> p;
        s.bridge->call("health", json::Json::object(), "main", [&](bool ok, json::Json) { p.set_value(ok); });
        if (!p.get_future().get()) st.SkipWithError("health failed");
    }
}

// The client is made before the loop and reused, so the set-up of the client itself is not timed.
void http_loop(benchmark::State& st, std::uint16_t port, std::string_view method, std::string_view target,
               const test::Headers& headers, std::string_view body) {
    test::HttpClient c(port);
    for (auto _ : st) {
        auto r = c.request(method, target, headers, body);
        if (r.status != 200) st.SkipWithError("request failed");
    }
}
void BM_BareHttpEcho(benchmark::State& st) { http_loop(st, stack().echo->port(), "GET", "/", {}, {}); }
void BM_HealthThroughServeMode(benchmark::State& st) {
    auto& s = stack();
    http_loop(st, s.serve->port(), "POST", "/ipc",
              {{std::string(shell::ServeMode::kKeyHeader), s.serve->token()}, {"Content-Type", "application/json"},
               {"X-Tarvik-Bridge", "1"}},
              R"({"cmd":"health","args":{}})");
}
void BM_HealthThroughRest(benchmark::State& st) { http_loop(st, stack().rest->port(), "GET", "/api/health", {}, {}); }

BENCHMARK(BM_BareExecutorHop)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HealthThroughDispatcher)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareHttpEcho)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HealthThroughServeMode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HealthThroughRest)->Unit(benchmark::kMicrosecond);

}  // namespace

// Each row finds its benchmark and its baseline by the names the BENCHMARK macros registered; a
// renamed function must be renamed here too.
int main(int argc, char** argv) {
    using tarvik::bench::Target;
    // Over HTTP a trivial command costs the echo's round trip plus one hop to a worker, whose
    // wake-up the machine's load decides: at most twice the echo. The dispatcher's own hop has
    // nothing comparable to bound it by.
    return tarvik::bench::run_figures(
        argc, argv,
        {{"health through the bridge and dispatcher", "BM_HealthThroughDispatcher", "BM_BareExecutorHop",
          "bare executor hop"},
         {"health through serve mode", "BM_HealthThroughServeMode", "BM_BareHttpEcho", "bare HTTP echo",
          Target::at_most(2)},
         {"GET /api/health", "BM_HealthThroughRest", "BM_BareHttpEcho", "bare HTTP echo", Target::at_most(2)}});
}
