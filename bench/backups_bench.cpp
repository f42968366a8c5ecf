// A copy of the database of 100k client cards made as the backup command makes it (read whole
// before it is kept), against the sqlite3 program's own ".backup" of the same file followed by
// its quick_check of the copy; the start's check of the database, which runs on a reader in the
// background while the window opens; then a copy made while a writer goes on
// writing through the program's connection, with the longest the writer was kept from the
// database (waiting for its lock, or inside SQLite) while the copy ran.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "client_seed.h"
#include "db/migrations.h"
#include "exchange/backups.h"
#include "figures.h"
#include "program.h"

using namespace tarvik;
namespace fs = std::filesystem;

namespace {

constexpr int kClients = 100'000;

void sqlite3_cli(const fs::path& db, const std::string& cmd) {
    pid_t child = ::fork();
    if (child < 0) bench::die("fork");
    if (child == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 1);
        ::execlp("sqlite3", "sqlite3", db.c_str(), cmd.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) bench::die("sqlite3 " + cmd + " failed");
}

void sqlite3_backup_cli(const fs::path& db, const fs::path& out) {
    sqlite3_cli(db, fmt::format(".backup '{}'", out.string()));
    sqlite3_cli(out, "PRAGMA quick_check");
}

void clear_copies(const fs::path& folder) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) fs::remove(e.path(), ec);
}

}  // namespace

int main() {
    const auto dir = bench::fresh_dir();
    const fs::path db_path = dir / "tarvik.db";
    AppState state;
    {
        auto db = bench::must(db::open_database(db_path.string()), "open");
        bench::must(bench::seed_installation(db, kClients, 20240601), "seed");
        state = build_app_state(std::move(db), SyncConfig::json_defaults(), dir / "config.json", db_path);
    }
    const fs::path folder = exchange::backups_dir(db_path);
    const fs::path cli_out = dir / "cli-copy.db";

    auto ours = [&] {
        clear_copies(folder);
        return bench::seconds_of([&] {
            auto files = exchange::hold_backup_files(state);
            bench::must(exchange::create_backup_file(db_path), "backup");
        });
    };
    auto cli = [&] {
        std::error_code ec;
        fs::remove(cli_out, ec);
        return bench::seconds_of([&] { sqlite3_backup_cli(db_path, cli_out); });
    };
    auto best = bench::best_in_turns(5, {ours, cli});
    bench::ratio_line(fmt::format("backup_db of the {}k-client database ({:.1f} MB)", kClients / 1000,
                                  static_cast<double>(fs::file_size(db_path)) / (1024 * 1024)),
                      best[0], "sqlite3 .backup and quick_check", best[1], bench::Target::at_most(1.5));

    // The start's check reads every page once; the window does not wait for it.
    double check = bench::best_in_turns(3, {[&] {
        return bench::seconds_of([&] {
            auto reader = bench::must(db::open_reader(db_path.string()), "reader");
            auto found = bench::must(db::find_damage(reader), "check");
            if (found) bench::die("the database is damaged: " + *found);
        });
    }})[0];
    bench::figure_line(fmt::format("the start's check of the {}k-client database (background, on a reader)", kClients / 1000),
                       bench::duration_text(check), check * 1000, bench::Target::at_most(1000, " ms"));

    // The copy while a writer keeps writing through the program's connection: the longest the
    // database lock was held (by the writer's own writes, or by the copy's audit row) and the
    // longest a write waited for it. Best of three rounds, as every figure here is.
    struct Round {
        double hold = 0, wait = 0, copy = 0;
        int writes = 0;
    };
    auto round = [&](bool copy) {
        clear_copies(folder);
        std::atomic<bool> stop{false};
        std::atomic<int> writes{0};
        std::atomic<bool> measuring{false};
        std::atomic<double> hold{0}, wait{0};
        std::thread writer([&] {
            for (int i = 0; !stop; ++i) {
                auto t0 = std::chrono::steady_clock::now();
                {
                    auto db = lock_db(state);
                    auto t1 = std::chrono::steady_clock::now();
                    auto r = db->execute("UPDATE clients SET note = ?1 WHERE id = ?2", fmt::format("заметка {}", i),
                                         static_cast<std::int64_t>(1 + i % kClients));
                    if (!r) bench::die(r.error().display());
                    auto t2 = std::chrono::steady_clock::now();
                    if (measuring) {
                        double h = std::chrono::duration<double>(t2 - t1).count();
                        double w = std::chrono::duration<double>(t1 - t0).count();
                        if (h > hold.load()) hold.store(h);
                        if (w > wait.load()) wait.store(w);
                        ++writes;
                    }
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        measuring = true;
        double took = bench::seconds_of([&] {
            if (copy)
                bench::must(exchange::make_backup(state, true), "backup while writing");
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
        });
        measuring = false;
        stop = true;
        writer.join();
        return Round{hold.load(), wait.load(), took, writes.load()};
    };
    Round quiet = round(true);
    for (int i = 0; i < 2; ++i)
        if (Round r = round(true); r.hold < quiet.hold) quiet = r;
    Round alone = round(false);
    for (int i = 0; i < 2; ++i)
        if (Round r = round(false); r.hold < alone.hold) alone = r;
    bench::figure_line("longest database lock hold during a backup while a writer writes",
                       fmt::format("{} (longest wait for the lock {}; {} writes during a {} copy)",
                                   bench::duration_text(quiet.hold), bench::duration_text(quiet.wait), quiet.writes,
                                   bench::duration_text(quiet.copy)),
                       quiet.hold * 1000, bench::Target::at_most(50, " ms"));
    bench::figure_line("longest database lock hold of the same writer with no copy running",
                       fmt::format("{} ({} writes in {})", bench::duration_text(alone.hold), alone.writes,
                                   bench::duration_text(alone.copy)),
                       alone.hold * 1000, bench::Target::none());
    return bench::any_failed() ? 1 : 0;
}
