/*
 * Makes, checks, lists and prunes copies of the database in a folder beside the live file. The
 * background task asks whether the newest copy is a day old and calls make_backup, which holds the
 * backup mutex while create_backup_file picks a free name, copies over its own connection and
 * prunes, then releases it and locks the database for the audit entry. copy_database works under a
 * ".part" name and renames only a finished, flushed file. A name ending in ".db" therefore stands
 * for a completed copy, and leftover ".part" files can be deleted at start.
 */
#include "exchange/backups.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "core/fault.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/ui_settings.h"
#include "db/audit.h"
#include "db/migrations.h"
#include "exchange/damage.h"
#include "state/task.h"

namespace tarvik::exchange {

namespace fs = std::filesystem;

namespace {

// The prefixes sort files into groups: pruning counts each group apart, and the daily check looks
// at the first one alone. In a backup name a fixed-width stamp running from year to second follows
// the prefix, so comparing names as text compares the local times in them.
constexpr std::string_view kBackupPrefix = "tarvik_";
constexpr std::string_view kSafetyPrefix = "restore_safety_";
constexpr std::string_view kDbSuffix = ".db";

// The text of a file name with each byte of an invalid sequence replaced by U+FFFD.
std::string lossy_utf8(const std::string& s) {
    if (is_valid_utf8(s)) return s;
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        // The first byte gives the expected length: 0x41 gives 1, 0xD0 gives 2 (0xD0 >> 5 is 6),
        // 0xE2 gives 3, 0xF0 gives 4. A stray continuation byte such as 0x80 matches none and
        // gives 0.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // The length is only a guess from one byte; a sequence cut off by the end of the name, or
        // one with wrong following bytes, is still refused here.
        if (n > 0 && i + n <= s.size() && is_valid_utf8(std::string_view(s).substr(i, n))) {
            out.append(s, i, n);
            i += n;
        } else {
            // Only one byte is skipped, so a good character right after a bad byte survives: 0xD0
            // followed by "A" becomes U+FFFD and "A".
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// A name as every comparison of names reads it.
std::string name_text(const fs::path& p) { return lossy_utf8(p.filename().string()); }

// The suffix must end the name, so "tarvik_x.db.part" does not match and a copy still being
// written is neither pruned nor taken for the newest one.
bool named_like(const std::string& name, std::string_view prefix) {
    return name.starts_with(prefix) && name.ends_with(kDbSuffix);
}

// The wording decides the last argument: only "не удалось прочитать" passes false. Rewording that
// text in remove_unfinished_copies without changing it here would flip the flag.
AppError io_failure(std::string_view what, const fs::path& p, int err) {
    return file_error(fmt::format("{} {}: {}", what, p.string(), std::strerror(err)), p, err, what != "не удалось прочитать");
}

Status sync_path(const fs::path& p, bool directory) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
    if (fd < 0) return std::unexpected(io_failure("не удалось открыть", p, errno));
    int rc = ::fsync(fd);
    // Saved at once, because close may overwrite errno before the message is built.
    int err = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(io_failure("не удалось записать на диск", p, err));
    return {};
}

// Online backup copies pages as they are, damaged ones too: the copy is read whole before it
// takes its name, so a damaged database never passes for a good copy.
Status check_copy(const fs::path& part) {
    db::Db copy = TRY(db::Db::open_raw(part.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX));
    // Two outcomes differ here: a check that cannot run returns its own error through TRY, while a
    // check that ran and found damage gives a text that goes into the message below.
    auto found = TRY(db::find_damage(copy));
    if (!found) return {};
    AppError err = make_error(ErrorKind::Db, fmt::format("база данных повреждена: копия не прошла проверку и не "
                                                         "сохранена, прежние копии не тронуты ({})",
                                                         *found))
                       .with(err::backup_database_damaged);
    err.sqlite_code = SQLITE_CORRUPT;
    return std::unexpected(err);
}

// The local time of a file time, RFC 3339 with the local offset and the fewest fraction digits.
std::string local_rfc3339(fs::file_time_type t) {
    auto sys = std::chrono::file_clock::to_sys(t);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t frac = ns % 1'000'000'000;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder. Half a
    // second before the epoch gives secs 0 and frac -500000000, which becomes secs -1 and frac
    // 500000000.
    if (frac < 0) {
        frac += 1'000'000'000;
        --secs;
    }
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    if (frac != 0) {
        std::string digits = fmt::format("{:09}", frac);
        // Digits are dropped in groups of three: 250000000 ns is written ".250", 123456000 ns
        // ".123456", and anything finer keeps all nine.
        std::size_t keep = digits.ends_with("000000") ? 3 : digits.ends_with("000") ? 6 : 9;
        out += "." + digits.substr(0, keep);
    }
    long off = tm.tm_gmtoff;
    // The sign is taken off before the division, so hours and minutes are both positive: -12600
    // seconds gives "-03:30", and 19800 gives "+05:30".
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
    return out;
}

// Deletes all but the `keep` greatest names of the regular files named like `prefix`.
void prune_named(const fs::path& folder, std::string_view prefix, std::size_t keep) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    // Names are gathered first and files removed after the walk, so the folder is not changed
    // under the iterator.
    std::vector<std::pair<std::string, fs::path>> found;
    for (const auto& entry : it) {
        std::error_code e2;
        if (!entry.is_regular_file(e2) || e2) continue;
        std::string name = name_text(entry.path());
        if (named_like(name, prefix)) found.emplace_back(std::move(name), entry.path());
    }
    if (found.size() <= keep) return;
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // The smallest names come first and go first: with 12 found and 10 to keep, indexes 0 and 1
    // are removed. A file that cannot be removed is passed over and counted again at the next
    // pruning.
    for (std::size_t i = 0; i + keep < found.size(); ++i) {
        std::error_code e3;
        fs::remove(found[i].second, e3);
    }
}

}  // namespace

fs::path backups_dir(const fs::path& db_path) { return db_path.parent_path() / "backups"; }

std::string backup_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return buf;
}

fs::path unique_backup_path(const fs::path& folder, const std::string& name) {
    auto taken = [](const fs::path& p) {
        std::error_code ec;
        // symlink_status does not follow links, so a link pointing nowhere still counts as taken.
        // A name whose status cannot be read counts as free; the rename in copy_database has the
        // last word.
        return fs::exists(fs::symlink_status(p, ec)) && !ec;
    };
    fs::path first = folder / name;
    if (!taken(first)) return first;
    auto dot = name.rfind('.');
    // The number goes before the extension, so "tarvik_20250102_030405.db" becomes
    // "tarvik_20250102_030405-1.db" and still matches the prefix and suffix used for pruning.
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos ? "db" : name.substr(dot + 1);
    for (int n = 1; n <= 999; ++n) {
        fs::path p = folder / fmt::format("{}-{}.{}", stem, n, ext);
        if (!taken(p)) return p;
    }
    // With all 999 numbers taken the occupied name is returned. Nothing is overwritten by that:
    // copy_database refuses to replace a file, and the copy fails there.
    return first;
}

Result<fs::path> check_backup_path(const fs::path& folder, const std::string& candidate) {
    std::error_code ec;
    fs::path dir = fs::canonical(folder, ec);
    if (ec) return std::unexpected(not_found(fmt::format("каталог копий недоступен: {}", folder.string())).with(err::backup_folder_unavailable));
    // A relative candidate is resolved against the working directory, not against `folder`.
    // canonical also fails for a missing file, so that case ends as NotFound before the folders
    // are compared.
    fs::path file = fs::canonical(fs::path(candidate), ec);
    if (ec) return std::unexpected(not_found(fmt::format("файл копии не найден: {}", candidate), "backups"));
    // Both sides are canonical, so ".." and links are already gone. The parent must be equal,
    // which refuses a file in a subfolder as well.
    if (file.parent_path() != dir)
        return std::unexpected(forbidden("недопустимый путь: разрешены только файлы из каталога резервных копий").with(err::backup_outside_folder));
    // A folder, a pipe or a device there is no copy either.
    if (!fs::is_regular_file(file, ec) || ec)
        return std::unexpected(not_found(fmt::format("файл копии не найден: {}", candidate), "backups"));
    return file;
}

Status ensure_backups_dir(const fs::path& folder) { return make_private_dir(folder); }

Status copy_database(db::Db& from, const fs::path& to, CopyCheck check) {
    fs::path part = to;
    part += ".part";
    std::error_code ec;
    fs::remove(part, ec);
    {
        db::Db dest = TRY(db::Db::open_raw(part.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX));
        // The file is flushed once, whole, before it takes its name.
        TRY(dest.exec_batch("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF"));
        // SQLite stores a failure of this call in the destination connection, so the error is read
        // from dest and not from the source.
        sqlite3_backup* b = sqlite3_backup_init(dest.raw(), "main", from.raw(), "main");
        if (!b) {
            auto err = db::db_error(dest.raw(), sqlite3_errcode(dest.raw()));
            dest.close();
            fs::remove(part, ec);
            return std::unexpected(err);
        }
        // In one step: one read transaction on the source, so the copy is one state of it, and
        // writers on the source's write-ahead log are never made to wait.
        int rc = sqlite3_backup_step(b, -1);
        // Finish is called whatever the step returned: it frees the backup object, which must be
        // gone before dest is closed. A busy or locked result from the step is not retried and
        // counts as a failed copy.
        int fin = sqlite3_backup_finish(b);
        Status done;
        if (rc != SQLITE_DONE)
            done = std::unexpected(db::db_error(dest.raw(), rc));
        else if (fin != SQLITE_OK)
            done = std::unexpected(db::db_error(dest.raw(), fin));
        if (!done) {
            dest.close();
            fs::remove(part, ec);
            return done;
        }
    }
    // The copy carries the source's write-ahead-log mark; opened again it drops it, so the file
    // alone is the whole copy and reading it never makes side files.
    Status alone = [&]() -> Status {
        // Without the create flag a vanished file is an error rather than a new empty database.
        // The lambda keeps a TRY failure from leaving copy_database before the cleanup below.
        db::Db dest = TRY(db::Db::open_raw(part.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
        TRY(dest.exec_batch("PRAGMA journal_mode = DELETE"));
        return {};
    }();
    // The check comes after the journal mode change, so it reads the file in the form that will be
    // kept.
    if (alone && check == CopyCheck::Whole) alone = check_copy(part);
    if (!alone) {
        // The empty suffix stands for the part file itself; the others are side files that opening
        // it may have left.
        for (std::string_view side : {"", "-wal", "-shm", "-journal"}) fs::remove(part.string() + std::string(side), ec);
        return alone;
    }
    if (fault_at("copy.before_rename")) {
        fs::remove(part, ec);
        return fail(ErrorKind::Io, "сбой перед сохранением копии");
    }
    // Flushed before the rename: in the other order, a power loss could leave the final name on a
    // file whose pages never reached the disk.
    Status placed = sync_path(part, false);
    // unique_backup_path looked for a free name some time ago. If a file has appeared under it
    // since, the no-replace flag makes the rename fail with EEXIST and the new copy is dropped,
    // not the existing file.
    if (placed && ::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        placed = std::unexpected(io_failure("не удалось сохранить копию", to, errno));
    if (!placed) {
        fs::remove(part, ec);
        return placed;
    }
    (void)sync_path(to.parent_path(), true);
    // The copy already has its name here, so a folder that could not be flushed is not reported as
    // a failed copy.
    return {};
}

fs::path restoring_path(const fs::path& db_path) {
    fs::path p = db_path;
    p += ".restoring";
    return p;
}

Status remove_unfinished_copies(const fs::path& db_path) {
    auto remove = [](const fs::path& p) -> Status {
        std::error_code ec;
        // Removing a file that does not exist sets no error, so the fixed names below can be tried
        // without looking for them first.
        fs::remove(p, ec);
        if (ec) return std::unexpected(io_failure("не удалось удалить", p, ec.value()));
        return {};
    };
    auto side_files = [](const fs::path& p) {
        std::vector<fs::path> out;
        for (std::string_view side : {"", "-wal", "-shm", "-journal"}) out.push_back(p.string() + std::string(side));
        return out;
    };
    // A copy made to "<db>.restoring" passes through "<db>.restoring.part", so both names are
    // cleared, each with its three side files: eight names in all.
    const fs::path prepared = restoring_path(db_path);
    for (const fs::path& p : {prepared, fs::path(prepared.string() + ".part")})
        for (const auto& f : side_files(p)) TRY(remove(f));
    fs::path folder = backups_dir(db_path);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return {};
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(io_failure("не удалось прочитать", folder, ec.value()));
    std::vector<fs::path> unfinished;
    for (const auto& entry : it) {
        std::string name = name_text(entry.path());
        bool part = false;
        // Only the ending is compared, so unfinished safety copies are caught along with ordinary
        // ones, and a finished ".db" file never matches.
        for (std::string_view side : {".db.part", ".db.part-wal", ".db.part-shm", ".db.part-journal"})
            part = part || name.ends_with(side);
        if (part) unfinished.push_back(entry.path());
    }
    for (const auto& p : unfinished) TRY(remove(p));
    return {};
}

// The mutex stays locked for as long as the returned object lives. It is not recursive, so a
// caller already holding it must not call make_backup, which locks it again.
std::unique_lock<std::mutex> hold_backup_files(const AppState& s) { return std::unique_lock<std::mutex>(*s.backup_files); }

Result<fs::path> create_backup_file(const fs::path& db_path) {
    fs::path folder = backups_dir(db_path);
    TRY(ensure_backups_dir(folder));
    fs::path path = unique_backup_path(folder, fmt::format("{}{}{}", kBackupPrefix, backup_stamp(), kDbSuffix));
    // SQLite takes file names as UTF-8, and make_backup writes this path into the audit entry.
    if (!is_valid_utf8(path.string())) return std::unexpected(validation_error("путь резервной копии не является UTF-8"));
    db::Db source = TRY(db::open_reader(db_path.string()));
    TRY(copy_database(source, path, CopyCheck::Whole));
    // Only after a copy that passed its check: while every new one is refused as damaged, the
    // last good copies stay.
    prune_backups(folder);
    return path;
}

// The groups have separate limits, so a run of new backups cannot push out a restore's safety
// copies.
void prune_backups(const fs::path& folder) {
    prune_named(folder, kBackupPrefix, kKeptBackups);
    prune_named(folder, kSafetyPrefix, kKeptSafetyCopies);
}

Result<std::vector<BackupInfo>> list_backup_files(const fs::path& folder) {
    std::vector<BackupInfo> out;
    std::error_code ec;
    (void)fs::status(folder, ec);
    if (ec || !fs::is_directory(folder, ec)) return out;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(io_error(fmt::format("{}: {}", folder.string(), ec.message())));
    // Stepped by hand because a range-for would throw on a read error. A failed increment turns
    // the iterator into the end one and leaves the loop, which is why ec is tested again after it.
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(io_error(fmt::format("{}: {}", folder.string(), ec.message())));
        const auto& entry = *it;
        std::error_code e2;
        // Selected by extension alone, so safety copies and any other ".db" file are listed too,
        // not just the names pruning knows.
        if (!entry.is_regular_file(e2) || e2 || entry.path().extension() != ".db") continue;
        auto size = entry.file_size(e2);
        if (e2) return std::unexpected(io_error(fmt::format("{}: {}", entry.path().string(), e2.message())));
        auto mtime = entry.last_write_time(e2);
        if (e2) return std::unexpected(io_error(fmt::format("{}: {}", entry.path().string(), e2.message())));
        out.push_back({lossy_utf8(entry.path().string()), static_cast<std::int64_t>(size), local_rfc3339(mtime)});
    }
    if (ec) return std::unexpected(io_error(fmt::format("{}: {}", folder.string(), ec.message())));
    std::stable_sort(out.begin(), out.end(), [](const BackupInfo& a, const BackupInfo& b) { return a.created_at > b.created_at; });
    return out;
}

bool daily_backup_due(const fs::path& folder, fs::file_time_type now) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A missing or unreadable folder counts as due: the first copy creates the folder, and a real
    // problem then surfaces as that copy's error.
    if (ec) return true;
    std::optional<fs::file_time_type> newest;
    for (const auto& entry : it) {
        // Copies made by hand share this prefix and put off the daily one; a restore's safety copy
        // does not.
        if (!named_like(name_text(entry.path()), kBackupPrefix)) continue;
        std::error_code e2;
        auto t = entry.last_write_time(e2);
        if (e2) continue;
        if (!newest || t > *newest) newest = t;
    }
    if (!newest) return true;
    // A newest copy from 10:00 yesterday makes one due at 10:00 today, not at 09:59.
    return now >= *newest && now - *newest >= std::chrono::hours(24);
}

Result<fs::path> make_backup(const AppState& s, bool manual) {
    fs::path path;
    {
        auto files = hold_backup_files(s);
        auto made = create_backup_file(s.db_path);
        if (!made) {
            if (is_damage(made.error())) report_damage(s, "backup", made.error().message);
            return std::unexpected(made.error());
        }
        path = *made;
    }
    // The backup mutex was released with the block above, so waiting for the database here does
    // not hold up other backup work, and the long copy ran without this lock.
    auto db = lock_db(s);
    // The copy is made; a record of it that cannot be written does not undo it.
    (void)write_audit_entry(*db, AuditActor{}, "backup", path.string(), "create", json::Json{{"manual", manual}});
    return path;
}

std::shared_ptr<void> start_auto_backup(const AppState& s, std::chrono::milliseconds period) {
    TaskOptions options{.name = "auto_backup"};
    return BackgroundTask::start(s, std::move(options), [s, period](TaskRun& run) -> TaskDue {
        // The setting is read afresh at each check, so a change takes effect without a restart.
        // Without a settings path the copy stays on.
        bool enabled = true;
        if (auto path = ui_settings_path(s.config_path)) {
            // A file that cannot be read or parsed leaves the copy on, as the default is.
            if (auto ui = load_ui_settings(*path); ui && !ui->auto_backup) enabled = false;
        }
        // The decision rests on the file times in the folder, not on a count of runs, so a restart
        // neither repeats nor forgets a copy.
        if (enabled && daily_backup_due(backups_dir(s.db_path), fs::file_time_type::clock::now())) {
            // Tried again at the next check; the reason stays in the log and in the task's line.
            if (auto made = make_backup(s, false); !made) {
                log_warn("ежедневная копия не сделана: {}", made.error().display());
                run.note("копия не сделана: " + made.error().display());
            } else {
                // Replaces the text of an earlier failure. A check that finds no copy due leaves
                // the note as it was.
                run.note({});
            }
        }
        // A failed copy ends here too, so the task goes on to its next check.
        return after(period);
    });
}

}  // namespace tarvik::exchange
