// Cost of opening and migrating a new database, and of the two search functions against the
// engine's own lower() and a plain LIKE over client-like rows.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <fmt/format.h>

#include "db/migrations.h"
#include "core/random.h"
#include "figures.h"

using namespace tarvik;

namespace {

// Times two things with Google Benchmark: opening a new database file until it is ready for use,
// and counting scans over a table of 100,000 clients. The open case works through fresh files in a
// temporary directory of its own. The four scan cases share one table, which the first of them to
// run builds and the others reuse. They form two pairs, a search function against its plain
// counterpart, and main joins each pair by registered name to print a ratio.
std::filesystem::path bench_dir() {
    auto d = std::filesystem::temp_directory_path() / ("tarvik-bench-" + random_hex(4));
    std::filesystem::create_directories(d);
    return d;
}

void BM_OpenAndMigrateNewFile(benchmark::State& state) {
    auto dir = bench_dir();
    int n = 0;
    for (auto _ : state) {
        // A new name per iteration, t0.db, t1.db and so on, so each open meets a file that does
        // not exist yet and pays for the whole migration.
        auto path = dir / fmt::format("t{}.db", n++);
        auto db = db::open_database(path.string());
        if (!db) state.SkipWithError(db.error().display().c_str());
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OpenAndMigrateNewFile)->Unit(benchmark::kMillisecond);

struct ClientRows {
    std::filesystem::path dir = bench_dir();
    db::Db db;
    ClientRows() {
        db = std::move(*db::open_database((dir / "tarvik.db").string()));
        (void)db.exec_batch("BEGIN");
        auto st = *db.prepare(
            "INSERT INTO clients (record_uid, updated_utc, device_id, full_name, phone, shop_id, created_at, updated_at) "
            "VALUES (?1, 't', 'd', ?2, ?3, 1, 't', 't')");
        static const char* kNames[] = {"Иванов Иван", "Петрова Мария", "Сидоров Пётр", "Ёлкина Анна", "Smith John"};
        // Row 1 becomes "Петрова Мария 1" with phone "+7 (901) 001-01-01". One name in five is
        // this one, so 20,000 rows hold the name the scans look for.
        for (int i = 0; i < 100'000; ++i) {
            st.bind_all(fmt::format("u{}", i), fmt::format("{} {}", kNames[i % 5], i),
                        fmt::format("+7 (9{:02}) {:03}-{:02}-{:02}", i % 100, i % 1000, i % 97, i % 89));
            (void)st.run();
            (void)st.reset();
        }
        (void)db.exec_batch("COMMIT");
    }
    ~ClientRows() { std::filesystem::remove_all(dir); }
};

ClientRows& rows() {
    // Built on the first call, which run_count makes ahead of its timed loop, so filling the table
    // is not counted in a scan's time.
    static ClientRows r;
    return r;
}

void run_count(benchmark::State& state, const char* sql) {
    auto& db = rows().db;
    for (auto _ : state) {
        auto st = db.query(sql);
        if (!st || !*st->step()) state.SkipWithError("query failed");
        benchmark::DoNotOptimize(st->col_int(0));
    }
    state.SetItemsProcessed(state.iterations() * 100'000);
}

void BM_PlainLowerScan(benchmark::State& s) { run_count(s, "SELECT COUNT(*) FROM clients WHERE lower(full_name) LIKE '%мария%'"); }
void BM_FoldLowerScan(benchmark::State& s) { run_count(s, "SELECT COUNT(*) FROM clients WHERE fold_lower(full_name) LIKE '%мария%'"); }
void BM_PlainLikePhoneScan(benchmark::State& s) { run_count(s, "SELECT COUNT(*) FROM clients WHERE phone LIKE '%912%'"); }
void BM_DigitsOnlyPhoneScan(benchmark::State& s) { run_count(s, "SELECT COUNT(*) FROM clients WHERE digits_only(phone) LIKE '%912%'"); }
BENCHMARK(BM_PlainLowerScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FoldLowerScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLikePhoneScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DigitsOnlyPhoneScan)->Unit(benchmark::kMillisecond);

}  // namespace

// The names must match the registered functions: one that finds no measurement prints "not
// measured" and fails nothing.
int main(int argc, char** argv) {
    // The search functions do more per row than the engine's own by design; no bound is set.
    return tarvik::bench::run_figures(
        argc, argv,
        {{"open and migrate a new database file", "BM_OpenAndMigrateNewFile"},
         {"fold_lower(full_name) LIKE scan, 100k rows", "BM_FoldLowerScan", "BM_PlainLowerScan", "lower()"},
         {"digits_only(phone) LIKE scan, 100k rows", "BM_DigitsOnlyPhoneScan", "BM_PlainLikePhoneScan",
          "plain LIKE on phone"}});
}
