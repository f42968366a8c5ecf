// CSV over 100k realistic client cards, through the page's real commands (the dispatcher, the
// guard, the reply): the export against the bare SQL of the same rows with a plain writer to a
// file, and the import of the exported file's bytes (as UTF-8 and as Windows-1251, the encoding
// told from them) against sqlite3's own `.import` of the same file into a table of the same
// columns, run side by side in turns; and the import's writing as a job, with its progress
// reports and cancel checks, against the same writing without a job.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include <unicode/ucnv.h>

#include "app/commands.h"
#include "core/base64.h"
#include "client_seed.h"
#include "core/json.h"
#include "core/random.h"
#include "db/migrations.h"
#include "exchange/csv_format.h"
#include "exchange/csv_import.h"
#include "figures.h"
#include "shell/dispatcher.h"
#include "state/app_state.h"
#include "state/checkpoints.h"
#include "state/jobs.h"

using namespace tarvik;
using tarvik::bench::Target;
using tarvik::exchange::parse_csv_records;

namespace {

constexpr int kClients = 100'000;
constexpr int kRounds = 5;

std::filesystem::path g_dir;

void cleanup() {
    std::error_code ec;
    if (!g_dir.empty()) std::filesystem::remove_all(g_dir, ec);
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "csv_bench: %s\n", what.c_str());
    cleanup();
    std::exit(2);
}

template <class T>
T must(Result<T> r, const char* what) {
    if (!r) die(fmt::format("{}: {}", what, r.error().display()));
    return std::move(*r);
}

struct App {
    std::shared_ptr<AppState> state;
    std::unique_ptr<shell::Dispatcher> dispatcher;
    std::shared_ptr<void> checkpoints;  // as the program runs them

    json::Json call(std::string_view name, const json::Json& args) {
        json::Json out;
        bool ok = false;
        shell::Call c{std::string(name), args, "main", [&](bool k, json::Json v) {
                          ok = k;
                          out = std::move(v);
                      }};
        if (!dispatcher->dispatch(std::move(c))) die(fmt::format("{} not dispatched", name));
        if (!ok) die(fmt::format("{}: {}", name, out.dump()));
        return out;
    }
};

App open_app(const std::filesystem::path& db_path) {
    App app;
    auto db = must(db::open_database(db_path.string()), "open");
    app.state = std::make_shared<AppState>(
        build_app_state(std::move(db), SyncConfig::json_defaults(), db_path.parent_path() / "config.json", db_path));
    app.checkpoints = start_checkpoints(*app.state);
    auto inline_exec = [](std::function<void()> f) { f(); };
    app.dispatcher = std::make_unique<shell::Dispatcher>(app.state, app::command_table(), inline_exec, inline_exec);
    app.call("login", {{"username", std::string(bench::kAdminLogin)}, {"password", std::string(bench::kBenchPassword)}});
    return app;
}

// The bare export: the same rows and columns in one query (the trade point names looked up
// in a map read first), each cell quoted where it must be, no formula guard, no phone rule.
double bare_export(db::Db& db, const std::filesystem::path& out) {
    return bench::seconds_of([&] {
        std::map<std::int64_t, std::string> shops;
        auto s = must(db.prepare("SELECT id, name FROM shops WHERE deleted = 0"), "shops");
        while (must(s.step(), "step")) shops.emplace(s.col_int(0), s.col_text(1));
        std::string text = "ФИО;Телефон;Email;Адрес доставки;Источник;Примечание;Точка\r\n";
        auto st = must(db.prepare("SELECT full_name, phone, ifnull(email, ''), delivery_address, source, note, shop_id "
                                  "FROM clients WHERE deleted = 0 ORDER BY full_name"),
                       "prepare");
        auto put = [&](std::string_view cell) {
            if (cell.find_first_of(";\"\r\n") == std::string_view::npos) {
                text += cell;
                return;
            }
            text += '"';
            for (char c : cell) {
                if (c == '"') text += '"';
                text += c;
            }
            text += '"';
        };
        while (must(st.step(), "step")) {
            for (int i = 0; i < 6; ++i) {
                auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), i));
                put(std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), i))));
                text += ';';
            }
            auto shop = shops.find(st.col_int(6));
            if (shop != shops.end()) put(shop->second);
            text += "\r\n";
        }
        std::ofstream(out, std::ios::binary) << text;
    });
}

double sqlite_import(const std::filesystem::path& csv, const std::filesystem::path& db_file) {
    std::error_code ec;
    std::filesystem::remove(db_file, ec);
    const auto script = db_file.string() + ".sql";
    std::ofstream(script) << "CREATE TABLE clients (full_name, phone, email, delivery_address, source, note, shop);\n"
                          << ".mode csv\n.separator ;\n.import --skip 1 '" << csv.string() << "' clients\n";
    const std::string cmd = fmt::format("sqlite3 '{}' < '{}'", db_file.string(), script);
    double s = bench::seconds_of([&] {
        if (std::system(cmd.c_str()) != 0) die("sqlite3 .import failed");
    });
    return s;
}

// Untimed: the clients of the round before go, and their deletion is folded into the file, so
// the import starts from a quiet database as sqlite3 does.
void empty_clients(App& app) {
    auto db = lock_db(*app.state);
    (void)must(db->execute("DELETE FROM clients"), "empty");
    if (!db->exec_batch("PRAGMA wal_checkpoint(TRUNCATE)")) die("checkpoint");
}

std::int64_t import_bytes(App& app, const std::string& data) {
    json::Json args = {{"entity", "clients"}, {"data", data}, {"shopId", nullptr}};
    // The command answers with its job; the report is the job's result.
    json::Json job = app.call("import_csv", args);
    auto ended = app.state->jobs->wait(job["job_id"].get<std::string>(), std::chrono::minutes(10));
    if (!ended || ended->state != "done") die(fmt::format("import_csv: {}", ended ? ended->error.value_or(ended->state) : "no job"));
    return ended->result["imported"].get<std::int64_t>();
}

// The UTF-8 text (its mark dropped) in Windows-1251, by ICU's converter; a character the code
// page lacks becomes its substitute.
std::string to_cp1251(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::string out(text.size() + 16, '\0');
    UErrorCode st = U_ZERO_ERROR;
    const int32_t n = ucnv_convert("windows-1251", "UTF-8", out.data(), static_cast<int32_t>(out.size()), text.data(),
                                   static_cast<int32_t>(text.size()), &st);
    if (U_FAILURE(st)) die(fmt::format("windows-1251: {}", u_errorName(st)));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace

int main() {
    g_dir = std::filesystem::temp_directory_path() / ("tarvik-csv-bench-" + random_hex(4));
    std::filesystem::create_directories(g_dir);
    std::atexit(cleanup);
    const auto db_path = g_dir / "tarvik.db";
    {
        auto db = must(db::open_database(db_path.string()), "open");
        (void)must(bench::seed_installation(db, kClients, 42), "seed");
    }
    App app = open_app(db_path);
    const std::int64_t live = [&] {
        auto db = lock_db(*app.state);
        return must(db->scalar_int("SELECT COUNT(*) FROM clients WHERE deleted = 0"), "count");
    }();

    // Export: the command, file written, against the bare query and writer.
    std::string exported_path;
    auto times = bench::best_in_turns(kRounds, {
        [&] {
            return bench::seconds_of([&] {
                exported_path = app.call("export_csv", {{"entity", "clients"}, {"shopId", nullptr}}).get<std::string>();
            });
        },
        [&] {
            // On a reader connection, as the command reads.
            auto reader = app.state->readers->lease();
            if (!reader) die("no reader connection");
            return bare_export(*reader, g_dir / "bare.csv");
        },
    });
    bench::ratio_line(fmt::format("CSV export of {} clients (export_csv)", live), times[0], "bare SQL + writer", times[1],
                      Target::at_most(1.5));

    // Import: the exported file into an installation with the same shops and no clients.
    std::ifstream in(exported_path, std::ios::binary);
    const std::string csv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The page sends the file's bytes, whose encoding the import tells: the exported UTF-8 file,
    // and the same rows as a Russian spreadsheet saves them (Windows-1251, every byte weighed).
    const std::string utf8_data = base64_encode(csv);
    const std::string cp1251_data = base64_encode(to_cp1251(csv));
    std::int64_t imported = 0, imported_1251 = 0;
    auto import_times = bench::best_in_turns(kRounds, {
        [&] {
            empty_clients(app);
            return bench::seconds_of([&] { imported = import_bytes(app, utf8_data); });
        },
        [&] { return sqlite_import(exported_path, g_dir / "plain.db"); },
        [&] {
            empty_clients(app);
            return bench::seconds_of([&] { imported_1251 = import_bytes(app, cp1251_data); });
        },
        [&] {
            // For the record: the bare inserts of the same rows into the real clients table
            // (its indexes and change-number triggers), one prepared statement, one commit.
            auto db = lock_db(*app.state);
            (void)must(db->execute("DELETE FROM clients"), "empty");
            if (!db->exec_batch("PRAGMA wal_checkpoint(TRUNCATE)")) die("checkpoint");
            auto records = parse_csv_records(csv, ';');
            return bench::seconds_of([&] {
                if (!db->exec_batch("BEGIN")) die("begin");
                auto st = must(db->prepare("INSERT INTO clients (record_uid, updated_utc, revision, device_id, deleted, "
                                           "full_name, phone, email, delivery_address, source, note, shop_id, "
                                           "created_at, updated_at) VALUES (?1, ?2, 1, 'dev', 0, ?3, ?4, ?5, ?6, ?7, "
                                           "?8, 1, ?2, ?2)"),
                               "prepare");
                for (std::size_t i = 1; i < records.size(); ++i) {
                    const auto& c = records[i].cells;
                    st.bind(1, uuid_v4()).bind(2, "2025-01-01T00:00:00+00:00");
                    for (int k = 0; k < 6; ++k) st.bind(3 + k, k < static_cast<int>(c.size()) ? c[k] : std::string());
                    if (!st.run() || !st.reset()) die("insert");
                }
                if (!db->exec_batch("COMMIT")) die("commit");
            });
        },
    });
    if (imported != live) die(fmt::format("imported {} of {}", imported, live));
    if (imported_1251 != live) die(fmt::format("imported {} of {} from Windows-1251", imported_1251, live));
    bench::ratio_line(fmt::format("CSV import of {} clients (import_csv, UTF-8 bytes, encoding told)", live),
                      import_times[0], "sqlite3 .import", import_times[1], Target::at_most(2.0));
    bench::ratio_line(fmt::format("CSV import of {} clients (import_csv, Windows-1251 bytes, encoding told)", live),
                      import_times[2], "sqlite3 .import", import_times[1], Target::at_most(2.0));
    bench::ratio_line("  bare inserts into the real clients table", import_times[3], "sqlite3 .import", import_times[1],
                      Target::none());

    // Progress: the same rows written with a job's reports and cancel checks, and without them.
    const auto parsed = must(exchange::parse_csv_import(exchange::CsvEntity::Clients, csv), "parse");
    std::int64_t with_job = 0, without_job = 0;
    auto write_rows = [&](JobControl* job, std::int64_t& count) {
        auto db = lock_db(*app.state);
        (void)must(db->execute("DELETE FROM clients"), "empty");
        if (!db->exec_batch("PRAGMA wal_checkpoint(TRUNCATE)")) die("checkpoint");
        return bench::seconds_of([&] {
            count = must(exchange::import_csv_rows(*db, "bench-device", exchange::CsvEntity::Clients, "clients", parsed,
                                                   std::nullopt, false, job),
                         "import")
                        .imported;
        });
    };
    // Both on a job's thread, so only the reports and checks differ.
    JobBoard board;
    auto on_job = [&](bool report, std::int64_t& count) {
        double seconds = 0;
        const std::string id = board.start(*app.state, "import_csv", std::nullopt, [&](JobControl& job) -> Result<json::Json> {
            seconds = write_rows(report ? &job : nullptr, count);
            return json::Json(nullptr);
        });
        auto ended = board.wait(id, std::chrono::minutes(10));
        if (!ended || ended->state != "done") die("the import's job did not end");
        return seconds;
    };
    auto progress_times = bench::median_in_turns(15, {
        [&] { return on_job(false, without_job); },
        [&] { return on_job(true, with_job); },
    });
    if (with_job != live || without_job != live) die(fmt::format("imported {} and {} of {}", with_job, without_job, live));
    bench::ratio_line(fmt::format("CSV import of {} clients with progress and cancel checks (median)", live),
                      progress_times[1], "without", progress_times[0], Target::at_most(1.05));
    return bench::any_failed() ? 1 : 0;
}
