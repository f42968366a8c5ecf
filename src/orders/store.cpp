/*
 * Reads orders and writes them together with their numbers, history rows and computed amounts.
 * Creation runs two nested transactions: insert_order takes the number in the outer one, and
 * write_new_order stores the row and its first history entry in the inner one, so a clash over the
 * number can undo the row and still keep the counter's step. An edit replaces the editable columns
 * and recomputes the total when the order has lines. Both writes return the row as read back from
 * the database, not the struct they built.
 */
#include "orders/store.h"

#include <sqlite3.h>

#include <cmath>

#include <fmt/format.h>

#include "core/time.h"
#include "db/record.h"
#include "db/stamping.h"
#include "orders/amounts.h"
#include "orders/lines_store.h"
#include "orders/numbering.h"
#include "orders/status.h"

namespace tarvik::orders {

namespace {

constexpr std::string_view kCreationComment = "создание заказа";

Status check_input(const OrderInput& in) {
    // Zero and negative ids are refused here, before a transaction is opened; whether the client
    // exists is not looked up.
    if (in.client_id <= 0) return std::unexpected(validation_error("client_id обязательно"));
    return {};
}

// The fields an edit may change, the same for creation.
void copy_editable(Order& o, const OrderInput& in) {
    // Prefix, status and author are deliberately not copied: insert_order sets them itself, and an
    // edit must not carry them over from the input.
    o.total_amount = in.total_amount;
    o.prepayment = in.prepayment;
    o.warehouse_arrival_date = in.warehouse_arrival_date;
    o.client_shipment_date = in.client_shipment_date;
    o.delivery_cost = in.delivery_cost;
    o.lift_cost = in.lift_cost;
    o.assembly_cost = in.assembly_cost;
    o.client_id = in.client_id;
    o.shop_id = in.shop_id;
    o.date_error_message = in.date_error_message;
    o.discount_amount = in.discount_amount;
    o.discount_percent = in.discount_percent;
    o.receipt_number = in.receipt_number;
    o.payment_method = in.payment_method;
    o.payment_date = in.payment_date;
}

// SQLite's message for a unique violation names the table and column, so the text check separates
// a clash on the order number from one on another unique column, which is treated as an ordinary
// failure.
bool number_taken(const AppError& e) {
    return e.kind == ErrorKind::Db && e.sqlite_code == SQLITE_CONSTRAINT_UNIQUE &&
           e.message.find("orders.order_number") != std::string::npos;
}

// An empty result straight after a write is turned into an error, so the caller leaves before its
// commit and the write is undone.
Result<Order> read_back(db::Db& db, std::int64_t id) {
    auto order = TRY(get_order(db, id));
    if (!order) return std::unexpected(validation_error("не удалось прочитать заказ"));
    return std::move(*order);
}

// The order row, its first history row and the read-back.
Result<Order> write_new_order(db::Db& db, Order o) {
    // Called inside insert_order's transaction, this one is a savepoint: a failure below takes
    // back the order and its history row but not the number taken outside.
    auto tx = TRY(db::Transaction::begin(db));
    const std::int64_t id = TRY(db::insert_row(db, o));
    TRY(add_order_status_history(db, o.device_id, id, o.status, kCreationComment));
    Order stored = TRY(read_back(db, id));
    TRY(tx.commit());
    return stored;
}

}  // namespace

Result<db::Statement> select_orders(db::Db& db, std::optional<std::int64_t> shop_id) {
    // Without a shop the list covers all shops; orders with an equal created_at come in no fixed
    // order.
    if (shop_id)
        return db.query(fmt::format("SELECT {} FROM orders WHERE deleted = 0 AND shop_id = ?1 ORDER BY created_at DESC",
                                    db::columns<Order>()),
                        *shop_id);
    return db.prepare(fmt::format("SELECT {} FROM orders WHERE deleted = 0 ORDER BY created_at DESC", db::columns<Order>()));
}

Result<std::vector<Order>> query_orders(db::Db& db, std::optional<std::int64_t> shop_id) {
    auto st = TRY(select_orders(db, shop_id));
    return db::read_rows<Order>(st);
}

Result<std::optional<Order>> get_order(db::Db& db, std::int64_t id) { return db::row_by_id<Order>(db, id); }

Result<Order> insert_order(db::Db& db, std::string_view device_id, std::int64_t acting_user,
                           const OrderInput& in) {
    TRY(check_input(in));
    // One moment serves both the creation stamp and status_updated_at, so the two agree on a new
    // order.
    const std::string now = now_rfc3339();
    auto tx = TRY(db::Transaction::begin(db));
    std::string prefix = resolve_order_prefix(db, in.prefix, in.shop_id);
    OrderNumber number = TRY(next_order_number(db, prefix));

    Order o;
    copy_editable(o, in);
    db::stamp_new(o, device_id, now);
    o.status = in.status;
    o.status_updated_at = now;
    o.created_by_id = acting_user;
    o.order_counter = number.counter;
    o.order_number = std::move(number.number);
    o.order_prefix = std::move(prefix);

    // The result is held rather than passed through TRY, because the error decides whether the
    // outer transaction is committed or dropped.
    auto stored = write_new_order(db, std::move(o));
    if (!stored) {
        // A number that another order already holds (one that came from another device) is
        // skipped, so the next creation under the prefix moves past it; any other failure
        // gives the number back.
        if (number_taken(stored.error())) TRY(tx.commit());
        return std::unexpected(std::move(stored.error()));
    }
    TRY(tx.commit());
    return std::move(*stored);
}

Result<Order> update_order_record(db::Db& db, std::string_view device_id, std::int64_t id,
                                  const OrderInput& in) {
    TRY(check_input(in));
    auto tx = TRY(db::Transaction::begin(db));
    // This record starts blank apart from the editable fields. The update goes by OrderInput and
    // leaves number, status, author and creation time as stored, so their blank values here do not
    // reach the row.
    Order o;
    copy_editable(o, in);
    // An order with lines costs what its lines, services and discount make, whatever total the
    // input names; one without lines keeps the total it is given.
    auto lines = TRY(query_order_items(db, id));
    // The discount goes in as typed and comes out as computed; both results are stored together so
    // that the total and the discount follow the same rule.
    if (!lines.empty()) {
        const OrderAmounts a = order_amounts({.items = lines_sum(lines),
                                              .has_lines = true,
                                              .delivery = o.delivery_cost,
                                              .lift = o.lift_cost,
                                              .assembly = o.assembly_cost,
                                              .discount_amount = o.discount_amount,
                                              .discount_percent = o.discount_percent});
        o.total_amount = a.total;
        o.discount_amount = a.discount;
    }
    o.id = id;
    o.updated_utc = now_rfc3339();
    o.device_id = std::string(device_id);
    int changed = TRY(db::update_from_input<OrderInput>(db, o));
    // No changed row means no order has this id; a deleted order still counts as changed.
    if (changed == 0) return std::unexpected(not_found(fmt::format("заказ не найден: {}", id), "orders", id));
    Order stored = TRY(read_back(db, id));
    TRY(tx.commit());
    return stored;
}

std::string money_text(double amount) {
    // For example, 1500.0 gives "1500 ₽" and 1500.5 gives "1500.50 ₽". Amounts from 1e15 up,
    // infinities and NaN fail the first test and take the two-decimal form.
    if (std::fabs(amount) < 1e15 && amount == std::trunc(amount))
        return fmt::format("{:.0f} ₽", amount + 0.0);  // + 0.0 turns -0 into 0
    return fmt::format("{:.2f} ₽", amount);
}

}  // namespace tarvik::orders
