/*
 * Replaces the lines of an order as one set and keeps the order's stored amounts in step with
 * them. Each input passes its checks, goes in through one shared insert and adds to a running
 * total; that total then meets the order's costs and discount and is written to the order row. All
 * the writes share one transaction, and a return before its commit drops them. A new order's first
 * lines take the same path inside a transaction the caller already holds, so one begin runs within
 * another.
 */
#include "orders/lines_store.h"

#include <cmath>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "catalog/store.h"
#include "core/json.h"
#include "core/limits.h"
#include "core/random.h"
#include "core/text.h"
#include "core/time.h"
#include "db/audit.h"
#include "db/record.h"
#include "orders/amounts.h"
#include "orders/store.h"

namespace tarvik::orders {

namespace {

// A line as it will be stored, after its checks.
struct Line {
    std::int64_t quantity = 0;
    std::optional<std::int64_t> product_id;  // none: a free-text line
    double price = 0;
    std::optional<std::string> name;
    std::optional<std::string> sku;
    std::optional<std::string> attrs;
};

std::unexpected<AppError> required(std::string_view label) {
    return std::unexpected(validation_error(fmt::format("{} обязательно", label)));
}

// Trimmed, and none when nothing is left.
std::optional<std::string> kept(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string t = trim_white(*text);
    if (t.empty()) return std::nullopt;
    return t;
}

// A product id above 0 makes a catalog line, whose price falls back to the product's; anything
// else is free text, which must name itself and give its own price.
Result<Line> checked_line(db::Db& db, const OrderItemInput& in) {
    Line line{in.quantity, std::nullopt, 0, kept(in.custom_name), kept(in.custom_sku), kept(in.custom_attrs)};
    // An id of 0 or below is not an error: the line goes on as free text and is stored with no
    // product id.
    if (in.product_id && *in.product_id > 0) {
        if (in.quantity < 1) return required("количество позиции");
        auto product = TRY(catalog::get_product(db, *in.product_id));
        if (!product) return std::unexpected(validation_error(fmt::format("товар не найден: {}", *in.product_id)));
        line.product_id = in.product_id;
        // A given price of 0 counts as a price; only a missing or negative one falls back. With a
        // base price of 1200, 0 stays 0 while -5 becomes 1200.
        line.price = in.price && *in.price >= 0 ? *in.price : product->base_price;
        return line;
    }
    // A name of blanks has already become none through kept, so "   " is refused here just like a
    // missing name.
    if (!line.name) return required("товар позиции (product_id или наименование)");
    if (in.quantity < 1) return required("количество позиции");
    if (!in.price || *in.price < 0) return required("цена произвольной позиции");
    line.price = *in.price;
    return line;
}

// A missing text is written as null, and so is a price that is NaN or infinite, since JSON has no
// number for either.
json::Json audit_item(const Line& line) {
    auto text = [](const std::optional<std::string>& t) { return t ? json::Json(*t) : json::Json(nullptr); };
    return json::Json{{"custom_attrs", text(line.attrs)},
                      {"custom_name", text(line.name)},
                      {"custom_sku", text(line.sku)},
                      {"price", std::isfinite(line.price) ? json::Json(line.price) : json::Json(nullptr)},
                      {"quantity", line.quantity}};
}

}  // namespace

Result<db::Statement> select_order_items(db::Db& db, std::int64_t order_id) {
    static const std::string sql = fmt::format(
        "SELECT {} FROM order_items WHERE deleted = 0 AND order_id = ?1 ORDER BY id", db::columns<OrderItem>());
    return db.query(sql, order_id);
}

Result<std::vector<OrderItem>> query_order_items(db::Db& db, std::int64_t order_id) {
    auto st = TRY(select_order_items(db, order_id));
    return db::read_rows<OrderItem>(st);
}

Result<std::vector<OrderItem>> replace_order_items(db::Db& db, std::string_view device_id, std::int64_t order_id,
                                                   const std::vector<OrderItemInput>& items) {
    // Read for more than the existence check: the costs and discount found here enter the order's
    // new total further down.
    auto order = TRY(get_order(db, order_id));
    if (!order) return std::unexpected(not_found(fmt::format("заказ не найден: {}", order_id), "orders", order_id));
    const std::string now = now_rfc3339();
    auto tx = TRY(db::Transaction::begin(db));
    // This has to run before the inserts: it matches every live line of the order, so afterwards
    // it would mark the new lines deleted too.
    TRY(db.execute(
        "UPDATE order_items SET deleted = 1, updated_utc = ?1, revision = revision + 1, device_id = ?2 "
        "WHERE order_id = ?3 AND deleted = 0",
        now, device_id, order_id));

    double total = 0;
    json::Json audit_items = json::Json::array();
    // An empty set inserts nothing and leaves the total at 0, yet the steps below still run, so
    // clearing the lines also rewrites the order's amounts.
    if (!items.empty()) {
        // One statement for every line of the set.
        auto insert = TRY(db.prepare(
            "INSERT INTO order_items (record_uid, updated_utc, revision, device_id, deleted, quantity, order_id, "
            "product_id, price, custom_name, custom_sku, custom_attrs) "
            "VALUES (?1, ?2, 1, ?3, 0, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
        for (const auto& in : items) {
            Line line = TRY(checked_line(db, in));
            if (!line.product_id) audit_items.push_back(audit_item(line));
            // The statement has run for the line before, and SQLite takes new bindings only after
            // a reset.
            TRY(insert.reset());
            insert.bind_all(uuid_v4(), now, device_id, line.quantity, order_id, line.product_id, line.price, line.name,
                            line.sku, line.attrs);
            TRY(insert.run());
            // Two lines of 3 at 250 and 1 at 99.5 bring the total to 849.5.
            total += static_cast<double>(line.quantity) * line.price;
        }
    }
    // Each line is within bounds, but their total need not be: it is an amount like any other.
    if (!std::isfinite(total) || std::fabs(total) > limits::kAmount)
        return std::unexpected(validation_error(limits::amount_out_of_bounds("сумма позиций заказа")));
    if (!audit_items.empty())
        TRY(write_audit_entry(db, AuditActor{}, "order", std::to_string(order_id), "custom_preorder",
                              json::Json{{"items", std::move(audit_items)}}));
    // The order's total follows its new lines with its services and discount; a percentage
    // gives the discount anew from the lines. A deleted order changes no row here and keeps
    // its total.
    const OrderAmounts amounts = order_amounts({.items = total,
                                                .has_lines = true,
                                                .delivery = order->delivery_cost,
                                                .lift = order->lift_cost,
                                                .assembly = order->assembly_cost,
                                                .discount_amount = order->discount_amount,
                                                .discount_percent = order->discount_percent});
    // The costs and discount came in after the check of the lines' sum, so the result is checked
    // again. The finiteness test is needed for NaN, which compares false with any bound and would
    // slip past the second test.
    if (!std::isfinite(amounts.total) || std::fabs(amounts.total) > limits::kAmount)
        return std::unexpected(validation_error(limits::amount_out_of_bounds("сумма заказа")));
    TRY(db.execute(
        "UPDATE orders SET total_amount = ?1, discount_amount = ?2, updated_utc = ?3, revision = revision + 1, "
        "device_id = ?4 WHERE id = ?5 AND deleted = 0",
        amounts.total, amounts.discount, now, device_id, order_id));
    // Read before the commit, so that a failed read also undoes the replacement.
    auto stored = TRY(query_order_items(db, order_id));
    TRY(tx.commit());
    return stored;
}

Result<Order> write_first_items(db::Db& db, std::string_view device_id, Order order,
                                const std::optional<std::vector<OrderItemInput>>& items) {
    // None and an empty list differ: none returns the order untouched, while an empty list goes
    // through the replacement and has the total worked out anew.
    if (!items) return order;
    TRY(replace_order_items(db, device_id, order.id, *items));
    // The order passed in is out of date by now: the replacement has changed its total, discount,
    // stamp and revision in the database.
    auto stored = TRY(get_order(db, order.id));
    if (!stored) return std::unexpected(validation_error("не удалось прочитать заказ"));
    return std::move(*stored);
}

}  // namespace tarvik::orders
