/*
 * Registers the SQL function that turns a client's name into a short binary sort key, and the
 * collation that compares whole names, then keeps stored keys and per-shop counts of live clients
 * in step with them. Both registrations belong to one connection, so register_name_key_function
 * must run before any SQL that uses them, ensure_name_keys included. At open, ensure_name_keys
 * chooses between nothing, filling missing keys and recomputing those that differ. A bulk writer
 * calls drop_name_key_indexes, writes its rows, then hands the returned statements to
 * remake_indexes.
 */
#include "db/name_keys.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "core/collate.h"
#include "db/app_meta.h"

namespace tarvik::db {

namespace {

void name_sort_key_fn(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    auto* order = static_cast<NameOrder*>(sqlite3_user_data(ctx));
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    // The text is fetched before its byte count, because fetching may convert the value and change
    // its length. A null pointer is replaced, since a string_view must not be built over one with
    // a length.
    const std::string key = order->sort_key_prefix(
        std::string_view(text ? text : "", static_cast<std::size_t>(sqlite3_value_bytes(argv[0]))), kNameKeyBytes);
    sqlite3_result_blob(ctx, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
}

int name_order_cmp(void* order, int an, const void* a, int bn, const void* b) {
    return static_cast<NameOrder*>(order)->compare(
        std::string_view(static_cast<const char*>(a), static_cast<std::size_t>(an)),
        std::string_view(static_cast<const char*>(b), static_cast<std::size_t>(bn)));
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
    // The collation needs a collator of its own: SQLite destroys the data of each registration
    // separately, so a shared one would be deleted twice.
    auto tie = std::make_unique<NameOrder>(TRY(NameOrder::russian()));
    rc = sqlite3_create_collation_v2(db.raw(), "name_order", SQLITE_UTF8, tie.get(), name_order_cmp,
                                     [](void* p) { delete static_cast<NameOrder*>(p); });
    // Unlike the function's, a collation that fails leaves its data to the caller.
    if (rc != SQLITE_OK) return std::unexpected(db_error(db.raw(), rc));
    tie.release();
    return {};
}

// Run it inside a transaction, as ensure_name_keys does, so the emptied table is never committed
// without its new rows. A shop with no live clients gets no row.
Status count_live_clients(Db& db) {
    TRY(db.exec_batch("DELETE FROM client_live_counts;\n"
                      "INSERT INTO client_live_counts (shop_id, live)\n"
                      "SELECT shop_id, COUNT(*) FROM clients WHERE deleted = 0 GROUP BY shop_id"));
    return {};
}

Status add_live_clients(Db& db, std::int64_t shop_id, std::int64_t n) {
    // A shop without a row starts at n; one holding 40 that gains 5 ends at 45.
    TRY(db.execute("INSERT INTO client_live_counts (shop_id, live) VALUES (?1, ?2) "
                   "ON CONFLICT(shop_id) DO UPDATE SET live = live + excluded.live",
                   shop_id, n));
    return {};
}

Result<std::vector<std::string>> drop_name_key_indexes(Db& db, std::int64_t adding) {
    std::vector<std::string> made;
    // With 900 live clients, adding 899 keeps the index and adding 900 drops it. An empty count
    // table sums to NULL, read here as 0.
    if (adding < TRY(db.scalar_int("SELECT coalesce(SUM(live), 0) FROM client_live_counts"))) return made;
    auto st = TRY(db.prepare("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'clients' "
                             "AND name = 'idx_clients_shop_name_key'"));
    // Names are collected first and dropped after the loop, since SQLite refuses to drop an index
    // while a SELECT is still running on the connection.
    std::vector<std::string> names;
    while (TRY(st.step())) {
        names.push_back(st.col_text(0));
        made.push_back(st.col_text(1));
    }
    for (const auto& n : names) TRY(db.exec_batch(fmt::format("DROP INDEX \"{}\"", n)));
    return made;
}

Status remake_indexes(Db& db, const std::vector<std::string>& made) {
    for (const auto& sql : made) TRY(db.exec_batch(sql));
    return {};
}

Status fill_name_keys(Db& db) {
    TRY(db.execute("UPDATE clients SET name_key = name_sort_key(full_name) WHERE name_key IS NULL"));
    return count_live_clients(db);
}

Status ensure_name_keys(Db& db) {
    if (!TRY(has_key_column(db))) return {};
    // The key length is part of the version, so changing kNameKeyBytes also makes the keys anew.
    const std::string version = fmt::format("{} key {}", TRY(NameOrder::russian()).version(), kNameKeyBytes);
    auto stored = TRY(get_app_meta(db, meta_keys::kNameKeyVersion));
    // Nothing is written when nothing is due: a second open must not wait for the first's locks.
    // Missing keys sort first under each trade point and value of `deleted` (0 or 1, as soft
    // deletion writes it) in the key's index, so the check is a few seeks per trade point
    // rather than a walk of the table.
    if (stored == version &&
        TRY(db.scalar_int(
            "WITH RECURSIVE s(id) AS (SELECT MIN(shop_id) FROM clients UNION ALL "
            "SELECT (SELECT MIN(shop_id) FROM clients WHERE shop_id > s.id) FROM s WHERE s.id IS NOT NULL) "
            "SELECT EXISTS (SELECT 1 FROM s JOIN clients c INDEXED BY idx_clients_shop_name_key "
            "ON c.shop_id = s.id AND c.deleted IN (0, 1) AND c.name_key IS NULL)")) == 0)
        return {};
    auto tx = TRY(Transaction::begin(db));
    // Also taken when no version is stored yet. IS NOT counts a NULL key as different, where <>
    // would skip it.
    if (stored != version) {
        // Only the keys that differ: a row written again would take a change number.
        TRY(db.execute(
            "UPDATE clients SET name_key = name_sort_key(full_name) WHERE name_key IS NOT name_sort_key(full_name)"));
        TRY(count_live_clients(db));
        // Committed together with the keys, so an interrupted run leaves the old version and the
        // next open starts again.
        TRY(set_app_meta(db, meta_keys::kNameKeyVersion, version));
    } else {
        TRY(fill_name_keys(db));
    }
    return tx.commit();
}

}  // namespace tarvik::db
