// The permission test and the audit query against the bare indexed SQL they stand on, over a
// database with a million audit rows; the REST audit page is set against the same bare query.
#include <benchmark/benchmark.h>


#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "app/commands.h"
#include "api/server.h"
#include "state/app_state.h"
#include "db/migrations.h"
#include "net/runtime.h"
#include "core/random.h"
#include "figures.h"
#include "support/http_client.h"
#include "users/audit_query.h"
#include "users/permissions.h"
#include "users/store.h"

using namespace tarvik;

namespace {

// The rows are numbered from 1 and stamped one minute apart, so a million of them cover about 694
// days from mid-November 2023. The labels in main say 1M and must follow a change here.
constexpr int kAuditRows = 1'000'000;
// The constructor stores this in the token table and the REST case sends it as its bearer token,
// so both use the one constant.
constexpr const char* kToken = "bench-token";

// Holds the database, the state and a running server shared by all cases. Members are destroyed in
// reverse order, so the server handle goes before the state and the runtime it was started with;
// keep it declared after them.
struct Installation {
    // The random suffix gives each run its own directory, which the destructor removes again.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tarvik-bench-" + random_hex(4));
    net::Runtime rt{2};
    std::unique_ptr<AppState> state;
    std::shared_ptr<net::HttpServer> server;
    std::int64_t clerk = 0;           // three roles, one of them for one shop
    std::int64_t order_view_id = 0;   // permission id of the tested codename

    // The handle from lock_db is kept to the end of the constructor, so filling the tables and
    // starting the server happen under it. ANALYZE comes after the bulk insert so that the
    // planner's statistics reflect the million rows.
    Installation() {
        std::filesystem::create_directories(dir);
        auto db = db::open_database((dir / "tarvik.db").string());
        if (!db) throw std::runtime_error(db.error().display());
        state = std::make_unique<AppState>(build_app_state(std::move(*db), SyncConfig::json_defaults(),
                                                           dir / "config.json", dir / "tarvik.db"));
        auto conn = lock_db(*state);
        clerk = users::insert_user(*conn, {"clerk", "", "", "pw", true, false}, std::nullopt)->id;
        (void)conn->execute(
            "INSERT INTO shops (record_uid, updated_utc, device_id, name, created_at, updated_at) "
            "VALUES ('s', 't', 'd', 's', 't', 't')");
        // Has to follow the insert directly, since any later insert on this connection would
        // change the value.
        std::int64_t shop = conn->last_insert_rowid();
        // The roles must already exist under these names, because the result is dereferenced at
        // once. Only "Кладовщик" is tied to the shop; the other two are granted without one.
        for (const char* name : {"Менеджер по продажам", "Кладовщик", "Наблюдатель"}) {
            auto role = users::find_role_by_name(*conn, name);
            (void)users::upsert_user_role(*conn, clerk, (*role)->id, std::string_view(name) == "Кладовщик" ? std::optional(shop) : std::nullopt,
                                          std::nullopt);
        }
        // Resolved once here, so the bare permission query starts from the id and skips the
        // codename look-up.
        order_view_id = (*users::fetch_permission_by_codename(*conn, "order:view"))->id;
        (void)conn->exec_batch(fmt::format(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
            "INSERT INTO audit_log (entity_type, entity_id, action, changes, user_id, user_ip, timestamp) "
            "SELECT CASE i % 5 WHEN 0 THEN 'backup' WHEN 1 THEN 'contact_access' WHEN 2 THEN 'order' "
            "WHEN 3 THEN 'client' ELSE 'lead' END, i % 1000, CASE i % 4 WHEN 0 THEN 'create' WHEN 1 THEN "
            "'delete' WHEN 2 THEN 'restore' ELSE 'scope_grant' END, '{{\"n\":' || i || '}}', 1, '127.0.0.1', "
            "strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + i * 60, 'unixepoch') FROM n",
            kAuditRows));
        (void)conn->exec_batch("ANALYZE");
        state->tokens->lock()->emplace(kToken, 1);  // the initial account: an active superuser
        auto started = api::start_rest_server(rt, *state, app::build_api_router(), 0);
        if (!started) throw std::runtime_error(started.error().display());
        server = *started;
    }
    ~Installation() {
        // This runs before any member is destroyed, so the server is closed while the state it
        // serves still exists.
        server->close();
        std::filesystem::remove_all(dir);
    }
};

// Built on the first call and shared from then on. The cases call it ahead of their loops, which
// keeps the seeding out of the timings.
Installation& installation() {
    static Installation i;
    return i;
}

const users::AuditFilter& bench_filter() {
    // The seed gives one row a minute and one in five is a backup: March 2024 has 44640 minutes,
    // so 8928 rows match. The page returns 200 of them, while the count has to cover them all.
    static const users::AuditFilter f = [] {
        users::AuditFilter filter;
        filter.entity_type = "backup";
        filter.date_from = "2024-03-01";
        filter.date_to = "2024-03-31";
        filter.limit = 200;
        return filter;
    }();
    return f;
}

// The page and count the filter above builds, written out by hand.
constexpr const char* kBarePage =
    "SELECT al.id, al.entity_type, al.entity_id, al.action, al.changes, al.user_id, u.username, al.user_ip, "
    "al.timestamp, al.shop_id FROM audit_log al LEFT JOIN users u ON u.id = al.user_id "
    "WHERE al.entity_type = ?1 AND al.timestamp >= ?2 AND al.timestamp < ?3 ORDER BY al.id DESC LIMIT 200";
// The upper bound is exclusive, so the callers bind 2024-04-01 where the filter says date_to
// 2024-03-31. Stamps are ISO text, whose text order is time order, so the last minute of March
// still falls inside.
constexpr const char* kBareCount =
    "SELECT COUNT(*) FROM audit_log al WHERE al.entity_type = ?1 AND al.timestamp >= ?2 AND al.timestamp < ?3";

void BM_UserHasPermission(benchmark::State& s) {
    auto& inst = installation();
    // Locked once for the whole case, so the loop measures the operation without the cost of
    // locking.
    auto db = lock_db(*inst.state);
    for (auto _ : s) benchmark::DoNotOptimize(*users::user_has_permission(*db, inst.clerk, "order:view"));
}

void BM_BarePermissionQuery(benchmark::State& s) {
    auto& inst = installation();
    auto db = lock_db(*inst.state);
    for (auto _ : s) {
        // The first column tells whether any role denies, the second whether any allows, and a
        // denial wins. Rows with denied 0 and 0 give (0, 1), allowed; 0 and 1 give (1, 1),
        // refused; no rows give (0, 0) through COALESCE, also refused.
        auto st = db->query(
            "SELECT COALESCE(MAX(rp.denied), 0), COALESCE(MAX(CASE WHEN rp.denied = 0 THEN 1 ELSE 0 END), 0) "
            "FROM user_roles ur JOIN role_permissions rp ON rp.role_id = ur.role_id "
            "WHERE ur.user_id = ?1 AND rp.permission_id = ?2",
            inst.clerk, inst.order_view_id);
        (void)st->step();
        benchmark::DoNotOptimize(st->col_int(0) == 0 && st->col_int(1) != 0);
    }
}

void BM_AuditPage(benchmark::State& s) {
    auto& inst = installation();
    auto db = lock_db(*inst.state);
    for (auto _ : s) benchmark::DoNotOptimize(users::fetch_audit_page(*db, bench_filter())->size());
}

void BM_BareAuditPage(benchmark::State& s) {
    auto& inst = installation();
    auto db = lock_db(*inst.state);
    for (auto _ : s) {
        auto st = db->query(kBarePage, "backup", "2024-03-01", "2024-04-01");
        std::size_t n = 0;
        while (*st->step()) {
            // Column 4 is changes, the JSON text, read so that the bare side also fetches a value
            // from each row.
            benchmark::DoNotOptimize(st->col_text(4));
            ++n;
        }
        benchmark::DoNotOptimize(n);
    }
}

void BM_AuditCount(benchmark::State& s) {
    auto& inst = installation();
    auto db = lock_db(*inst.state);
    for (auto _ : s) benchmark::DoNotOptimize(*users::count_audit(*db, bench_filter()));
}

void BM_BareAuditCount(benchmark::State& s) {
    auto& inst = installation();
    auto db = lock_db(*inst.state);
    for (auto _ : s) benchmark::DoNotOptimize(*db->scalar_int(kBareCount, "backup", "2024-03-01", "2024-04-01"));
}

void BM_BareAuditPageAndCount(benchmark::State& s) {
    auto& inst = installation();
    auto db = lock_db(*inst.state);
    for (auto _ : s) {
        // Page and count run in the same iteration, since this is the yardstick for the REST page.
        auto st = db->query(kBarePage, "backup", "2024-03-01", "2024-04-01");
        while (*st->step()) benchmark::DoNotOptimize(st->col_text(4));
        benchmark::DoNotOptimize(*db->scalar_int(kBareCount, "backup", "2024-03-01", "2024-04-01"));
    }
}


void BM_RestAuditPage(benchmark::State& s) {
    // No database handle is held here, unlike in the other cases: the server answers from the same
    // state and needs the database itself.
    auto& inst = installation();
    // The port is taken from the running server, so nothing depends on a fixed number.
    test::HttpClient client(inst.server->port());
    const test::Headers auth{{"Authorization", std::string("Bearer ") + kToken}};
    // Repeats bench_filter as query text, so the two have to change together for the comparison to
    // hold.
    const std::string target = "/api/audit?entity_type=backup&date_from=2024-03-01&date_to=2024-03-31&limit=200";
    for (auto _ : s) benchmark::DoNotOptimize(client.get(target, auth).body.size());
}

// The table in main refers to these cases by name as strings, so a renamed function has to be
// renamed there too.
BENCHMARK(BM_UserHasPermission);
BENCHMARK(BM_BarePermissionQuery);
BENCHMARK(BM_AuditPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareAuditPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AuditCount)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareAuditCount)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareAuditPageAndCount)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RestAuditPage)->Unit(benchmark::kMicrosecond);

}  // namespace

// Each entry gives a label, the measured case, its baseline, the baseline's label and, where there
// is one, the bound on their ratio: 300 microseconds against 200 would sit exactly at 1.5.
int main(int argc, char** argv) {
    using tarvik::bench::Target;
    // A page or a count read through the operations stays close to its bare SQL. The permission
    // test also reads the account and looks the codename up, which the bare query is handed, so
    // it has no bound.
    return tarvik::bench::run_figures(
        argc, argv,
        {{"user_has_permission, three roles", "BM_UserHasPermission", "BM_BarePermissionQuery",
          "bare permission query"},
         {"audit page of 200, 1M rows", "BM_AuditPage", "BM_BareAuditPage", "bare page query", Target::at_most(1.5)},
         {"audit count, 1M rows", "BM_AuditCount", "BM_BareAuditCount", "bare count query", Target::at_most(1.5)},
         {"GET /api/audit page of 200, 1M rows", "BM_RestAuditPage", "BM_BareAuditPageAndCount",
          "bare page and count", Target::at_most(1.5)}});
}
