#pragma once
// Copies of the database in the `backups` folder beside it: made by hand and once a day, the
// ten newest kept, listed and deleted. A copy is read through a connection of its own with
// SQLite's online backup, so it is one consistent state of the file (the write-ahead log
// included) while the program goes on writing: no lock of the program is held meanwhile.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/record.h"
#include "db/connection.h"
#include "state/app_state.h"

namespace tarvik::exchange {

inline constexpr std::size_t kKeptBackups = 10;
inline constexpr std::size_t kKeptSafetyCopies = 3;

struct BackupInfo {
    std::string path;
    std::int64_t size_bytes = 0;
    std::string created_at;  // the file's modification time, local, RFC 3339 with its offset

    static constexpr auto fields() {
        using R = BackupInfo;
        return rec::fields(rec::field("path", &R::path), rec::field("size_bytes", &R::size_bytes),
                           rec::field("created_at", &R::created_at));
    }
};

// The `backups` folder beside the database file.
std::filesystem::path backups_dir(const std::filesystem::path& db_path);
// Local time "%Y%m%d_%H%M%S".
std::string backup_stamp();
// folder/name, or the first free "stem-n.ext" (n = 1 ... 999) when that name is taken.
std::filesystem::path unique_backup_path(const std::filesystem::path& folder, const std::string& name);
// The canonical path of an existing regular file directly inside the backups folder; NotFound
// or Forbidden otherwise (links are resolved first, so a link leading out is refused).
Result<std::filesystem::path> check_backup_path(const std::filesystem::path& folder, const std::string& candidate);

// Creates the folder 0700 (an existing one is narrowed to it too).
Status ensure_backups_dir(const std::filesystem::path& folder);

// Whether a copy is read whole (quick_check) before it takes its name. A restore's safety copy
// is not: the file as it was is kept, damaged or not.
enum class CopyCheck { None, Whole };

// Copies the database `from` is open on into a new file `to` (0600), whole or not at all: it
// is written under a temporary name ("<to>.part"), flushed and renamed, and never replaces a
// file. The copy keeps no write-ahead log and needs no side files. A copy that fails its check
// is removed and refused with a Db error coded SQLITE_CORRUPT (exchange/damage.h).
Status copy_database(db::Db& from, const std::filesystem::path& to, CopyCheck check = CopyCheck::None);

// Removes what copies and restores cut short left behind (the ".part" files of copies with
// their side files, the prepared "<db>.restoring" of a restore). Run at start, before the
// database is opened and while no other process of the installation runs: no restore can need
// them then, since a restore's one step that changes the live file is a rename. Io error
// naming the file that stays.
// Where a restore prepares the copy it puts in place: "<db>.restoring".
std::filesystem::path restoring_path(const std::filesystem::path& db_path);
Status remove_unfinished_copies(const std::filesystem::path& db_path);

// One serialised road for the file work of backups and restores, so a daily copy never reads
// the file a restore is replacing.
std::unique_lock<std::mutex> hold_backup_files(const AppState& s);

// A new "tarvik_<stamp>.db" of the database at `db_path`, then pruning. Takes no lock of the
// program's; the caller holds hold_backup_files(s).
Result<std::filesystem::path> create_backup_file(const std::filesystem::path& db_path);
// Keeps the kKeptBackups greatest "tarvik_*.db" names and the kKeptSafetyCopies greatest
// "restore_safety_*.db" names; best effort.
void prune_backups(const std::filesystem::path& folder);

// Every regular "*.db" file of the folder, newest first; empty when there is no folder.
Result<std::vector<BackupInfo>> list_backup_files(const std::filesystem::path& folder);

// Whether the daily copy is due at `now`: no "tarvik_*.db" entry, or the newest is at least
// 24 hours old (one dated ahead of `now` is not).
bool daily_backup_due(const std::filesystem::path& folder, std::filesystem::file_time_type now);

// A copy by hand or the daily one, with its audit entry; the database is taken for the audit
// row alone.
Result<std::filesystem::path> make_backup(const AppState& s, bool manual);

// The hourly check of the daily copy, as the background task "auto_backup" (first check at
// once). The handle keeps it running.
std::shared_ptr<void> start_auto_backup(const AppState& s,
                                        std::chrono::milliseconds period = std::chrono::hours(1));

}  // namespace tarvik::exchange
