// The clients view's first rows (`GET /api/clients/first`, 200 rows by name with the count) over
// loopback REST, at 10,000 and at 100,000 realistic cards, as the sales manager whose phones
// are masked: the stored name keys make it a range of an index, so its cost must not grow
// with the number of cards.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/server.h"
#include "app/commands.h"
#include "client_seed.h"
#include "core/json.h"
#include "core/random.h"
#include "db/migrations.h"
#include "figures.h"
#include "loopback_http.h"
#include "net/runtime.h"
#include "state/app_state.h"

using namespace tarvik;
using tarvik::bench::Target;

namespace {

constexpr int kBig = 100'000;
constexpr int kSmall = 10'000;
constexpr int kCalls = 50;   // per round, one keep-alive connection
constexpr int kRounds = 5;   // the median round
constexpr double kTargetMs = 300;
constexpr double kGrowthTarget = 1.2;
constexpr int kTradePoints = 10;  // as bench::seed_installation makes them

[[noreturn]] void die(std::string_view what) {
    std::fprintf(stderr, "clients_first_bench: %.*s\n", static_cast<int>(what.size()), what.data());
    std::exit(2);
}

std::filesystem::path fresh_dir() {
    static std::vector<std::filesystem::path> dirs;
    auto d = std::filesystem::temp_directory_path() / ("tarvik-bench-" + random_hex(4));
    std::filesystem::create_directories(d);
    if (dirs.empty())
        std::atexit([] {
            std::error_code ec;
            for (const auto& made : dirs) std::filesystem::remove_all(made, ec);
        });
    dirs.push_back(d);
    return d;
}

struct Installation {
    std::filesystem::path dir;
    net::Runtime rt{std::clamp(std::thread::hardware_concurrency(), 2u, 8u)};
    std::shared_ptr<AppState> state;
    std::shared_ptr<net::HttpServer> rest;
    std::string token;

    Installation(int clients, std::uint64_t seed) : dir(fresh_dir()) {
        const auto path = (dir / "tarvik.db").string();
        {
            auto db = db::open_database(path);
            if (!db) die(db.error().display());
            if (auto seeded = bench::seed_installation(*db, clients, seed); !seeded) die(seeded.error().display());
        }
        auto db = db::open_database(path);
        if (!db) die(db.error().display());
        state = std::make_shared<AppState>(
            build_app_state(std::move(*db), SyncConfig::json_defaults(), dir / "config.json", dir / "tarvik.db"));
        auto started = api::start_rest_server(rt, *state, app::build_api_router(), 0);
        if (!started) die(started.error().display());
        rest = *started;
        bench::LoopbackClient c(rest->port());
        json::Json body = {{"username", bench::kManagerLogin}, {"password", bench::kBenchPassword}};
        auto r = c.request("POST", "/api/auth/login", {{"Content-Type", "application/json"}}, body.dump(), true);
        if (r.status != 200) die("REST login failed: " + r.body.substr(0, 200));
        token = json::Json::parse(r.body).at("token").get<std::string>();
    }
    ~Installation() { rest->close(); }

    // Seconds per run of the route's two statements alone, on a connection of its own.
    double bare_per_call() {
        auto db = db::open_reader((dir / "tarvik.db").string());
        if (!db) die(db.error().display());
        return bench::seconds_of([&] {
                   for (int i = 0; i < kCalls; ++i) {
                       // The first rows of each trade point, which the route merges.
                       for (int shop = 1; shop <= kTradePoints; ++shop) {
                           auto rows = db->prepare_cached(
                               "SELECT * FROM clients WHERE shop_id = ?1 AND deleted = 0 "
                               "ORDER BY name_key, full_name COLLATE name_order, full_name, id LIMIT 200");
                           if (!rows) die(rows.error().display());
                           rows->bind(1, shop);
                           while (*rows->step()) {
                           }
                           (void)rows->reset();
                       }
                       if (!db->scalar_int("SELECT SUM(live) FROM client_live_counts")) die("count failed");
                   }
               }) /
               kCalls;
    }

    // Seconds per call over kCalls calls on one connection.
    double per_call() {
        bench::LoopbackClient c(rest->port());
        const bench::Headers auth = {{"Authorization", "Bearer " + token}};
        return bench::seconds_of([&] {
                   for (int i = 0; i < kCalls; ++i) {
                       auto r = c.request("GET", "/api/clients/first?count=200", auth);
                       if (r.status != 200) die(fmt::format("GET /api/clients/first: {}", r.status));
                   }
               }) /
               kCalls;
    }
};

}  // namespace

int main() {
    Installation big(kBig, 20240601), small(kSmall, 20240602);
    // The first call of each prepares its statements and warms the cache.
    big.per_call();
    small.per_call();
    auto t = bench::median_in_turns(kRounds, {[&] { return big.per_call(); }, [&] { return small.per_call(); }});
    bench::figure_line("GET /api/clients/first (200 rows) at 100,000 clients", bench::duration_text(t[0]),
                       t[0] * 1e3, Target::at_most(kTargetMs, " ms"));
    bench::figure_line("GET /api/clients/first (200 rows) at 100,000 clients over at 10,000",
                       fmt::format("{} / {} = {:.2f}x", bench::duration_text(t[0]), bench::duration_text(t[1]),
                                   t[0] / t[1]),
                       t[0] / t[1], Target::at_most(kGrowthTarget));
    auto bare = bench::median_in_turns(kRounds, {[&] { return big.bare_per_call(); }, [&] { return small.bare_per_call(); }});
    bench::figure_line("its SQL alone (the rows and the count) at 100,000 / at 10,000 clients",
                       fmt::format("{} / {}", bench::duration_text(bare[0]), bench::duration_text(bare[1])),
                       bare[0] / bare[1], Target::none());
    return bench::any_failed() ? 1 : 0;
}
