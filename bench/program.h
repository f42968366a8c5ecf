/*
 * Opens the database in a given folder, builds one shared state on it and sets two bridges and an
 * HTTP server in front of that state. page_call sends a command to the runtime and blocks until
 * the reply comes, while here_call has its reply by the time the call returns. The sign-in methods
 * use the login and password given at construction, so that account must be in the database before
 * they are called. Failures don't return to the benchmark: must unwraps a result or calls die,
 * which ends the process.
 */
#pragma once
// The program as the benchmarks run it: the state, the page's bridge on the runtime, the same
// commands on the calling thread, and the REST server on a loopback port.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "api/server.h"
#include "app/commands.h"
#include "core/json.h"
#include "core/random.h"
#include "db/migrations.h"
#include "loopback_http.h"
#include "net/runtime.h"
#include "platform/memory.h"
#include "shell/bridge.h"
#include "state/app_state.h"

namespace tarvik::bench {

// The length goes to printf because a string_view need not end in a zero byte. std::exit still
// runs the atexit handlers, so fresh_dir's folder is removed on this path too.
[[noreturn]] inline void die(std::string_view what) {
    std::fprintf(stderr, "bench: %.*s\n", static_cast<int>(what.size()), what.data());
    std::exit(2);
}

// Moves the value out, so it also serves types that can't be copied; for Result<void> it just
// checks.
template <class T>
T must(Result<T> r, std::string_view what) {
    if (!r) die(fmt::format("{}: {}", what, r.error().display()));
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// A new folder under the temporary one, removed when the benchmark ends.
inline std::filesystem::path fresh_dir() {
    // Static because the atexit handler can't capture anything. It holds a single path, so call
    // this once per process.
    static std::filesystem::path made;
    made = std::filesystem::temp_directory_path() / ("tarvik-bench-" + random_hex(4));
    std::filesystem::create_directories(made);
    std::atexit([] {
        // The error_code form reports failure without throwing; an exception leaving an atexit
        // handler would terminate the process.
        std::error_code ec;
        std::filesystem::remove_all(made, ec);
    });
    return made;
}

inline unsigned app_threads() { return net::runtime_sizes(net::usable_cpus()).workers; }  // as the program

class Program {
public:
    Program(std::filesystem::path d, std::string login, std::string password)
        : dir(std::move(d)), login_(std::move(login)), password_(std::move(password)) {
        platform::return_large_blocks();  // as the program does at start
        state = std::make_shared<AppState>(
            build_app_state(must(db::open_database((dir / "tarvik.db").string()), "open"), SyncConfig::json_defaults(), dir / "config.json", dir / "tarvik.db"));
        auto dispatcher = std::make_shared<shell::Dispatcher>(
            state, app::command_table(),
            shell::Executors{rt.serial_executor(), rt.pool_executor(), rt.pool_executor(), rt.wait_executor()});
        bridge = std::make_shared<shell::Bridge>(dispatcher, dir, shell::OpenerOps{});
        auto inline_exec = [](std::function<void()> f) { f(); };
        here = std::make_shared<shell::Bridge>(
            std::make_shared<shell::Dispatcher>(state, app::command_table(), inline_exec, inline_exec), dir,
            shell::OpenerOps{});
        // Port 0 lets the system pick a free one, which callers read back through rest->port().
        rest = must(api::start_rest_server(rt, *state, app::build_api_router(), 0), "REST server");
    }
    ~Program() { rest->close(); }

    std::filesystem::path dir;
    // Declared ahead of the state, bridges and server, so it is destroyed after them and their
    // executors stay valid until they are gone.
    net::Runtime rt{net::runtime_sizes(net::usable_cpus())};
    std::shared_ptr<AppState> state;
    std::shared_ptr<shell::Bridge> bridge;
    std::shared_ptr<shell::Bridge> here;  // the same commands run on the calling thread
    std::shared_ptr<net::HttpServer> rest;

    // The text the bridge hands the page: {"ok":...,"value"/"error":...}.
    std::string page_call(const std::string& cmd, json::Json args) {
        // The callback refers to this local promise, which is sound because get() below doesn't
        // return until the value is set.
        std::promise<std::string> p;
        bridge->call(cmd, std::move(args), "main",
                     [&](bool ok, shell::Reply v) { p.set_value(std::move(v).envelope(ok)); });
        return p.get_future().get();
    }
    std::string here_call(const std::string& cmd, json::Json args) {
        std::string out;
        here->call(cmd, std::move(args), "main", [&](bool ok, shell::Reply v) { out = std::move(v).envelope(ok); });
        return out;
    }
    void page_login() {
        auto reply = page_call("login", {{"username", login_}, {"password", password_}});
        if (!reply.starts_with("{\"ok\":true")) die("login failed: " + reply.substr(0, 200));
    }
    // Signs the desktop in too.
    std::string rest_login() {
        LoopbackClient c(rest->port());
        json::Json body = {{"username", login_}, {"password", password_}};
        auto r = c.request("POST", "/api/auth/login", {{"Content-Type", "application/json"}}, body.dump(), true);
        if (r.status != 200) die("REST login failed: " + r.body.substr(0, 200));
        return json::Json::parse(r.body).at("token").get<std::string>();
    }

private:
    std::string login_, password_;
};

}  // namespace tarvik::bench
