#include "db/name_keys.h"

#include <memory>

#include "core/collate.h"
#include "db/app_meta.h"

namespace tarvik::db {

namespace {

void name_sort_key_fn(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    auto* order = static_cast<NameOrder*>(sqlite3_user_data(ctx));
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const std::string key =
        order->sort_key(std::string_view(text ? text : "", static_cast<std::size_t>(sqlite3_value_bytes(argv[0]))));
    sqlite3_result_blob(ctx, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
}

Result<bool> has_key_column(Db& db) {
    return TRY(db.scalar_int("SELECT COUNT(*) FROM pragma_table_info('clients') WHERE name = 'name_key'")) > 0;
}

}  // namespace

Status register_name_key_function(Db& db) {
    auto order = std::make_unique<NameOrder>(TRY(NameOrder::russian()));
    int rc = sqlite3_create_function_v2(db.raw(), "name_sort_key", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, order.get(),
                                        name_sort_key_fn, nullptr, nullptr,
                                        [](void* p) { delete static_cast<NameOrder*>(p); });
    // On failure SQLite has already called the destructor.
    order.release();
    if (rc != SQLITE_OK) return std::unexpected(db_error(db.raw(), rc));
    return {};
}

Status count_live_clients(Db& db) {
    TRY(db.exec_batch("DELETE FROM client_live_counts;\n"
                      "INSERT INTO client_live_counts (shop_id, live)\n"
                      "SELECT shop_id, COUNT(*) FROM clients WHERE deleted = 0 GROUP BY shop_id"));
    return {};
}

Status fill_name_keys(Db& db) {
    TRY(db.execute("UPDATE clients SET name_key = name_sort_key(full_name) WHERE name_key IS NULL"));
    return count_live_clients(db);
}

Status ensure_name_keys(Db& db) {
    if (!TRY(has_key_column(db))) return {};
    const std::string version = TRY(NameOrder::russian()).version();
    auto stored = TRY(get_app_meta(db, meta_keys::kNameKeyVersion));
    // Nothing is written when nothing is due: a second open must not wait for the first's locks.
    if (stored == version &&
        TRY(db.scalar_int("SELECT EXISTS (SELECT 1 FROM clients WHERE name_key IS NULL)")) == 0)
        return {};
    auto tx = TRY(Transaction::begin(db));
    if (stored != version) {
        // Only the keys that differ: a row written again would take a change number.
        TRY(db.execute(
            "UPDATE clients SET name_key = name_sort_key(full_name) WHERE name_key IS NOT name_sort_key(full_name)"));
        TRY(count_live_clients(db));
        TRY(set_app_meta(db, meta_keys::kNameKeyVersion, version));
    } else {
        TRY(fill_name_keys(db));
    }
    return tx.commit();
}

}  // namespace tarvik::db
