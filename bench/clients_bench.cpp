// The client list over 100k realistic cards: through the bridge and dispatcher to the reply text
// the page receives, and over loopback REST to the last byte, each against the bare SQL writing
// the same JSON by hand and against SQLite alone; the process's memory around one full list;
// phone search and duplicate detection against their bare SQL; sixteen REST clients at once
// against one on a list of 1000. Only the program's public entry points are driven.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "api/server.h"
#include "app/commands.h"
#include "client_seed.h"
#include "core/json.h"
#include "core/random.h"
#include "db/migrations.h"
#include "bare_json.h"
#include "figures.h"
#include "on_commands.h"
#include "loopback_http.h"
#include "net/runtime.h"
#include "platform/memory.h"
#include "shell/bridge.h"
#include "state/app_state.h"

using namespace tarvik;
using tarvik::bench::Target;
using tarvik::bench::compare_with_bare;
using tarvik::bench::put_int;
using tarvik::bench::put_opt;
using tarvik::bench::read_opt_int;
using tarvik::bench::read_opt_text;
using tarvik::bench::read_text;
using tarvik::bench::put_json_string;

namespace {

constexpr int kClients = 100'000;
constexpr int kSmallClients = 1'000;
constexpr int kRuns = 3;            // each time is the best of this many
constexpr int kSoloRequests = 100;  // one client, one after the other
constexpr int kCrowd = 16;          // clients at once, each on its own thread and connection
constexpr int kCrowdRequests = 25;  // per client of the crowd

unsigned app_threads() { return net::runtime_sizes(net::usable_cpus()).workers; }  // as the program

// Removed at exit, also when a failure ends the run early.
std::vector<std::filesystem::path>& temp_dirs() {
    static std::vector<std::filesystem::path> dirs;
    return dirs;
}

std::filesystem::path fresh_dir() {
    auto d = std::filesystem::temp_directory_path() / ("tarvik-bench-" + random_hex(4));
    std::filesystem::create_directories(d);
    if (temp_dirs().empty())
        std::atexit([] {
            std::error_code ec;
            for (const auto& dir : temp_dirs()) std::filesystem::remove_all(dir, ec);
        });
    temp_dirs().push_back(d);
    return d;
}

[[noreturn]] void die(std::string_view what) {
    std::fprintf(stderr, "clients_bench: %.*s\n", static_cast<int>(what.size()), what.data());
    std::exit(2);
}

// In a child process, so that nothing the seeding allocated stays in this process's memory
// figures. Called before any thread exists.
bench::SeededUsers seed_in_child(const std::filesystem::path& db_path, int clients, std::uint64_t seed) {
    int fds[2];
    if (pipe(fds) != 0) die("pipe failed");
    pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        close(fds[0]);
        int code = 1;
        {
            auto db = db::open_database(db_path.string());
            Result<bench::SeededUsers> users = std::unexpected(AppError{});
            if (db)
                users = bench::seed_installation(*db, clients, seed);
            else
                users = std::unexpected(db.error());
            if (!users)
                std::fprintf(stderr, "clients_bench: seeding failed: %s\n", users.error().display().c_str());
            else if (write(fds[1], &*users, sizeof *users) == sizeof *users)
                code = 0;
        }
        _exit(code);
    }
    close(fds[1]);
    bench::SeededUsers users;
    bool got = read(fds[0], &users, sizeof users) == sizeof users;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("seeding failed");
    return users;
}

// ---- the program, as it runs --------------------------------------------------------------------

struct Installation {
    std::filesystem::path dir;
    net::Runtime rt{app_threads()};
    std::shared_ptr<AppState> state;
    std::shared_ptr<shell::Bridge> bridge;
    std::shared_ptr<net::HttpServer> rest;

    explicit Installation(std::filesystem::path d) : dir(std::move(d)) {
        platform::return_large_blocks();  // as the program does at start
        auto db = db::open_database((dir / "tarvik.db").string());
        if (!db) die(db.error().display());
        state = std::make_shared<AppState>(
            build_app_state(std::move(*db), SyncConfig::json_defaults(), dir / "config.json", dir / "tarvik.db"));
        auto dispatcher = std::make_shared<shell::Dispatcher>(
            state, app::command_table(),
            shell::Executors{rt.serial_executor(), rt.pool_executor(), rt.pool_executor(), rt.wait_executor()});
        bridge = std::make_shared<shell::Bridge>(dispatcher, dir, shell::OpenerOps{});
        auto started = api::start_rest_server(rt, *state, app::build_api_router(), 0);
        if (!started) die(started.error().display());
        rest = *started;
    }
    ~Installation() { rest->close(); }

    // The text the bridge hands the page: {"ok":...,"value"/"error":...}.
    std::string page_call(const std::string& cmd, json::Json args) {
        std::promise<std::string> p;
        bridge->call(cmd, std::move(args), "main", [&](bool ok, shell::Reply v) { p.set_value(std::move(v).envelope(ok)); });
        return p.get_future().get();
    }
    void page_login(std::string_view login) {
        auto reply = page_call("login", {{"username", login}, {"password", bench::kBenchPassword}});
        if (!reply.starts_with("{\"ok\":true")) die("login failed: " + reply.substr(0, 200));
    }
    std::string rest_login(std::string_view login) {
        bench::LoopbackClient c(rest->port());
        json::Json body = {{"username", login}, {"password", bench::kBenchPassword}};
        auto r = c.request("POST", "/api/auth/login", {{"Content-Type", "application/json"}}, body.dump(), true);
        if (r.status != 200) die("REST login failed: " + r.body.substr(0, 200));
        return json::Json::parse(r.body).at("token").get<std::string>();
    }
};

// ---- the bare list: the same columns into values, the same JSON by hand ---------------------------

using bench::kClientColumns;
using BareRow = bench::BareClientRow;
const std::string kListSql = fmt::format("SELECT {} FROM clients WHERE deleted = 0 ORDER BY full_name", kClientColumns);

// What a superuser's list reply holds, written by hand: the stored row, then the owner's name
// and the open contact.
std::string bare_list_json(db::Db& db, std::int64_t viewer) {
    std::unordered_map<std::int64_t, std::string> owners;
    auto us = *db.prepare("SELECT id, COALESCE(NULLIF(TRIM(full_name), ''), username) FROM users");
    while (*us.step()) read_text(us.raw(), 1, owners[us.col_int(0)]);

    auto q = *db.prepare(kListSql);
    std::string out = "[";
    BareRow r;
    while (*q.step()) {
        bench::read_client_row(q.raw(), r);
        if (out.size() > 1) out += ',';
        bench::put_replication_head(out, r);
        out += ",\"full_name\":";
        put_json_string(out, r.full_name);
        out += ",\"phone\":";
        put_json_string(out, r.phone);
        out += ",\"email\":";
        put_opt(out, r.email);
        out += ",\"delivery_address\":";
        put_json_string(out, r.delivery_address);
        out += ",\"source\":";
        put_json_string(out, r.source);
        out += ",\"note\":";
        put_json_string(out, r.note);
        out += ",\"company_id\":";
        put_opt(out, r.company_id);
        out += ",\"shop_id\":";
        put_int(out, r.shop_id);
        out += ",\"created_at\":";
        put_json_string(out, r.created_at);
        out += ",\"updated_at\":";
        put_json_string(out, r.updated_at);
        out += ",\"created_by_id\":";
        put_opt(out, r.created_by_id);
        if (r.created_by_id) {
            if (auto o = owners.find(*r.created_by_id); o != owners.end()) {
                out += ",\"owner_name\":";
                put_json_string(out, o->second);
            }
        }
        out += r.created_by_id == viewer ? ",\"phone_hidden\":false,\"contact_access\":\"owner\""
                                         : ",\"phone_hidden\":false,\"contact_access\":\"permission\"";
        out += ",\"can_decide_contact\":true}";
    }
    out += ']';
    return out;
}

std::int64_t sqlite_count(db::Db& db) { return *db.scalar_int(fmt::format("SELECT count(*) FROM ({})", kListSql)); }

// Every row of a search statement read into values.
template <class... Args>
std::size_t bare_rows(db::Db& db, const std::string& sql, const Args&... args) {
    auto st = *db.query(sql, args...);
    std::size_t n = 0;
    BareRow r;
    while (*st.step()) {
        bench::read_client_row(st.raw(), r);
        ++n;
    }
    return n;
}

// ---- memory --------------------------------------------------------------------------------------

std::size_t status_bytes(std::string_view key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
            return std::stoull(line.substr(key.size() + 1)) * 1024;
    return 0;
}
std::size_t rss_now() { return status_bytes("VmRSS"); }

// VmRSS sampled every millisecond while armed, with VmHWM reset at the start as a second witness.
class PeakMeter {
public:
    PeakMeter() : thread_([this] { loop(); }) {}
    ~PeakMeter() {
        {
            std::lock_guard l(mu_);
            quit_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void arm() {
        std::ofstream("/proc/self/clear_refs") << "5";
        peak_ = rss_now();
        {
            std::lock_guard l(mu_);
            armed_ = true;
        }
        cv_.notify_all();
    }
    std::size_t disarm() {
        {
            std::lock_guard l(mu_);
            armed_ = false;
        }
        return std::max({peak_.load(), status_bytes("VmHWM"), rss_now()});
    }

private:
    void loop() {
        std::unique_lock l(mu_);
        while (!quit_) {
            if (!armed_) {
                cv_.wait(l);
                continue;
            }
            l.unlock();
            std::size_t now = rss_now();
            if (now > peak_) peak_ = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            l.lock();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    bool armed_ = false, quit_ = false;
    std::atomic<std::size_t> peak_{0};
    std::thread thread_;
};

double mb(double bytes) { return bytes / 1e6; }

void memory_figures(std::string_view what, PeakMeter& meter, std::size_t idle,
                    const std::function<std::size_t()>& list) {
    meter.arm();
    double reply = static_cast<double>(list());  // the reply is gone when this returns
    double over = static_cast<double>(meter.disarm()) - static_cast<double>(idle);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server frees its copy after the last byte
    double left = static_cast<double>(rss_now()) - static_cast<double>(idle);
    bench::figure_line(fmt::format("peak RSS during one {}", what),
                       fmt::format("+{:.1f} MB over idle = {:.2f}x the {:.1f} MB reply", mb(over), over / reply,
                                   mb(reply)),
                       over / reply, Target::at_most(2.5));
    bench::figure_line(fmt::format("RSS after one {}", what), fmt::format("{:+.1f} MB over idle", mb(left)), mb(left),
                       Target::at_most(20, " MB"));
}

// ---- the figures ---------------------------------------------------------------------------------

void list_figures(const std::filesystem::path& dir, const bench::SeededUsers& users) {
    PeakMeter meter;  // its thread belongs to the idle figure too
    Installation inst(dir);
    auto bare_db = *db::open_database((dir / "tarvik.db").string());
    const std::string token = inst.rest_login(bench::kAdminLogin);
    inst.page_login(bench::kAdminLogin);  // a REST sign-in leaves the window's session alone
    const bench::Headers auth{{"Authorization", "Bearer " + token}};
    bench::LoopbackClient client(inst.rest->port());
    auto page_list = [&] {
        auto reply = inst.page_call("list_clients", json::Json::object());
        if (!reply.starts_with("{\"ok\":true")) die("list_clients failed: " + reply.substr(0, 200));
        return reply;
    };
    auto rest_list = [&](bool keep = false) {
        auto r = client.request("GET", "/api/clients", auth, {}, keep);
        if (r.status != 200) die(fmt::format("GET /api/clients answered {}", r.status));
        return r;
    };

    const std::size_t idle = rss_now();
    bench::figure_line("idle RSS, 100k clients, superuser signed in", fmt::format("{:.1f} MB", mb(idle)), mb(idle),
                       Target::at_most(100, " MB"));
    memory_figures("list_clients (dispatcher) of 100k", meter, idle, [&] { return page_list().size(); });
    memory_figures("GET /api/clients of 100k", meter, idle, [&] { return rest_list().body_bytes; });
    {
        // Lists at once: each goes out in pieces as its rows are read, so memory does not grow
        // with their number.
        std::vector<std::unique_ptr<bench::LoopbackClient>> crowd;
        for (int i = 0; i < kCrowd; ++i) crowd.push_back(std::make_unique<bench::LoopbackClient>(inst.rest->port()));
        std::atomic<std::size_t> bytes{0};
        meter.arm();
        {
            std::latch start(kCrowd);
            std::vector<std::jthread> threads;
            for (auto& c : crowd)
                threads.emplace_back([&, c = c.get()] {
                    start.arrive_and_wait();
                    auto r = c->request("GET", "/api/clients", auth);
                    if (r.status != 200) die(fmt::format("GET /api/clients answered {}", r.status));
                    bytes += r.body_bytes;
                });
        }
        const double peak = static_cast<double>(meter.disarm());
        bench::figure_line(fmt::format("peak RSS during {} GET /api/clients of 100k at once", kCrowd),
                           fmt::format("{:.1f} MB ({:+.1f} MB over idle) for {:.0f} MB of replies", mb(peak),
                                       mb(peak - static_cast<double>(idle)), mb(static_cast<double>(bytes))),
                           mb(peak), Target::at_most(512, " MB"));
    }

    std::size_t reply_size = 0;
    {
        const std::string bare = bare_list_json(bare_db, users.admin);
        const std::string page = page_list();
        reply_size = page.size();
        compare_with_bare("list_clients", page, "{\"ok\":true,\"value\":" + bare + "}");
        compare_with_bare("GET /api/clients", rest_list(true).body, bare);
    }
    // A manager sees the phones of a tenth of the cards and of those granted, so masking does
    // its work; the baseline is still the superuser's bare list, hence no bound for that case.
    auto as_manager = [&](auto&& f) {
        inst.page_login(bench::kManagerLogin);
        double t = bench::seconds_of(f);
        inst.page_login(bench::kAdminLogin);
        return t;
    };
    auto t = bench::best_in_turns(
        kRuns, {bench::timed([&] { benchmark::DoNotOptimize(bare_list_json(bare_db, users.admin)); }),
                // The scan alone on the commands' thread, where the command scans: the same scan on
                // two threads of this machine can differ by half.
                bench::timed([&] {
                    bench::on_commands(inst.rt, [&] { benchmark::DoNotOptimize(sqlite_count(bare_db)); });
                }),
                bench::timed([&] { benchmark::DoNotOptimize(page_list()); }),
                bench::timed([&] { rest_list(); }),
                [&] { return as_manager([&] { benchmark::DoNotOptimize(page_list()); }); }});
    const double t_bare = t[0], t_sqlite = t[1], t_page = t[2], t_rest = t[3], t_masked = t[4];
    const std::string page_what =
        fmt::format("list_clients (dispatcher) 100k, {:.1f} MB reply", mb(static_cast<double>(reply_size)));
    bench::ratio_line(page_what, t_page, "bare", t_bare, Target::at_most(1.5));
    bench::ratio_line(page_what, t_page, "SQLite alone", t_sqlite, Target::at_most(3));
    bench::ratio_line("GET /api/clients 100k, superuser token", t_rest, "bare", t_bare, Target::at_most(1.5));
    bench::ratio_line("GET /api/clients 100k, superuser token", t_rest, "SQLite alone", t_sqlite, Target::at_most(3));
    bench::ratio_line("list_clients (dispatcher) 100k, sales manager, most phones masked", t_masked,
                      "superuser's bare", t_bare, Target::none());

    // A plain command of the page while its list of 100k is read: the list reads on a reader
    // connection off the commands' thread, so the command need not wait for it.
    double slowest = 0;
    int calls = 0;
    for (int run = 0; run < kRuns; ++run) {
        std::promise<void> listed;
        auto done = listed.get_future();
        inst.bridge->call("list_clients", json::Json::object(), "main", [&](bool, shell::Reply) { listed.set_value(); });
        while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            const double took = bench::seconds_of([&] {
                if (!inst.page_call("get_notify_settings", json::Json::object()).starts_with("{\"ok\":true"))
                    die("get_notify_settings failed");
            });
            slowest = std::max(slowest, took);
            ++calls;
        }
    }
    bench::figure_line(fmt::format("get_notify_settings while list_clients 100k is read, slowest of {}", calls),
                       bench::duration_text(slowest), slowest * 1000, Target::at_most(50, " ms"));

    // Searches: twenty rows through the command against the bare statement reading them.
    const std::string phone_sql = fmt::format(
        "SELECT {} FROM clients WHERE deleted = 0 AND digits_only(phone) LIKE ?1 ORDER BY full_name LIMIT 20",
        kClientColumns);
    const std::string dup_sql = fmt::format(
        "SELECT {} FROM clients WHERE deleted = 0 AND (digits_only(phone) LIKE ?1 OR fold_lower(full_name) LIKE ?2) "
        "ORDER BY full_name LIMIT 20",
        kClientColumns);
    // The bare scans run on the commands' own thread, as the commands do.
    const json::Json phone_args = {{"phone", "912"}};
    const json::Json dup_args = {{"phone", "912"}, {"name", "ИВАНОВА АННА"}};
    auto command = [&](const char* cmd, const json::Json& args) {
        if (!inst.page_call(cmd, args).starts_with("{\"ok\":true")) die(fmt::format("{} failed", cmd));
    };
    auto found = bench::best_in_turns(
        5, {bench::timed([&] {
                bench::on_commands(inst.rt, [&] { benchmark::DoNotOptimize(bare_rows(bare_db, phone_sql, "%912%")); });
            }),
            bench::timed([&] {
                bench::on_commands(inst.rt, 
                    [&] { benchmark::DoNotOptimize(bare_rows(bare_db, dup_sql, "%912%", "%иванова анна%")); });
            }),
            [&] { return as_manager([&] { command("search_clients_by_phone", phone_args); }); },
            [&] { return as_manager([&] { command("find_client_duplicates", dup_args); }); },
            bench::timed([&] { command("search_clients_by_phone", phone_args); })});
    const double t_phone_bare = found[0], t_dup_bare = found[1], t_phone_manager = found[2],
                 t_dup_manager = found[3], t_phone_admin = found[4];
    bench::ratio_line("search_clients_by_phone \"912\" (dispatcher) 100k, sales manager", t_phone_manager,
                      "bare LIKE", t_phone_bare, Target::at_most(1.5));
    bench::ratio_line("search_clients_by_phone \"912\" (dispatcher) 100k, superuser", t_phone_admin, "bare LIKE",
                      t_phone_bare, Target::at_most(1.5));
    bench::ratio_line("find_client_duplicates (dispatcher) 100k, sales manager", t_dup_manager, "bare LIKE",
                      t_dup_bare, Target::at_most(1.5));
}

void crowd_figure(const std::filesystem::path& dir) {
    Installation inst(dir);
    const std::string token = inst.rest_login(bench::kAdminLogin);
    const bench::Headers auth{{"Authorization", "Bearer " + token}};
    auto get = [&](bench::LoopbackClient& c) {
        if (c.request("GET", "/api/clients", auth).status != 200) die("GET /api/clients failed");
    };

    bench::LoopbackClient solo(inst.rest->port());
    get(solo);
    std::vector<std::unique_ptr<bench::LoopbackClient>> crowd;
    for (int i = 0; i < kCrowd; ++i) {
        crowd.push_back(std::make_unique<bench::LoopbackClient>(inst.rest->port()));
        get(*crowd.back());
    }
    auto one = [&] {
        for (int i = 0; i < kSoloRequests; ++i) get(solo);
    };
    auto all = [&] {
        std::latch start(kCrowd + 1);
        std::vector<std::jthread> threads;
        for (auto& c : crowd)
            threads.emplace_back([&, c = c.get()] {
                start.arrive_and_wait();
                for (int i = 0; i < kCrowdRequests; ++i) get(*c);
            });
        start.arrive_and_wait();
    };  // the threads join before it returns, inside the time
    auto t = bench::best_in_turns(kRuns, {bench::timed(one), bench::timed(all)});
    const double t_solo = t[0], t_crowd = t[1];

    double solo_rate = kSoloRequests / t_solo, crowd_rate = kCrowd * kCrowdRequests / t_crowd;
    bench::figure_line(fmt::format("GET /api/clients of 1000, {} keep-alive clients at once", kCrowd),
                       fmt::format("{:.0f} req/s = {:.2f}x one client ({:.0f} req/s)", crowd_rate,
                                   crowd_rate / solo_rate, solo_rate),
                       crowd_rate / solo_rate, Target::at_least(4));
}

}  // namespace

int main() {
    const auto big = fresh_dir(), small = fresh_dir();
    const auto users = seed_in_child(big / "tarvik.db", kClients, 20240601);
    seed_in_child(small / "tarvik.db", kSmallClients, 20240602);
    list_figures(big, users);
    crowd_figure(small);
    return bench::any_failed() ? 1 : 0;
}
