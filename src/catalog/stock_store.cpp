/*
 * Keeps product_stock as running totals and stock_movements as the journal that explains them. A
 * movement is checked, written to the journal and then applied to one or two levels through
 * apply_stock_delta, all inside one transaction. Reservations take another path: they touch
 * reserved_quantity alone, leave no journal entry, and share change_reserve, which updates and
 * reads back. The list functions come in threes: a select_ function prepares the statement, and
 * the stream_ and query_ functions differ only in how they consume it.
 */
#include "catalog/stock_store.h"

#include <fmt/format.h>

#include "core/limits.h"
#include "core/random.h"
#include "core/time.h"

namespace tarvik::catalog {

namespace {


// ---- stock levels ---------------------------------------------------------------------------

Result<ProductStock> read_back_stock(db::Db& db, std::int64_t product_id, std::int64_t shop_id) {
    auto row = TRY(get_product_stock(db, product_id, shop_id));
    // The callers read back before they commit, so a row that can't be found here ends the call
    // with the change uncommitted.
    if (!row) return std::unexpected(validation_error("не удалось прочитать остаток"));
    return std::move(*row);
}

// Runs one of the two reservation statements on the live row and reads it back.
Result<ProductStock> change_reserve(db::Db& db, std::string_view sql, std::string_view device_id,
                                    std::int64_t product_id, std::int64_t shop_id, std::int64_t qty) {
    // The argument order is the contract with both statements: ?1 is the amount, ?2 the time, ?3
    // the device, ?4 the product and ?5 the trade point. A reordering in one place must be made in
    // all three.
    int changed = TRY(db.execute(sql, qty, now_rfc3339(), device_id, product_id, shop_id));
    // Both statements match live rows only, so no changed row means the pair has no stock row or
    // only a deleted one.
    if (changed == 0) return std::unexpected(not_found("остаток не найден", "product_stock"));
    return read_back_stock(db, product_id, shop_id);
}

// Adds without any test of the free quantity; reserve_stock_units makes that test first, in the
// same transaction. The time fills both updated_at and updated_utc, and the revision rises with
// each change.
constexpr std::string_view kReserveSql =
    "UPDATE product_stock\n"
    "SET reserved_quantity = reserved_quantity + ?1,\n"
    "updated_at = ?2, updated_utc = ?2, revision = revision + 1, device_id = ?3\n"
    "WHERE product_id = ?4 AND shop_id = ?5 AND deleted = 0";
// The floor makes releasing too much harmless: with 3 reserved, a release of 5 leaves 0, not -2.
// The quantity on hand is not touched.
constexpr std::string_view kReleaseSql =
    "UPDATE product_stock\n"
    "SET reserved_quantity = MAX(0, reserved_quantity - ?1),\n"
    "updated_at = ?2, updated_utc = ?2, revision = revision + 1, device_id = ?3\n"
    "WHERE product_id = ?4 AND shop_id = ?5 AND deleted = 0";

}  // namespace

Result<db::Statement> select_product_stock(db::Db& db, std::optional<std::int64_t> shop_id) {
    // The column list is fixed at compile time, so each text is built once, on the first call, and
    // reused afterwards.
    static const std::string all = fmt::format(
        "SELECT {} FROM product_stock WHERE deleted = 0 ORDER BY product_id, shop_id", db::columns<ProductStock>());
    static const std::string of_shop =
        fmt::format("SELECT {} FROM product_stock WHERE deleted = 0 AND shop_id = ?1 ORDER BY product_id",
                    db::columns<ProductStock>());
    if (shop_id) return db.query(of_shop, *shop_id);
    return db.prepare(all);
}

Result<db::RowStream<ProductStock>> stream_product_stock(db::Db& db, std::optional<std::int64_t> shop_id) {
    return db::stream_rows<ProductStock>(TRY(select_product_stock(db, shop_id)));
}

Result<std::vector<ProductStock>> query_product_stock(db::Db& db, std::optional<std::int64_t> shop_id) {
    // The statement needs a name here because read_rows steps through it in place; the streaming
    // variant hands it over instead, since its rows are read after the function has returned.
    auto st = TRY(select_product_stock(db, shop_id));
    return db::read_rows<ProductStock>(st);
}

Result<db::Statement> select_low_stock(db::Db& db, std::optional<std::int64_t> shop_id, std::int64_t threshold) {
    // The comparison includes the threshold itself: with 12 on hand and 5 reserved the free
    // quantity is 7, listed for a threshold of 7 or 10 but not for 6. Rows with equal free
    // quantities have no fixed order.
    static const std::string all =
        fmt::format("SELECT {} FROM product_stock WHERE deleted = 0 AND (quantity - reserved_quantity) <= ?1 "
                    "ORDER BY (quantity - reserved_quantity)",
                    db::columns<ProductStock>());
    // The trade point takes ?1 here, which moves the threshold to ?2; the bindings below follow
    // that.
    static const std::string of_shop = fmt::format(
        "SELECT {} FROM product_stock WHERE deleted = 0 AND shop_id = ?1 AND (quantity - reserved_quantity) <= ?2 "
        "ORDER BY (quantity - reserved_quantity)",
        db::columns<ProductStock>());
    if (shop_id) return db.query(of_shop, *shop_id, threshold);
    return db.query(all, threshold);
}

Result<db::RowStream<ProductStock>> stream_low_stock(db::Db& db, std::optional<std::int64_t> shop_id,
                                                     std::int64_t threshold) {
    return db::stream_rows<ProductStock>(TRY(select_low_stock(db, shop_id, threshold)));
}

Result<std::vector<ProductStock>> query_low_stock(db::Db& db, std::optional<std::int64_t> shop_id,
                                                  std::int64_t threshold) {
    auto st = TRY(select_low_stock(db, shop_id, threshold));
    return db::read_rows<ProductStock>(st);
}

// A deleted row counts as absent here, unlike in apply_stock_delta, which reads the level whatever
// the deleted flag says.
Result<std::optional<ProductStock>> get_product_stock(db::Db& db, std::int64_t product_id, std::int64_t shop_id) {
    static const std::string sql =
        fmt::format("SELECT {} FROM product_stock WHERE deleted = 0 AND product_id = ?1 AND shop_id = ?2",
                    db::columns<ProductStock>());
    auto st = TRY(db.query(sql, product_id, shop_id));
    return db::first_row<ProductStock>(st);
}

Result<ProductStock> reserve_stock_units(db::Db& db, std::string_view device_id, std::int64_t product_id,
                                         std::int64_t shop_id, std::int64_t qty) {
    // A negative amount would pass the free quantity test below and lower the reservation instead
    // of raising it.
    if (qty <= 0) return std::unexpected(validation_error("количество резерва обязательно"));
    // The test of the free quantity and the update are one unit: nothing comes between them.
    auto tx = TRY(db::Transaction::begin(db));
    auto row = TRY(get_product_stock(db, product_id, shop_id));
    // Checked arithmetic: a row written elsewhere may hold any values, and a wrapped free
    // quantity must not admit a reservation.
    std::int64_t free = 0, reserved_after = 0;
    // With 10 on hand and 4 reserved, free is 6: a request for 6 passes and brings the reservation
    // to 10, one for 7 is refused. reserved_after serves only to detect overflow; the statement
    // does its own addition.
    if (row && (__builtin_sub_overflow(row->quantity, row->reserved_quantity, &free) ||
                __builtin_add_overflow(row->reserved_quantity, qty, &reserved_after)))
        free = 0;
    // Without a live row free is still 0 and qty is at least 1, so a missing row is answered here
    // as a lack of free stock, not as "not found".
    if (free < qty) return std::unexpected(validation_error("свободный остаток для резерва обязательно"));
    ProductStock stored = TRY(change_reserve(db, kReserveSql, device_id, product_id, shop_id, qty));
    TRY(tx.commit());
    return stored;
}

Result<ProductStock> release_stock_units(db::Db& db, std::string_view device_id, std::int64_t product_id,
                                         std::int64_t shop_id, std::int64_t qty) {
    // Subtracting a negative amount would raise the reservation without the free quantity test
    // that reserving goes through.
    if (qty <= 0) return std::unexpected(validation_error("количество снятия резерва обязательно"));
    auto tx = TRY(db::Transaction::begin(db));
    // No row is read beforehand: the floor in the statement covers an excessive amount, and a
    // missing row comes back from change_reserve as "not found".
    ProductStock stored = TRY(change_reserve(db, kReleaseSql, device_id, product_id, shop_id, qty));
    TRY(tx.commit());
    return stored;
}

// ---- stock movements ------------------------------------------------------------------------

namespace {

// The checks of a movement in their order; the first that fails is the answer.
Status check_movement(const StockMovementInput& in) {
    // Comes before the type is looked at, so a zero quantity with an unknown type is reported as a
    // quantity error.
    if (in.quantity == 0) return std::unexpected(validation_error("количество движения обязательно"));
    const std::string& type = in.movement_type;
    // The sign must agree with the type because it is later applied to the level as it stands. An
    // adjustment belongs to the positive group, so lowering a level takes "outgoing" or
    // "write_off".
    if (type == "incoming" || type == "return" || type == "adjustment") {
        if (in.quantity <= 0) return std::unexpected(validation_error("положительное количество прихода обязательно"));
    } else if (type == "outgoing" || type == "write_off") {
        if (in.quantity >= 0)
            return std::unexpected(validation_error("отрицательное количество отгрузки обязательно"));
    } else if (type == "transfer") {
        if (in.quantity <= 0)
            return std::unexpected(validation_error("положительное количество перемещения обязательно"));
        if (!in.target_shop_id) return std::unexpected(validation_error("для перемещения обязателен target_shop_id"));
        // A missing sender compares as 0 here and is refused by the shop_id test at the end,
        // unless the target is 0 too, in which case this error comes first.
        if (*in.target_shop_id == in.shop_id.value_or(0))
            return std::unexpected(validation_error("перемещение в другую точку обязательно"));
    } else {
        return std::unexpected(validation_error(fmt::format("неизвестный тип движения: {}", type)));
    }
    // insert_stock_movement dereferences shop_id without a test of its own and relies on this one.
    if (!in.shop_id) return std::unexpected(validation_error("shop_id обязателен"));
    return {};
}

Result<StockMovement> read_back_movement(db::Db& db, std::string_view id) {
    auto row = TRY(get_stock_movement(db, id));
    if (!row) return std::unexpected(validation_error("не удалось прочитать движение"));
    return std::move(*row);
}

}  // namespace

Result<db::Statement> select_stock_movements(db::Db& db, std::optional<std::int64_t> shop_id) {
    // Movements of the same instant are ordered by id, which is random: the order is repeatable
    // but says nothing about which came first.
    static const std::string all = fmt::format(
        "SELECT {} FROM stock_movements WHERE deleted = 0 ORDER BY created_at DESC, id DESC",
        db::columns<StockMovement>());
    static const std::string of_shop = fmt::format(
        "SELECT {} FROM stock_movements WHERE deleted = 0 AND shop_id = ?1 ORDER BY created_at DESC, id DESC",
        db::columns<StockMovement>());
    if (shop_id) return db.query(of_shop, *shop_id);
    return db.prepare(all);
}

Result<db::RowStream<StockMovement>> stream_stock_movements(db::Db& db, std::optional<std::int64_t> shop_id) {
    return db::stream_rows<StockMovement>(TRY(select_stock_movements(db, shop_id)));
}

Result<std::vector<StockMovement>> query_stock_movements(db::Db& db, std::optional<std::int64_t> shop_id) {
    auto st = TRY(select_stock_movements(db, shop_id));
    return db::read_rows<StockMovement>(st);
}

Result<std::optional<StockMovement>> get_stock_movement(db::Db& db, std::string_view id) {
    return db::row_by_id<StockMovement>(db, id);
}

// Any type other than "incoming", unknown ones included, asks for "stock:movement"; an unknown
// type is refused later, by check_movement.
std::string_view stock_movement_codename(const StockMovementInput& input) {
    return input.movement_type == "incoming" ? "stock:create" : "stock:movement";
}

Result<StockMovement> insert_stock_movement(db::Db& db, std::string_view device_id, std::int64_t user,
                                            const StockMovementInput& in) {
    // Must stay ahead of the dereferences below: it guarantees a shop_id, and a target_shop_id for
    // a transfer.
    TRY(check_movement(in));
    const std::int64_t shop = *in.shop_id;
    // One reading of the clock, so created_at and updated_utc of the new movement are equal.
    const std::string now = now_rfc3339();
    const std::string id = uuid_v4();
    // A failing level change (the receiving side of a transfer included) withdraws the
    // movement and every change before it.
    auto tx = TRY(db::Transaction::begin(db));
    TRY(db.execute("INSERT INTO stock_movements (id, record_uid, updated_utc, revision, device_id, deleted, quantity, "
                   "movement_type, comment, created_at, created_by_id, order_id, product_id, shop_id, "
                   "target_shop_id)\n"
                   "VALUES (?1, ?2, ?3, 1, ?4, 0, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
                   id, uuid_v4(), now, device_id, in.quantity, in.movement_type, in.comment, now, user, in.order_id,
                   in.product_id, shop, in.target_shop_id));
    if (in.movement_type == "transfer") {
        // The journal keeps one positive row for a transfer, and the two signs arise here: a
        // quantity of 5 takes 5 from the sender and adds 5 to the target. Other types already
        // carry their sign.
        TRY(apply_stock_delta(db, device_id, in.product_id, shop, -in.quantity));
        TRY(apply_stock_delta(db, device_id, in.product_id, *in.target_shop_id, in.quantity));
    } else {
        TRY(apply_stock_delta(db, device_id, in.product_id, shop, in.quantity));
    }
    StockMovement stored = TRY(read_back_movement(db, id));
    TRY(tx.commit());
    return stored;
}

// Opens no transaction, so the caller must hold one to keep the reading, the test and the write
// together. The write is an upsert on the product and trade point pair: a first delta of 5 creates
// a row with quantity 5 and no reservation, and a following -2 leaves 3. An existing row, even a
// revived one, keeps its id, record_uid and reserved quantity; the freshly made identifiers are
// used only for a new row.
Status apply_stock_delta(db::Db& db, std::string_view device_id, std::int64_t product_id, std::int64_t shop_id,
                         std::int64_t delta) {
    // The level stays a quantity within bounds (a deleted row counts: the change revives it).
    std::int64_t level = TRY(
        db.scalar_int("SELECT quantity FROM product_stock WHERE product_id = ?1 AND shop_id = ?2", product_id, shop_id));
    // The bounds apply to the resulting level, not to the delta: 8 with a delta of -3 is tested as
    // 5. The sum is used for this test alone, as the statement below adds the delta itself.
    if (__builtin_add_overflow(level, delta, &level) || limits::check_quantity("quantity", level).has_value())
        return std::unexpected(validation_error(limits::quantity_out_of_bounds("остаток после движения")));
    const std::string now = now_rfc3339();
    // A new row's key is written as 32 hex digits, its replication identity in the usual form.
    TRY(db.execute("INSERT INTO product_stock (id, record_uid, updated_utc, revision, device_id, deleted, quantity, "
                   "reserved_quantity, updated_at, product_id, shop_id)\n"
                   "VALUES (?1, ?2, ?3, 1, ?4, 0, ?5, 0, ?6, ?7, ?8)\n"
                   "ON CONFLICT(product_id, shop_id) DO UPDATE SET\n"
                   "quantity = quantity + excluded.quantity,\n"
                   "reserved_quantity = reserved_quantity,\n"
                   "deleted = 0,\n"
                   "updated_at = excluded.updated_at,\n"
                   "updated_utc = excluded.updated_utc,\n"
                   "revision = revision + 1,\n"
                   "device_id = excluded.device_id",
                   uuid_v4_hex(), uuid_v4(), now, device_id, delta, now, product_id, shop_id));
    return {};
}

}  // namespace tarvik::catalog
