#include "app/application.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "api/server.h"
#include "app/commands.h"
#include "app/setup.h"
#include "core/locks.h"
#include "core/log.h"
#include "core/stopping.h"
#include "db/seed.h"
#include "exchange/backups.h"
#include "exchange/damage.h"
#include "net/runtime.h"
#include "notify/reminders.h"
#include "orders/stored_totals.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "shell/app_context.h"
#include "shell/bridge.h"
#include "shell/serve_mode.h"
#include "state/checkpoints.h"
#include "sync/manager.h"
#include "sync/relay_client.h"

#ifdef TARVIK_WITH_DESKTOP
#include "desktop/window.h"
#endif

namespace tarvik::app {

namespace {

// Handles of what runs in the background; dropped when the program ends.
struct Background {
    std::vector<std::shared_ptr<net::HttpServer>> servers;
    std::vector<std::shared_ptr<void>> tasks;
};

void start_background_tasks(net::Runtime& rt, const AppState& state, Background& keep) {
    auto rest = api::start_rest_server(rt, state, app::build_api_router());
    if (!rest) {
        // The program goes on without the REST API; the reason stays visible in the status.
        log_warn("REST API not started: {}", rest.error().display());
        set_service_status(state, "rest", "ошибка: " + rest.error().display());
    } else {
        keep.servers.push_back(*rest);
    }
    keep.tasks.push_back(start_checkpoints(state));
    keep.tasks.push_back(exchange::start_database_check(state));
    keep.tasks.push_back(orders::start_stored_totals_task(state));
    keep.tasks.push_back(sync::start_sync_manager(rt, state));
    keep.tasks.push_back(sync::start_relay_client_task(state));
    keep.tasks.push_back(exchange::start_auto_backup(state));
    keep.tasks.push_back(notify::start_reminders_task(state));
}

// SIGUSR1 prints the longest database lock hold since the last one (for the benchmarks).
int wait_for_signal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    int sig = 0;
    for (;;) {
        sigwait(&set, &sig);
        if (sig != SIGUSR1) break;
        const double ms = std::chrono::duration<double, std::milli>(take_longest_database_hold()).count();
        fmt::print(stderr, "longest database lock hold: {:.3f} ms\n", ms);
        std::fflush(stderr);
    }
    log_debug("stopping on signal {}", sig);
    return 0;
}

// Ends the program's work within `bound`: every wait gives up at once (a print's browser group
// is killed, a send or a web request cut), then the servers, the pools and the background tasks
// end. What still runs after the bound ends with the process; the database discards whatever
// transaction it left open, as after any cut.
class Stopping {
public:
    explicit Stopping(std::chrono::milliseconds bound) {
        begin_stop();
        watchdog_ = std::thread([this, bound] {
            std::unique_lock lk(mu_);
            if (cv_.wait_for(lk, bound, [this] { return done_; })) return;
            std::fprintf(stderr, "tarvik: work still running after %lld ms of stopping; ending now\n",
                         static_cast<long long>(bound.count()));
            std::fflush(stderr);
            std::_Exit(0);
        });
    }
    ~Stopping() {
        {
            std::lock_guard lk(mu_);
            done_ = true;
        }
        cv_.notify_all();
        watchdog_.join();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread watchdog_;
};

void stop_everything(net::Runtime& rt, Background& background) {
    for (auto& server : background.servers) server->close();
    rt.stop();
    background.tasks.clear();
    background.servers.clear();
}

constexpr std::chrono::milliseconds kStopBound{4'500};

}  // namespace

int print_commands() {
    try {
        for (const auto& c : command_table()->commands())
            fmt::print("{}\t{}\n", c.name, c.mode == ops::Mode::Slow   ? "slow"
                                             : c.mode == ops::Mode::Wait ? "wait"
                                                                         : "sync");
        return 0;
    } catch (const std::logic_error& e) {
        log_warn("{}", e.what());
        return 1;
    }
}

int run(const RunOptions& opts) {
    // Declared before everything it bounds, so it is the last to go: the state's own end (its
    // jobs, the database closing) is bounded too.
    std::optional<Stopping> stop_bound;
    // Out of the environment before anything could copy it: /proc shows the environment, and the
    // printing browser and the opener would inherit it.
    db::take_initial_password();
    // A declaration that contradicts itself stops the start before any data is touched.
    std::shared_ptr<const shell::CommandTable> commands;
    try {
        commands = command_table();
    } catch (const std::logic_error& e) {
        log_warn("не удалось запустить программу: {}", e.what());
        return 1;
    }
    platform::return_large_blocks();
    // Signals are taken by sigwait (serve mode) or by the GTK loop, never by a worker thread.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    const shell::AppContext context = shell::generate_app_context_on_start_thread();
    auto resource_dir = platform::executable_dir();
    if (!resource_dir) {
        log_warn("не удалось запустить программу: {}", resource_dir.error().display());
        return 1;
    }
    auto startup = setup_app(*resource_dir);
    db::forget_initial_password();
    if (!startup) {
        log_warn("не удалось запустить программу: {}", startup.error().display());
        return 1;
    }

    // Sized by the processors this process may use: pinned to two, it has two.
    net::Runtime rt(net::runtime_sizes(net::usable_cpus()));
    auto state = std::make_shared<AppState>(startup->state);
    auto dispatcher = std::make_shared<shell::Dispatcher>(
        state, commands,
        shell::Executors{rt.serial_executor(), rt.pool_executor(), rt.pool_executor(), rt.wait_executor()},
        [&rt](std::chrono::milliseconds wait, std::function<void()> t) { rt.after(wait, std::move(t)); });
    auto bridge = std::make_shared<shell::Bridge>(dispatcher, startup->data_dir, shell::desktop_opener());
    bridge->set_opener_executor(rt.wait_executor());
    Background background;

    bool serve = opts.serve;
#ifdef TARVIK_WITH_DESKTOP
    if (!serve && !desktop::display_available()) serve = true;
#else
    serve = true;
#endif

    if (serve) {
        auto hub = std::make_shared<shell::EventHub>();
        state->app = std::make_shared<shell::ServeAppHandle>(hub);
        start_background_tasks(rt, *state, background);
        auto sm = shell::ServeMode::start(rt, bridge, hub, opts.port.value_or(0));
        if (!sm) {
            log_warn("не удалось открыть адрес интерфейса: {}", sm.error().display());
            return 1;
        }
        fmt::print("Данные: {}\nИнтерфейс: {}\n", startup->data_dir.string(), (*sm)->url());
        std::fflush(stdout);
        int code = wait_for_signal();
        stop_bound.emplace(kStopBound);
        stop_everything(rt, background);
        return code;
    }
#ifdef TARVIK_WITH_DESKTOP
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    int code = desktop::run_desktop(context, bridge, startup->data_dir, [&](std::shared_ptr<AppHandle> handle) {
        state->app = std::move(handle);
        start_background_tasks(rt, *state, background);
    });
    stop_bound.emplace(kStopBound);
    stop_everything(rt, background);
    return code;
#else
    return 0;
#endif
}

}  // namespace tarvik::app
