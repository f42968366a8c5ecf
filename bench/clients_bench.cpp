// The client list through the dispatcher and over REST, phone search and duplicate detection,
// each against the bare SQL it stands on, over 100k clients seen by a manager who owns a tenth
// of them, holds grants on a thousand more and may not see the rest (so masking does work).
#include <benchmark/benchmark.h>


#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "api/server.h"
#include "app/commands.h"
#include "clients/records.h"
#include "clients/search.h"
#include "state/app_state.h"
#include "db/migrations.h"
#include "net/runtime.h"
#include "core/random.h"
#include "ratio_reporter.h"
#include "support/http_client.h"
#include "shell/dispatcher.h"
#include "users/session.h"
#include "users/store.h"

using namespace tarvik;

namespace {

constexpr int kClients = 100'000;
constexpr const char* kToken = "bench-token";
constexpr std::int64_t kSuperuser = 1;  // the initial account

struct Installation {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tarvik-bench-" + random_hex(4));
    net::Runtime rt{2};
    std::shared_ptr<AppState> state;
    std::unique_ptr<shell::Dispatcher> dispatcher;
    std::shared_ptr<net::HttpServer> server;
    std::int64_t manager = 0;

    Installation() {
        std::filesystem::create_directories(dir);
        auto db = db::open_database((dir / "tarvik.db").string());
        if (!db) throw std::runtime_error(db.error().display());
        state = std::make_shared<AppState>(
            build_app_state(std::move(*db), SyncConfig::json_defaults(), dir / "config.json", dir / "tarvik.db"));
        {
            auto conn = lock_db(*state);
            manager = users::insert_user(*conn, {"manager", "Менеджер", "", "pw", true, false}, std::nullopt)->id;
            auto role = users::find_role_by_name(*conn, "Менеджер по продажам");
            (void)users::upsert_user_role(*conn, manager, (*role)->id, std::nullopt, std::nullopt);
            auto seeded = conn->exec_batch(fmt::format(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
                "INSERT INTO clients (record_uid, updated_utc, device_id, full_name, phone, shop_id, created_at, "
                "updated_at, created_by_id) "
                "SELECT 'uid-' || i, '2024-01-01T00:00:00+00:00', 'bench', 'Клиент ' || i, "
                "printf('+7 %03d %03d-%02d-%02d', 900 + i % 100, i % 1000, i % 97, i % 89), 1 + i % 10, "
                "'2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00', CASE WHEN i % 10 = 0 THEN {1} ELSE {2} END "
                "FROM n;"
                "INSERT INTO client_contact_grants (client_id, user_id, granted_at, source) "
                "SELECT id, {1}, 't', 'manual' FROM clients WHERE id % 100 = 7;"
                "ANALYZE",
                kClients, manager, kSuperuser));
            if (!seeded) throw std::runtime_error(seeded.error().display());
        }
        users::set_session_user(*state, manager);
        state->tokens->lock()->emplace(kToken, manager);
        auto inline_exec = [](std::function<void()> f) { f(); };
        dispatcher =
            std::make_unique<shell::Dispatcher>(state, app::build_command_registry(), inline_exec, inline_exec);
        auto started = api::start_rest_server(rt, *state, app::build_api_router(), 0);
        if (!started) throw std::runtime_error(started.error().display());
        server = *started;
    }
    ~Installation() {
        server->close();
        std::filesystem::remove_all(dir);
    }
};

Installation& installation() {
    static Installation i;
    return i;
}

const std::string kListSql =
    fmt::format("SELECT {} FROM clients WHERE deleted = 0 ORDER BY full_name", clients::kClientColumns);

// Every column read as its type, the least any reader of the rows must do.
std::size_t read_rows(db::Statement& st) {
    std::size_t n = 0;
    while (*st.step()) {
        for (int c : {0, 3, 5, 13}) benchmark::DoNotOptimize(st.col_int(c));
        for (int c : {1, 2, 4, 6, 7, 8, 9, 10, 11, 14, 15}) benchmark::DoNotOptimize(st.col_text(c));
        benchmark::DoNotOptimize(st.col_opt_int(12));
        benchmark::DoNotOptimize(st.col_opt_int(16));
        ++n;
    }
    return n;
}

void BM_ListClientsCommand(benchmark::State& s) {
    auto& inst = installation();
    for (auto _ : s) {
        std::size_t bytes = 0;
        shell::Call call{"list_clients", json::Json::object(), "main",
                         [&](bool ok, json::Json v) { bytes = shell::envelope_text(ok, v).size(); }};
        inst.dispatcher->dispatch(std::move(call));
        benchmark::DoNotOptimize(bytes);
    }
}

void BM_BareListSql(benchmark::State& s) {
    auto& inst = installation();
    auto db = lock_db(*inst.state);
    for (auto _ : s) {
        auto st = db->prepare(kListSql);
        benchmark::DoNotOptimize(read_rows(*st));
    }
}

// The same rows written as JSON text by hand: what any list reply costs before masking.
void BM_BareListSqlToJson(benchmark::State& s) {
    auto& inst = installation();
    auto db = lock_db(*inst.state);
    for (auto _ : s) {
        auto st = db->prepare(kListSql);
        json::Json out = json::Json::array();
        while (*st->step()) {
            json::Json row = json::Json::object();
            for (int c = 0; c < st->column_count(); ++c) {
                if (st->is_null(c))
                    row[st->column_name(c)] = nullptr;
                else if (sqlite3_column_type(st->raw(), c) == SQLITE_INTEGER)
                    row[st->column_name(c)] = st->col_int(c);
                else
                    row[st->column_name(c)] = st->col_text(c);
            }
            out.push_back(std::move(row));
        }
        benchmark::DoNotOptimize(json::dump_compact(out).size());
    }
}


void BM_RestListClients(benchmark::State& s) {
    auto& inst = installation();
    test::HttpClient client(inst.server->port());
    const test::Headers auth{{"Authorization", std::string("Bearer ") + kToken}};
    for (auto _ : s) benchmark::DoNotOptimize(client.get("/api/clients", auth).body.size());
}

// ---- searches -----------------------------------------------------------------------------------

const std::string kBarePhoneSql =
    fmt::format("SELECT {} FROM clients WHERE deleted = 0 AND digits_only(phone) LIKE ?1 ORDER BY full_name LIMIT 20",
                clients::kClientColumns);
const std::string kBareDuplicatesSql = fmt::format(
    "SELECT {} FROM clients WHERE deleted = 0 AND (digits_only(phone) LIKE ?1 OR fold_lower(full_name) LIKE ?2) "
    "ORDER BY full_name LIMIT 20",
    clients::kClientColumns);

void BM_PhoneSearchManager(benchmark::State& s) {
    auto& inst = installation();
    auto db = lock_db(*inst.state);
    for (auto _ : s) benchmark::DoNotOptimize(clients::query_clients_by_phone(*db, inst.manager, "912")->size());
}

void BM_PhoneSearchSuperuser(benchmark::State& s) {
    auto& inst = installation();
    auto db = lock_db(*inst.state);
    for (auto _ : s) benchmark::DoNotOptimize(clients::query_clients_by_phone(*db, kSuperuser, "912")->size());
}

void BM_BarePhoneLike(benchmark::State& s) {
    auto& inst = installation();
    auto db = lock_db(*inst.state);
    for (auto _ : s) {
        auto st = db->query(kBarePhoneSql, "%912%");
        benchmark::DoNotOptimize(read_rows(*st));
    }
}

void BM_ClientDuplicatesManager(benchmark::State& s) {
    auto& inst = installation();
    auto db = lock_db(*inst.state);
    const std::optional<std::string> phone = "912", name = "КЛИЕНТ 4242";
    for (auto _ : s) benchmark::DoNotOptimize(clients::query_client_duplicates(*db, inst.manager, phone, name)->size());
}

void BM_BareDuplicatesLike(benchmark::State& s) {
    auto& inst = installation();
    auto db = lock_db(*inst.state);
    for (auto _ : s) {
        auto st = db->query(kBareDuplicatesSql, "%912%", "%клиент 4242%");
        benchmark::DoNotOptimize(read_rows(*st));
    }
}

BENCHMARK(BM_ListClientsCommand)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareListSql)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareListSqlToJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RestListClients)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhoneSearchManager)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhoneSearchSuperuser)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePhoneLike)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientDuplicatesManager)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareDuplicatesLike)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return tarvik::bench::run_with_ratios(argc, argv,
                                          {{"BM_ListClientsCommand", "BM_BareListSql"},
                                           {"BM_ListClientsCommand", "BM_BareListSqlToJson"},
                                           {"BM_RestListClients", "BM_BareListSql"},
                                           {"BM_RestListClients", "BM_BareListSqlToJson"},
                                           {"BM_PhoneSearchManager", "BM_BarePhoneLike"},
                                           {"BM_PhoneSearchSuperuser", "BM_BarePhoneLike"},
                                           {"BM_ClientDuplicatesManager", "BM_BareDuplicatesLike"}});
}
