/*
 * Keeps the record of database damage and pushes it to the page when it changes. The background
 * check and the callers of report_damage write it under its lock; database_health copies it into
 * the view that tell_page emits.
 */
#include "exchange/damage.h"

#include <sqlite3.h>

#include "core/json.h"
#include "core/log.h"
#include "db/migrations.h"
#include "state/task.h"

namespace tarvik::exchange {

namespace {

void tell_page(const AppState& s) {
    if (s.app) s.app->emit("db://health", json::write_record(database_health(s)));
}

}  // namespace

DatabaseHealthView database_health(const AppState& s) {
    if (!s.health) return {};
    auto h = s.health->lock();
    return {h->checked, !h->damage_found.empty(), h->damage_found, h->detail};
}

void report_damage(const AppState& s, const std::string& found_by, const std::string& detail) {
    log_warn("база данных {} повреждена (проверка: {}): {}", s.db_path.string(), found_by, detail);
    if (!s.health) return;
    {
        auto h = s.health->lock();
        // The first finder is kept while the detail is replaced: "start" followed by "backup"
        // leaves found_by "start" with the backup's detail.
        if (h->damage_found.empty()) h->damage_found = found_by;
        h->detail = detail;
    }
    // Called after the block has released the lock, since tell_page locks the same record again.
    tell_page(s);
}

void forget_damage(const AppState& s) {
    if (!s.health) return;
    {
        auto h = s.health->lock();
        h->damage_found.clear();
        h->detail.clear();
    }
    tell_page(s);
}

bool is_damage(const AppError& e) {
    // Extended codes carry the primary one in their low byte: SQLITE_CORRUPT_VTAB, 267, gives 11,
    // SQLITE_CORRUPT.
    int primary = e.sqlite_code & 0xff;
    return e.kind == ErrorKind::Db && (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB);
}

std::shared_ptr<void> start_database_check(const AppState& s) {
    TaskOptions options{.name = "db_check"};
    return BackgroundTask::start(s, std::move(options), [s](TaskRun& run) -> TaskDue {
        // TRY returns from this inner lambda, so a check that could not run ends as a note and is
        // not reported as damage.
        auto found = [&]() -> Result<std::optional<std::string>> {
            if (s.readers) {
                ReaderLease lease = s.readers->lease();
                if (lease) return db::find_damage(*lease);
            }
            db::Db reader = TRY(db::open_reader(s.db_path.string()));
            return db::find_damage(reader);
        }();
        if (!found) {
            log_warn("проверка базы данных не выполнена: {}", found.error().display());
            run.note("проверка не выполнена: " + found.error().display());
        } else if (*found) {
            report_damage(s, "start", **found);
            run.note("база повреждена");
        } else {
            run.note("база цела");
        }
        // Set after a failed check too: it says that the check has ended, not that the file is
        // intact.
        if (s.health) s.health->lock()->checked = true;
        tell_page(s);
        return std::nullopt;
    });
}

}  // namespace tarvik::exchange
