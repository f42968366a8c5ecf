/*
 * Brings product_stock quantities back in line with stock_movements by summing them again rather
 * than by adding differences. The shared state is the sync_stock_dirty list: the touch functions
 * put product and shop pairs on it, and settle_levels works from it and then clears it. A pair
 * that was not noted keeps its old quantity, so the touches must come before the settling.
 * level_at and take_level_identity work on the identity of a level row and leave its quantity
 * alone.
 */
#include "sync/stock_levels.h"

#include <utility>
#include <vector>

#include "core/random.h"
#include "db/change_tracking.h"

namespace tarvik::sync {

namespace {

// The level of a noted pair as the movements here make it. The two sums each read one covering
// index of stock_movements (db/change_tracking.cpp). The changed rows take their change numbers
// here, ?1 + 1 onwards, in one pass rather than one trigger run each.
constexpr std::string_view kSettleSql =
    "WITH sums AS (\n"
    "  SELECT d.product_id AS product_id, d.shop_id AS shop_id,\n"
    "    (SELECT coalesce(SUM(CASE WHEN m.movement_type = 'transfer' THEN -m.quantity ELSE m.quantity END), 0)\n"
    "       FROM stock_movements AS m\n"
    "       WHERE m.product_id = d.product_id AND m.shop_id = d.shop_id AND m.deleted = 0)\n"
    "  + (SELECT coalesce(SUM(m.quantity), 0) FROM stock_movements AS m\n"
    "       WHERE m.movement_type = 'transfer' AND m.product_id = d.product_id AND m.target_shop_id = d.shop_id\n"
    "         AND m.deleted = 0) AS quantity\n"
    "  FROM sync_stock_dirty AS d),\n"
    "changed AS (\n"
    "  SELECT ps.rowid AS r, sums.quantity AS quantity, row_number() OVER (ORDER BY ps.rowid) AS k\n"
    "  FROM sums JOIN product_stock AS ps ON ps.product_id = sums.product_id AND ps.shop_id = sums.shop_id\n"
    "  WHERE ps.quantity IS NOT sums.quantity)\n"
    "UPDATE product_stock SET quantity = changed.quantity, sync_seq = ?1 + changed.k\n"
    "FROM changed WHERE product_stock.rowid = changed.r";

}  // namespace

// Reads the pair from the stored movement, so the movement must be written first; an unknown uid
// notes nothing and still succeeds. Deleted movements are not filtered out, because the level has
// to be summed again without them. A transfer from shop 1 to shop 2 notes both shops; other types
// note shop_id alone.
Status touch_movement_levels(db::Db& db, std::string_view movement_uid) {
    auto st = TRY(db.prepare_cached(
        "INSERT OR IGNORE INTO sync_stock_dirty (product_id, shop_id)\n"
        "SELECT product_id, shop_id FROM stock_movements\n"
        "WHERE record_uid = ?1 AND product_id IS NOT NULL AND shop_id IS NOT NULL\n"
        "UNION ALL SELECT product_id, target_shop_id FROM stock_movements\n"
        "WHERE record_uid = ?1 AND product_id IS NOT NULL AND target_shop_id IS NOT NULL AND movement_type = "
        "'transfer'"));
    st.bind(1, movement_uid);
    return st.run();
}

// The pair needs neither a level row nor movements: settle_levels makes a missing row or passes
// over the pair.
Status touch_level(db::Db& db, std::int64_t product_id, std::int64_t shop_id) {
    auto st = TRY(db.prepare_cached("INSERT OR IGNORE INTO sync_stock_dirty (product_id, shop_id) VALUES (?1, ?2)"));
    st.bind_all(product_id, shop_id);
    return st.run();
}

// A row marked deleted is returned too, since the lookup does not test the flag.
Result<std::optional<LocalLevel>> level_at(db::Db& db, std::int64_t product_id, std::int64_t shop_id) {
    auto st = TRY(db.prepare_cached(
        "SELECT id, record_uid, updated_utc, device_id FROM product_stock WHERE product_id = ?1 AND shop_id = ?2"));
    st.bind_all(product_id, shop_id);
    if (!TRY(st.step())) return std::optional<LocalLevel>();
    return std::optional<LocalLevel>(LocalLevel{st.col_text(0), st.col_text(1), st.col_text(2), st.col_text(3)});
}

Result<bool> take_level_identity(db::Db& db, const std::string& local_uid, const std::string& id,
                                 const std::string& record_uid) {
    {
        // Either identifier held by another row refuses the rename before anything is written. The
        // local row itself is left out of the search, so taking an id it already has passes.
        auto st = TRY(db.prepare_cached(
            "SELECT 1 FROM product_stock WHERE (id = ?1 OR record_uid = ?2) AND record_uid <> ?3 LIMIT 1"));
        st.bind_all(id, record_uid, local_uid);
        if (TRY(st.step())) return false;
    }
    auto st = TRY(db.prepare_cached("UPDATE product_stock SET id = ?1, record_uid = ?2 WHERE record_uid = ?3"));
    st.bind_all(id, record_uid, local_uid);
    TRY(st.run());
    return true;
}

// Missing rows are made before the sums are written, because the update joins product_stock and
// would pass over a pair without a row. The list is cleared last, as the earlier steps read it. No
// transaction is opened here, so the caller's must cover all the writes.
Status settle_levels(db::Db& db) {
    {
        auto any = TRY(db.prepare_cached("SELECT 1 FROM sync_stock_dirty LIMIT 1"));
        if (!TRY(any.step())) return {};
    }
    // Levels that movements need and that no row holds yet (the peer's row has not come, or
    // waits): made the way the catalog makes one, stamped like the newest movement.
    struct Missing {
        std::int64_t product_id, shop_id;
    };
    std::vector<Missing> missing;
    {
        // Collected in full first, so that the inserts below do not change product_stock while
        // this query is still reading it.
        auto st = TRY(db.prepare_cached(
            "SELECT d.product_id, d.shop_id FROM sync_stock_dirty AS d\n"
            "WHERE NOT EXISTS (SELECT 1 FROM product_stock AS s WHERE s.product_id = d.product_id AND "
            "s.shop_id = d.shop_id)"));
        while (TRY(st.step())) missing.push_back({st.col_int(0), st.col_int(1)});
    }
    for (const auto& m : missing) {
        auto newest = TRY(db.prepare_cached(
            "SELECT updated_utc, device_id FROM stock_movements\n"
            "WHERE deleted = 0 AND product_id = ?1 AND (shop_id = ?2 OR (movement_type = 'transfer' AND "
            "target_shop_id = ?2))\n"
            "ORDER BY updated_utc DESC LIMIT 1"));
        newest.bind_all(m.product_id, m.shop_id);
        // With no live movement there is nothing to stamp a row from, so none is made and the pair
        // leaves the list with the rest.
        if (!TRY(newest.step())) continue;
        std::string stamp = newest.col_text(0), device = newest.col_text(1);
        (void)newest.reset();
        // Quantity starts at 0 and gets its real value from the update below, which also covers
        // this new row.
        auto st = TRY(db.prepare_cached(
            "INSERT INTO product_stock (id, record_uid, updated_utc, revision, device_id, deleted, quantity, "
            "reserved_quantity, updated_at, product_id, shop_id)\n"
            "VALUES (?1, ?2, ?3, 1, ?4, 0, 0, 0, ?3, ?5, ?6)"));
        st.bind_all(uuid_v4_hex(), uuid_v4(), stamp, device, m.product_id, m.shop_id);
        TRY(st.run());
    }
    {
        // If the last change number is 100 and three levels differ, they take 101 to 103 and the
        // sequence then advances by 3; without that, later changes would reuse those numbers. The
        // changed-row count has to be taken straight after this update, before another write
        // replaces it.
        auto st = TRY(db.prepare_cached(kSettleSql));
        st.bind(1, TRY(db::last_change_seq(db)));
        TRY(st.run());
        TRY(db::advance_change_seq(db, db.changes()));
    }
    auto st = TRY(db.prepare_cached("DELETE FROM sync_stock_dirty"));
    return st.run();
}

}  // namespace tarvik::sync
