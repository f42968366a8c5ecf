#include "db/migrations.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>


#include <fmt/format.h>

#include "core/text.h"
#include "core/time.h"
#include "db/change_tracking.h"
#include "db/migrations_internal.h"
#include "db/name_keys.h"
#include "db/seed.h"

namespace tarvik::db {

namespace {

bool text_argument(sqlite3_context* ctx, sqlite3_value* v, const char* fn) {
    if (sqlite3_value_type(v) == SQLITE_TEXT) return true;
    std::string msg = fmt::format("{}: argument must be text", fn);
    sqlite3_result_error(ctx, msg.c_str(), -1);
    return false;
}

// Unicode default lower-casing (full mappings, Final_Sigma, no language rules).
void fold_lower_fn(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (!text_argument(ctx, argv[0], "fold_lower")) return;
    const auto* src = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const std::string out = unicode_lower(std::string_view(src, static_cast<std::size_t>(sqlite3_value_bytes(argv[0]))));
    sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

void digits_only_fn(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (!text_argument(ctx, argv[0], "digits_only")) return;
    auto* src = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    int len = sqlite3_value_bytes(argv[0]);
    std::string out;
    for (int i = 0; i < len; ++i)
        if (src[i] >= '0' && src[i] <= '9') out.push_back(src[i]);
    sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

// The local calendar day of a stamp "YYYY-MM-DD[( |T)HH:MM[:SS[.fraction]]][Z|(+|-)HH:MM]" (no
// offset: UTC), as date(stamp, 'localtime') gives it but with the fraction of a second cut
// rather than rounded, so 23:59:59.9999 stays on its day; NULL for any other text. Reports
// take every order's day through it, so it reads the stamp in place.
void local_day_fn(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) return sqlite3_result_null(ctx);
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const auto stamp = read_stamp(std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(argv[0]))));
    if (!stamp) return sqlite3_result_null(ctx);
    const std::time_t utc = stamp->utc;
    std::tm local{};
    if (!localtime_r(&utc, &local)) return sqlite3_result_null(ctx);
    char out[16];
    const int len = std::snprintf(out, sizeof out, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                                  local.tm_mday);
    if (len != 10) return sqlite3_result_null(ctx);
    sqlite3_result_text(ctx, out, len, SQLITE_TRANSIENT);
}

Status create_function(Db& db, const char* name, void (*fn)(sqlite3_context*, int, sqlite3_value**)) {
    int rc = sqlite3_create_function_v2(db.raw(), name, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, fn, nullptr,
                                        nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(db_error(db.raw(), rc));
    return {};
}

// What a step does after its version write; part of the step's transaction.
Status step_follow_up(Db& db, int step) {
    switch (step) {
        case 2:
            TRY(seed_permissions_and_roles(db));
            return ensure_first_superuser(db);
        case 6: return mark_setup_from_existing_users(db);
        case 7:
        case 8:
        case 9:
        case 10: return seed_permissions_and_roles(db);
        case 14: return count_live_clients(db);
        default: return {};
    }
}

}  // namespace

Status register_sql_functions(Db& db) {
    TRY(create_function(db, "fold_lower", fold_lower_fn));
    TRY(create_function(db, "digits_only", digits_only_fn));
    TRY(create_function(db, "local_day", local_day_fn));
    TRY(register_name_key_function(db));
    return {};
}

Result<bool> table_exists(Db& db, std::string_view name) {
    return TRY(db.scalar_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1", name)) > 0;
}

Result<int> schema_version(Db& db) {
    auto v = TRY(db.scalar_int("PRAGMA user_version"));
    return static_cast<int>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

Status run_migrations_hooked(Db& db, int target, const StepHook& after_step_sql) {
    int version = TRY(schema_version(db));
    for (int step = std::max(version, 0) + 1; step <= std::min(target, kSchemaVersion); ++step) {
        // The whole step commits at once, so an interrupted step leaves the previous version intact.
        auto tx = TRY(Transaction::begin(db));
        bool skip_text = step == 10 && TRY(table_exists(db, "client_collab_sessions"));
        if (!skip_text) TRY(db.exec_batch(migration_sql(step)));
        if (after_step_sql) after_step_sql(step);
        TRY(db.exec_batch(fmt::format("PRAGMA user_version = {}", step)));
        TRY(step_follow_up(db, step));
        TRY(tx.commit());
    }
    return {};
}

Status run_migrations(Db& db, int target) { return run_migrations_hooked(db, target, nullptr); }

Result<Db> open_database(const std::string& path) {
    Db db = TRY(Db::open_raw(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
    for (const char* pragma : {"PRAGMA journal_mode = 'WAL'", "PRAGMA foreign_keys = 'ON'",
                               "PRAGMA busy_timeout = '5000'", "PRAGMA synchronous = 'NORMAL'"})
        TRY(db.exec_batch(pragma));
    TRY(register_sql_functions(db));
    TRY(run_migrations(db));
    // A file from a later version may lack what this one seeds; it is left as it is.
    if (TRY(table_exists(db, "custom_fields")) && TRY(table_exists(db, "app_meta"))) {
        // A record's values are read by its kind and id, which the unique key does not lead with.
        TRY(db.exec_batch("CREATE INDEX IF NOT EXISTS idx_custom_field_values_entity "
                          "ON custom_field_values(entity_type, entity_id)"));
        TRY(seed_order_custom_fields(db));
    }
    // New codenames reach a database made by an earlier version at its next start.
    if (TRY(table_exists(db, "role_permissions")) && !TRY(catalogue_complete(db))) TRY(seed_permissions_and_roles(db));
    // Outside the numbered steps, so that a table a later step rebuilds is numbered again.
    TRY(ensure_change_tracking(db));
    // After the change-number triggers, whose update one leaves the key alone.
    TRY(ensure_name_keys(db));
    return db;
}

Result<Db> open_reader(const std::string& path) {
    Db db = TRY(Db::open_raw(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX));
    for (const char* pragma : {"PRAGMA busy_timeout = '5000'", "PRAGMA query_only = 'ON'"}) TRY(db.exec_batch(pragma));
    TRY(register_sql_functions(db));
    return db;
}

}  // namespace tarvik::db
