/*
 * Composes the notification of a new order in two forms: a ready Russian text, and compact JSON
 * with the same values for the page. Names are looked up by id, and a failed lookup only shortens
 * the text, so composing reports no error to its caller.
 */
#include "orders/notice.h"

#include <fmt/format.h>

#include "core/json.h"

#include "core/time.h"
#include "orders/store.h"

namespace tarvik::orders {

Notification new_order_notification(db::Db& db, const Order& order) {
    // A failed query, a missing row and a NULL name all end as an empty string, which the body
    // below takes as a sign to skip that line.
    auto name_of = [&](std::string_view sql, std::int64_t id) -> std::string {
        auto st = db.query(sql, id);
        if (!st) return {};
        auto row = st->step();
        if (!row || !*row || st->is_null(0)) return {};
        return st->col_text(0);
    };
    const std::string number = order.order_number.value_or("");
    std::string client = name_of("SELECT full_name FROM clients WHERE id = ?1", order.client_id);
    std::string shop = order.shop_id ? name_of("SELECT name FROM shops WHERE id = ?1", *order.shop_id) : "";

    std::string body = fmt::format("Заказ {}", number);
    if (!client.empty()) body += fmt::format("\nКлиент: {}", client);
    if (!shop.empty()) body += fmt::format("\nТочка: {}", shop);
    body += fmt::format("\nСумма: {}", money_text(order.total_amount));
    if (order.prepayment > 0) body += fmt::format("\nПредоплата: {}", money_text(order.prepayment));
    // The clock is read once, at composing, so the text and the JSON carry the same moment; the
    // order's own created_at is not used.
    const std::string created = now_rfc3339();
    body += fmt::format("\nСоздан: {}", created);
    Notification n = make_notification("order_created", "order", order.id, fmt::format("Новый заказ {}", number), body);
    // The page composes its own text from these, in the interface's language.
    n.data.text = json::dump_compact(json::Json{{"number", number}, {"client", client}, {"shop", shop},
                                                {"amount", order.total_amount},
                                                {"prepayment", order.prepayment > 0 ? order.prepayment : 0.0},
                                                {"createdAt", created}});
    return n;
}

}  // namespace tarvik::orders
