// A copy of the database of 100k client cards made as the backup command makes it, against the
// sqlite3 program's own ".backup" of the same file; then a copy made while a writer goes on
// writing through the program's connection, with the longest the writer was kept from the
// database (waiting for its lock, or inside SQLite) while the copy ran.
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

void sqlite3_backup_cli(const fs::path& db, const fs::path& out) {
    pid_t child = ::fork();
    if (child < 0) bench::die("fork");
    if (child == 0) {
        std::string cmd = fmt::format(".backup '{}'", out.string());
        ::execlp("sqlite3", "sqlite3", db.c_str(), cmd.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) bench::die("sqlite3 .backup failed");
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
            auto files = exchange::hold_backup_files();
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
                      best[0], "sqlite3 .backup", best[1], bench::Target::at_most(1.5));

    // The copy while a writer keeps writing: the longest a single write took from asking for the
    // database to being done with it.
    clear_copies(folder);
    std::atomic<bool> stop{false};
    std::atomic<int> writes{0};
    std::atomic<double> longest{0};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            {
                auto db = lock_db(state);
                auto r = db->execute("UPDATE clients SET note = ?1 WHERE id = ?2", fmt::format("заметка {}", i),
                                     static_cast<std::int64_t>(1 + i % kClients));
                if (!r) bench::die(r.error().display());
            }
            double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (s > longest.load()) longest.store(s);
            ++writes;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    while (writes < 50) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    longest = 0;
    int before = writes;
    double took = bench::seconds_of([&] { bench::must(exchange::make_backup(state, true), "backup while writing"); });
    stop = true;
    writer.join();
    bench::figure_line(
        "longest database lock hold seen by a writer during a backup",
        fmt::format("{} ({} writes during a {} copy)", bench::duration_text(longest.load()), writes - before,
                    bench::duration_text(took)),
        longest.load() * 1000, bench::Target::at_most(50, " ms"));
    return bench::any_failed() ? 1 : 0;
}
