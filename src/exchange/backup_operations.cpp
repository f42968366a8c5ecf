// The backup commands. None holds the database while files are copied: a copy is read on a
// connection of its own, and a restore swaps the file through the state's swap. Every one is a
// setting of the installation (`admin:settings`: a copy pushes the oldest out, and the copies
// hold every row), checked by hand since the commands take the database themselves.
#include "exchange/backup_operations.h"

#include "core/json.h"
#include "db/audit.h"
#include "exchange/backups.h"
#include "exchange/damage.h"
#include "exchange/restore.h"
#include "ops/job.h"
#include "ops/operation.h"
#include "users/permissions.h"

namespace tarvik::exchange {

namespace {

using ops::Ctx;

constexpr std::string_view kSettings = "admin:settings";

Status require_settings(Ctx& c) {
    c.take();
    TRY(users::require_permission(c.db(), c.user, kSettings));
    c.release();
    return {};
}

Result<std::string> backup_db(Ctx& c, bool manual) {
    TRY(require_settings(c));
    auto path = TRY(make_backup(c.state, manual));
    return path.string();
}

Result<std::vector<BackupInfo>> list_backups(Ctx& c) {
    TRY(require_settings(c));
    return list_backup_files(backups_dir(c.state.db_path));
}

Status delete_backup(Ctx& c, const std::string& path) {
    TRY(require_settings(c));
    auto resolved = TRY(check_backup_path(backups_dir(c.state.db_path), path));
    std::error_code ec;
    if (!std::filesystem::remove(resolved, ec) || ec)
        return std::unexpected(io_error(fmt::format("не удалось удалить {}: {}", resolved.string(), ec.message())));
    c.take();
    (void)write_audit_entry(c.db(), AuditActor{}, "backup", path, "delete", json::Json{{"path", path}});
    return {};
}

// A job: a large copy is checked and prepared for a while, and may be stopped until the swap.
Result<json::Json> restore_backup(Ctx& c, const std::string& path) {
    TRY(require_settings(c));
    return ops::start_job(c, "restore_backup", [path](Ctx& jc, JobControl& job) -> Result<json::Json> {
        TRY(restore_database(jc.state, path, &job));
        return json::Json(nullptr);
    });
}

}  // namespace

void register_backup_operations(ops::Registry& r) {
    // A large copy takes seconds: it runs beside the page's other commands.
    r.add({.name = "backup_db", .access = ops::NoDb, .mode = ops::Mode::Slow}, backup_db, ops::arg<bool>("manual"));
    r.add({.name = "list_backups", .access = ops::NoDb}, list_backups);
    r.add({.name = "delete_backup", .access = ops::NoDb}, delete_backup, ops::arg<std::string>("path"));
    r.add({.name = "restore_backup", .access = ops::NoDb}, restore_backup, ops::arg<std::string>("path"));
    // Whoever works with the data is told when the file under it is damaged.
    r.add({.name = "database_health", .access = ops::NoDb},
          [](Ctx& c) -> Result<DatabaseHealthView> { return database_health(c.state); });
}

}  // namespace tarvik::exchange
