// Every long list and report route over one installation (100,000 clients, 100,000 orders of
// three lines, ten trade points, 5,000 products, 100,000 stock movements), over loopback REST to
// the last byte, against what a user would write by hand: Python's sqlite3 running the route's
// own statement over the same file and fetchall()ing its rows, no JSON (bench/bare_fetch.py);
// and against SQLite alone stepping the same statement and reading every column. The route, the
// Python fetch and SQLite alone run in turns, a warm-up round first, each figure the median of
// three.
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "catalog/stock_store.h"
#include "clients/store.h"
#include "core/json.h"
#include "core/random.h"
#include "core/time.h"
#include "figures.h"
#include "loopback_http.h"
#include "order_seed.h"
#include "orders/status.h"
#include "orders/store.h"
#include "program.h"
#include "stock_seed.h"

#ifndef TARVIK_BENCH_DIR
#error "TARVIK_BENCH_DIR names the folder of bare_fetch.py"
#endif

using namespace tarvik;
using bench::Target;

namespace {

using bench::die;
using bench::must;
namespace seed = bench::orders;

constexpr int kClients = 100'000;
constexpr int kMovements = 100'000;
constexpr int kRounds = 3;  // each figure is the median of this many, after one warm-up round

// The stock journal over the order seed's products and trade points, with the levels it leads
// to; the same seed gives the same rows.
void seed_movements(db::Db& db) {
    std::mt19937_64 rng(20241203);
    auto below = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
    const std::int64_t admin = must(db.scalar_int("SELECT id FROM users WHERE username = ?1", seed::kLogin), "admin");
    constexpr std::string_view comments[] = {"", "", "", "Поставка от фабрики, накладная № 4512",
                                             "Возврат по гарантии: \"скол на фасаде\"", "Инвентаризация\nстеллаж 3"};
    auto tx = must(db::Transaction::begin(db), "begin");
    auto [movement, level] = bench::prepare_stock_writers(db);
    const std::string device = uuid_v4();
    SysTime t = SysTime(std::chrono::seconds(1704100000));
    for (int i = 0; i < kMovements; ++i) {
        t += std::chrono::seconds(60 + below(600));
        const std::string now = format_rfc3339(t + std::chrono::nanoseconds(below(1'000'000'000)));
        const std::int64_t p = 1 + below(seed::kProducts), s = 1 + below(seed::kShops);
        const int r = below(100);
        std::string_view type = r < 40 ? "incoming" : r < 75 ? "outgoing" : r < 90 ? "transfer" : "adjustment";
        std::int64_t qty = 1 + below(r < 40 ? 40 : 8);
        if (type == "outgoing") qty = -qty;
        std::optional<std::int64_t> target, order, author;
        if (type == "transfer") target = 1 + (s % seed::kShops);
        if (type == "outgoing" && below(3) == 0) order = 1 + below(seed::kOrders);
        if (below(20) != 0) author = admin;
        movement.bind_all(uuid_v4(), uuid_v4(), now, device, qty, type,
                          comments[static_cast<std::size_t>(below(std::size(comments)))], author, order, p, s, target);
        must(movement.run(), "movement");
        must(movement.reset(), "movement");
        auto apply = [&](std::int64_t shop, std::int64_t delta) {
            level.bind_all(uuid_v4_hex(), uuid_v4(), now, device, delta, p, shop);
            must(level.run(), "level");
            must(level.reset(), "level");
        };
        if (target) {
            apply(s, -qty);
            apply(*target, qty);
        } else {
            apply(s, qty);
        }
    }
    must(db.execute("UPDATE stock_movements SET deleted = 1 WHERE rowid % 211 = 0"), "deleted");
    must(tx.commit(), "commit");
    must(db.exec_batch("ANALYZE"), "analyze");
}

// bench/bare_fetch.py in a child process of its own, one statement per request.
class PythonFetch {
public:
    explicit PythonFetch(const std::filesystem::path& db_path) {
        int to[2], from[2];
        if (pipe(to) != 0 || pipe(from) != 0) die("pipe failed");
        pid_ = fork();
        if (pid_ < 0) die("fork failed");
        if (pid_ == 0) {
            dup2(to[0], 0);
            dup2(from[1], 1);
            close(to[0]);
            close(to[1]);
            close(from[0]);
            close(from[1]);
            const std::string script = std::string(TARVIK_BENCH_DIR) + "/bare_fetch.py";
            execlp("python3", "python3", script.c_str(), db_path.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(to[0]);
        close(from[1]);
        in_ = fdopen(to[1], "w");
        out_ = fdopen(from[0], "r");
    }
    ~PythonFetch() {
        std::fputs("\n", in_);
        std::fclose(in_);
        std::fclose(out_);
        waitpid(pid_, nullptr, 0);
    }
    PythonFetch(const PythonFetch&) = delete;
    PythonFetch& operator=(const PythonFetch&) = delete;

    struct Fetched {
        double seconds = 0;
        std::size_t rows = 0;
    };
    Fetched run(const std::string& sql, const json::Json& params) {
        const json::Json req = {{"sql", sql}, {"params", params}};
        std::fputs((req.dump() + "\n").c_str(), in_);
        std::fflush(in_);
        char line[256];
        if (!std::fgets(line, sizeof line, out_)) die("bare_fetch.py gave no answer (is python3 there?)");
        auto reply = json::Json::parse(line);
        return {reply.at("seconds").get<double>(), reply.at("rows").get<std::size_t>()};
    }

private:
    pid_t pid_ = -1;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
};

// SQLite alone: the statement prepared, stepped, and every column of every row read as the
// value it holds.
std::size_t sqlite_alone(db::Db& db, const std::string& sql, const json::Json& params) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db.raw(), sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK)
        die("prepare failed: " + sql);
    for (std::size_t i = 0; i < params.size(); ++i) {
        const int at = static_cast<int>(i) + 1;
        if (params[i].is_number_integer())
            sqlite3_bind_int64(st, at, params[i].get<std::int64_t>());
        else
            sqlite3_bind_text(st, at, params[i].get_ref<const std::string&>().c_str(), -1, SQLITE_TRANSIENT);
    }
    std::size_t rows = 0, bytes = 0;
    const int cols = sqlite3_column_count(st);
    while (sqlite3_step(st) == SQLITE_ROW) {
        ++rows;
        for (int c = 0; c < cols; ++c) switch (sqlite3_column_type(st, c)) {
                case SQLITE_INTEGER: bytes += static_cast<std::size_t>(sqlite3_column_int64(st, c) & 1); break;
                case SQLITE_FLOAT: bytes += sqlite3_column_double(st, c) > 0; break;
                case SQLITE_TEXT:
                    bytes += sqlite3_column_text(st, c) != nullptr;
                    bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
                    break;
                default: break;
            }
    }
    sqlite3_finalize(st);
    benchmark::DoNotOptimize(bytes);
    return rows;
}

struct RouteCase {
    std::string what;    // "GET /api/clients?shop_id=1"
    std::string target;  // the request target
    std::string sql;     // the statement the route runs
    json::Json params;
};

// The text of the statement the store prepares for the route, read back from SQLite.
std::string sql_of(Result<db::Statement> st) {
    auto s = must(std::move(st), "statement");
    return sqlite3_sql(s.raw());
}

// The revenue report's statement as reports/queries builds it.
std::string revenue_sql(bool one_shop) {
    return fmt::format(
        "SELECT COALESCE(s.name, '(без точки)') AS shop__name, SUM(o.total_amount) AS total FROM orders o "
        "LEFT JOIN shops s ON s.id = o.shop_id AND s.deleted = 0 "
        "WHERE o.deleted = 0 AND o.status IN {} AND local_day(o.created_at) >= ?1 AND local_day(o.created_at) <= ?2{} "
        "GROUP BY s.id ORDER BY total DESC",
        orders::kRevenueStatusList, one_shop ? " AND o.shop_id = ?3" : "");
}

// `only`: the routes whose target holds it (for a profile of one), each `rounds` times.
void figures(const std::filesystem::path& dir, std::string_view only, int rounds) {
    bench::Program inst(dir, std::string(seed::kLogin), std::string(seed::kPassword));
    auto bare_db = must(db::open_database((dir / "tarvik.db").string()), "bare connection");
    const bench::Headers auth{{"Authorization", "Bearer " + inst.rest_login()}};
    bench::LoopbackClient client(inst.rest->port());
    PythonFetch python(dir / "tarvik.db");

    const std::int64_t shop = 1;
    // The three years of the seed's orders, as the report benchmark asks for them.
    const std::string from = "2023-01-01", to = "2026-12-31", period = "date_from=2023-01-01&date_to=2026-12-31";
    const json::Json one = json::Json::array({shop}), none = json::Json::array();
    std::vector<RouteCase> cases = {
        {"GET /api/clients?shop_id=1", "/api/clients?shop_id=1", sql_of(clients::select_clients(bare_db, shop)), one},
        {"GET /api/clients", "/api/clients", sql_of(clients::select_clients(bare_db, std::nullopt)), none},
        {"GET /api/stock?shop_id=1", "/api/stock?shop_id=1", sql_of(catalog::select_product_stock(bare_db, shop)), one},
        {"GET /api/stock", "/api/stock", sql_of(catalog::select_product_stock(bare_db, std::nullopt)), none},
        {"GET /api/stock-movements?shop_id=1", "/api/stock-movements?shop_id=1",
         sql_of(catalog::select_stock_movements(bare_db, shop)), one},
        {"GET /api/stock-movements", "/api/stock-movements",
         sql_of(catalog::select_stock_movements(bare_db, std::nullopt)), none},
        {"GET /api/orders?shop_id=1", "/api/orders?shop_id=1", sql_of(orders::select_orders(bare_db, shop)), one},
        {"GET /api/orders", "/api/orders", sql_of(orders::select_orders(bare_db, std::nullopt)), none},
        {"GET /api/reports/revenue, three years", "/api/reports/revenue?" + period, revenue_sql(false),
         json::Json::array({from, to})},
        {"GET /api/reports/revenue?shop_id=1, three years", "/api/reports/revenue?shop_id=1&" + period,
         revenue_sql(true), json::Json::array({from, to, shop})},
    };

    auto get = [&](const std::string& target, bool keep) {
        auto r = client.request("GET", target, auth, {}, keep);
        if (r.status != 200) die(fmt::format("GET {} answered {}", target, r.status));
        return r;
    };
    for (const auto& c : cases) {
        if (!only.empty() && c.target.find(only) == std::string::npos) continue;
        // The baselines are fair only while they read the rows the route sends.
        const auto reply = get(c.target, true);
        const std::size_t route_rows = json::Json::parse(reply.body).size();
        const std::size_t py_rows = python.run(c.sql, c.params).rows;
        const std::size_t sqlite_rows = sqlite_alone(bare_db, c.sql, c.params);
        if (route_rows != py_rows || route_rows != sqlite_rows)
            die(fmt::format("{}: the route sent {} rows, Python fetched {}, SQLite stepped {}", c.what, route_rows,
                            py_rows, sqlite_rows));
        std::vector<std::function<double()>> turns = {
            bench::timed([&] { get(c.target, false); }),
            [&] { return python.run(c.sql, c.params).seconds; },
            bench::timed([&] { sqlite_alone(bare_db, c.sql, c.params); }),
        };
        for (auto& f : turns) f();  // the warm-up round
        const auto t = bench::median_in_turns(rounds, turns);
        const std::string what = fmt::format("{}, {} rows, {:.1f} MB", c.what, route_rows,
                                             static_cast<double>(reply.body_bytes) / 1e6);
        bench::ratio_line(what, t[0], "Python fetchall", t[1], Target::at_most(1.2));
        bench::ratio_line(what, t[0], "SQLite alone", t[2], Target::at_most(2));
    }
}

}  // namespace

// With arguments, `lists_bench <target part> <rounds>` measures only those routes.
int main(int argc, char** argv) {
    const auto dir = bench::fresh_dir();
    {
        auto db = must(db::open_database((dir / "tarvik.db").string()), "open");
        seed::seed(db);
        seed::seed_clients(db, kClients);
        seed_movements(db);
        must(db.exec_batch("ANALYZE"), "analyze");
    }
    figures(dir, argc > 1 ? argv[1] : "", argc > 2 ? std::atoi(argv[2]) : kRounds);
    return bench::any_failed() ? 1 : 0;
}
