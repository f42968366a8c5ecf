#include "exchange/restore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/fault.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "db/audit.h"
#include "db/change_tracking.h"
#include "db/migrations.h"
#include "exchange/backups.h"
#include "exchange/damage.h"
#include "state/db_swap.h"

namespace tarvik::exchange {

namespace fs = std::filesystem;

namespace {

// Tables every version of this program's schema has had since its first step.
constexpr std::string_view kFirstStepTables[] = {"app_meta", "shops", "clients", "orders", "users", "sync_watermarks"};

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
    fs::path out = p;
    out += std::string(suffix);
    return out;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

void remove_with_side_files(const fs::path& p) {
    for (std::string_view s : {"", "-wal", "-shm", "-journal", ".part"}) remove_quietly(with_suffix(p, s));
}

Status sync_file(const fs::path& p, bool directory) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
    if (fd < 0) {
        const int err = errno;
        return std::unexpected(file_error(fmt::format("{}: {}", p.string(), std::strerror(err)), p, err, false));
    }
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(file_error(fmt::format("{}: {}", p.string(), std::strerror(err)), p, err, true));
    return {};
}

// Whether the slot holds the in-memory stand-in a failed reopening leaves.
bool stand_in_in_place(const AppState& s) {
    auto db = lock_db(s);
    const char* name = db->raw() ? sqlite3_db_filename(db->raw(), "main") : nullptr;
    return name == nullptr || *name == '\0';
}

// The live file is closed by every connection of the program: its write-ahead log has been
// folded into it and removed. A log with content still there means another program holds the
// file, and a new file must never lie beside an old log.
Status live_log_folded(const fs::path& db_path) {
    fs::path wal = with_suffix(db_path, "-wal");
    std::error_code ec;
    auto size = fs::file_size(wal, ec);
    if (!ec && size > 0)
        return std::unexpected(io_error("база данных открыта другой программой: закройте её и повторите восстановление")
                                    .with(err::restore_database_in_use));
    remove_quietly(wal);
    remove_quietly(with_suffix(db_path, "-shm"));
    return {};
}

// Renames the prepared file over the database, flushed first, then the folder.
Status put_in_place(const fs::path& prepared, const fs::path& db_path) {
    // Its last writes must be in the file itself: a log of its own would stay behind the rename.
    std::error_code ec;
    if (auto own_log = fs::file_size(with_suffix(prepared, "-wal"), ec); !ec && own_log > 0)
        return std::unexpected(io_error(fmt::format("{}: журнал копии не перенесён в файл", prepared.string())));
    TRY(sync_file(prepared, false));
    TRY(live_log_folded(db_path));
    if (fault_at("restore.before_rename")) return std::unexpected(io_error("сбой перед заменой базы"));
    if (::rename(prepared.c_str(), db_path.c_str()) != 0) {
        const int err = errno;
        return std::unexpected(
            file_error(fmt::format("не удалось заменить {}: {}", db_path.string(), std::strerror(err)), db_path, err, true));
    }
    (void)sync_file(db_path.parent_path(), true);
    return {};
}

// The copy beside the database, migrated and with its pull cursors dropped; closed again, so
// its own log is folded.
Status prepare_copy(db::Db& source, const fs::path& prepared) {
    remove_with_side_files(prepared);
    TRY(copy_database(source, prepared));
    auto migrated = db::open_database(prepared.string());
    if (!migrated) {
        remove_with_side_files(prepared);
        return std::unexpected(validation_error(fmt::format("копию не удалось привести к текущей версии: {}; "
                                                            "текущая база не изменена",
                                                            migrated.error().display()))
                                   .with(err::restore_not_migrated));
    }
    // Every peer sends everything again, so rows changed after the copy was made come back.
    Status reset;
    if (auto dropped = migrated->execute("DELETE FROM sync_watermarks"); !dropped) reset = std::unexpected(dropped.error());
    migrated->close();
    if (!reset) remove_with_side_files(prepared);
    return reset;
}

}  // namespace

Result<db::Db> open_checked_copy(const fs::path& file) {
    // What the engine says of a damaged copy is about the copy, not the database in use.
    auto about_copy = [](AppError e) -> AppError {
        if (e.code != err::db_damaged.id) return e;
        std::string detail = e.message;
        return std::move(e).with(err::restore_copy_damaged, {{"detail", detail}});
    };
    auto opened = db::Db::open_raw(file.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!opened) return std::unexpected(about_copy(std::move(opened.error())));
    db::Db db = std::move(*opened);
    // The copy's schema is not trusted: its views and triggers run nothing of ours, and it may
    // not be written through any road.
    sqlite3_db_config(db.raw(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db.raw(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    if (auto set = db.exec_batch("PRAGMA query_only = ON; PRAGMA cell_size_check = ON"); !set)
        return std::unexpected(about_copy(std::move(set.error())));
    {
        // A file that is no database at all fails here too, before anything reads its schema.
        auto damaged = [](const std::string& what) {
            return std::unexpected(
                validation_error(fmt::format("копия повреждена: {}", what)).with(err::restore_copy_damaged, {{"detail", what}}));
        };
        auto st = db.prepare("PRAGMA integrity_check");
        if (!st) return damaged(st.error().message);
        auto row = st->step();
        if (!row) return damaged(row.error().message);
        std::string first = *row ? st->col_text(0) : std::string("нет ответа");
        if (first != "ok") return damaged(first);
    }
    int version = TRY(db::schema_version(db));
    if (version > db::kSchemaVersion)
        return std::unexpected(validation_error(fmt::format("копия сделана более новой версией программы (схема {}), "
                                                            "эта версия знает схему до {}",
                                                            version, db::kSchemaVersion))
                                   .with(err::restore_copy_newer, {{"version", version}, {"max", db::kSchemaVersion}}));
    bool ours = version >= 1;
    for (auto t : kFirstStepTables) ours = ours && TRY(db::table_exists(db, t));
    if (!ours)
        return std::unexpected(
            validation_error("файл не является резервной копией базы этой программы").with(err::restore_not_ours));
    return db;
}

Status restore_database(const AppState& s, const std::string& path, JobControl* job) {
    // Four steps: the copy checked, prepared beside the database, the safety copy, the swap.
    constexpr std::uint64_t kSteps = 4;
    auto step = [job](std::uint64_t done, const char* stage) -> Status {
        if (!job) return {};
        job->progress(done, kSteps, stage);
        return job->check();
    };
    fs::path folder = backups_dir(s.db_path);
    fs::path source = TRY(check_backup_path(folder, path));
    auto files = hold_backup_files(s);

    fs::path prepared = restoring_path(s.db_path);
    TRY(step(0, "verifying"));
    {
        db::Db copy = TRY(open_checked_copy(source));
        TRY(step(1, "preparing"));
        TRY(prepare_copy(copy, prepared));
    }
    if (fault_at("restore.prepared")) {
        remove_with_side_files(prepared);
        return std::unexpected(io_error("сбой после подготовки копии"));
    }
    if (Status go_on = step(2, "safety"); !go_on) {
        remove_with_side_files(prepared);
        return go_on;
    }

    fs::path safety;
    bool replaced = false;
    Status swapped = swap_database(s, [&](const fs::path& db_path) -> Status {
        std::int64_t handed_out = 0;
        {
            db::Db live = TRY(db::Db::open_raw(db_path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
            TRY(ensure_backups_dir(folder));
            fs::path name = unique_backup_path(folder, fmt::format("restore_safety_{}.db", backup_stamp()));
            TRY(copy_database(live, name));
            safety = name;
            if (TRY(db::table_exists(live, "sync_change_counter"))) handed_out = TRY(db::last_change_seq(live));
        }
        // The last point a cancel stops at: the file in place has not been touched.
        TRY(step(3, "swapping"));
        {
            db::Db next = TRY(db::Db::open_raw(prepared.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
            // Numbers the peers' cursors may already stand at are never given out again.
            TRY(next.execute("UPDATE sync_change_counter SET value = max(value, ?1) WHERE id = 1", handed_out));
        }
        TRY(put_in_place(prepared, db_path));
        replaced = true;
        if (fault_at("restore.after_rename")) return std::unexpected(io_error("сбой после замены базы"));
        return {};
    });
    prune_backups(folder);

    if (!swapped && !replaced && job && job->cancelled()) {
        // Stopped before the swap: the file as it was is open again, and its safety copy is not needed.
        remove_with_side_files(prepared);
        if (!safety.empty()) remove_quietly(safety);
        if (stand_in_in_place(s)) (void)swap_database(s, [](const fs::path&) -> Status { return {}; });
        return swapped;
    }
    if (!swapped) {
        AppError err = swapped.error();
        remove_with_side_files(prepared);
        // What became of the file as it was: the user is told only what is true.
        std::string old_state;
        if (replaced && stand_in_in_place(s)) {
            // The copy landed but does not open: the file as it was comes back from its safety copy.
            Status back = swap_database(s, [&](const fs::path& db_path) -> Status {
                if (fault_at("restore.roll_back")) return std::unexpected(io_error("сбой при возврате прежней базы"));
                db::Db saved = TRY(open_checked_copy(safety));
                TRY(copy_database(saved, prepared));
                saved.close();
                return put_in_place(prepared, db_path);
            });
            remove_with_side_files(prepared);
            if (back)
                old_state = fmt::format("прежняя база возвращена на место, её копия: {}", safety.string());
            else
                old_state = fmt::format("вернуть прежнюю базу не удалось ({}); она сохранена в копии {}, "
                                        "восстановите её из этой копии",
                                        back.error().display(), safety.string());
        } else {
            if (stand_in_in_place(s)) {
                Status reopened = swap_database(s, [](const fs::path&) -> Status { return {}; });
                if (!reopened)
                    old_state = fmt::format("базу не удалось открыть снова ({})", reopened.error().display());
            }
            if (!safety.empty()) {
                std::string saved = fmt::format("прежняя база сохранена в копии {}", safety.string());
                old_state = old_state.empty() ? saved : old_state + "; " + saved;
            }
        }
        if (!old_state.empty()) err.message = fmt::format("{}; {}", err.message, old_state);
        log_warn("восстановление из {} не удалось: {}", path, err.display());
        return std::unexpected(err);
    }

    if (job) job->progress(kSteps, kSteps, "swapping");
    forget_damage(s);
    auto db = lock_db(s);
    (void)write_audit_entry(*db, AuditActor{}, "backup", path, "restore", json::Json{{"source", path}});
    return {};
}

}  // namespace tarvik::exchange
