/*
 * Moves orders between statuses and keeps a history row for each move made here. A change by hand
 * and the overdue refresh share one UPDATE and one way of building the history row, and each puts
 * both writes in a single transaction, so a status does not change without its trace. Adding a
 * history row on its own opens no transaction; the caller decides what it belongs to.
 */
#include "orders/status.h"

#include <utility>

#include <fmt/format.h>

#include "core/random.h"
#include "core/text.h"
#include "core/time.h"
#include "db/record.h"
#include "orders/store.h"

namespace tarvik::orders {

namespace {
constexpr std::string_view kOverdueComment = "автоматически: просрочена дата выдачи";

// Only the calendar day of the handover counts, in the computer's own time zone; a text that
// is no date never qualifies. Closed statuses, "delivered" among them, are left alone.
constexpr std::string_view kOverdueCandidates =
    "SELECT id FROM orders WHERE deleted = 0 AND client_shipment_date IS NOT NULL "
    "AND trim(client_shipment_date) <> '' AND date(client_shipment_date) < date('now','localtime') "
    "AND status NOT IN ('completed','cancelled','returned','warranty','overdue','delivered') "
    "ORDER BY date(client_shipment_date) ASC";
}  // namespace

namespace {
// ?2 serves twice, so the time of the status change and the replication stamp are equal. A deleted
// order matches no row, which callers can see from the count of changed rows.
constexpr std::string_view kStatusUpdate =
    "UPDATE orders SET status = ?1, status_updated_at = ?2, updated_utc = ?2, revision = revision + 1, "
    "device_id = ?3 WHERE id = ?4 AND deleted = 0";

OrderStatusHistoryEntry history_row(std::string_view device_id, std::int64_t order_id, std::string_view status,
                                    std::string_view comment, std::string_view changed_at, std::string updated_utc) {
    OrderStatusHistoryEntry row;
    row.record_uid = uuid_v4();
    row.updated_utc = std::move(updated_utc);
    row.revision = 1;
    row.device_id = std::string(device_id);
    row.status = std::string(status);
    row.changed_at = std::string(changed_at);
    row.comment = std::string(comment);
    row.order_id = order_id;
    return row;
}

Status append_history(db::Db& db, std::string_view device_id, std::int64_t order_id, std::string_view status,
                      std::string_view comment, std::string_view changed_at, std::string updated_utc) {
    TRY(db::insert_row(db, history_row(device_id, order_id, status, comment, changed_at, std::move(updated_utc))));
    return {};
}
}  // namespace

Status add_order_status_history(db::Db& db, std::string_view device_id, std::int64_t order_id,
                                std::string_view status, std::string_view comment) {
    // One reading of the clock for both stamps of the row.
    std::string now = now_rfc3339();
    // The first `now` is passed as a view and the second as a copy. Moving it into the last
    // argument instead would leave changed_at looking at a moved-from string.
    return append_history(db, device_id, order_id, status, comment, now, now);
}

// The match is exact, and an unknown status comes back as it was given. That result is a view of
// the argument, so the caller's text must outlive it.
std::string_view status_label(std::string_view status) {
    static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
        {"new", "Новый"},          {"pending", "Ожидает"},    {"confirmed", "Подтверждён"}, {"in_progress", "В работе"},
        {"assembled", "Собран"},   {"in_stock", "На складе"}, {"delivery", "Доставка"},     {"delivered", "Доставлен"},
        {"completed", "Выполнен"}, {"paid", "Оплачен"},       {"overdue", "Просрочен"},     {"warranty", "Гарантия"},
        {"returned", "Возврат"},   {"cancelled", "Отменён"},
    };
    for (const auto& [code, label] : kLabels)
        if (code == status) return label;
    return status;
}

Result<Order> set_order_status(db::Db& db, std::string_view device_id, std::int64_t order_id,
                               std::string_view status, std::string_view comment) {
    // Trimming only tests for blanks: the status is stored as given and is not compared with the
    // known codes. " paid " would be kept with its spaces and get no label.
    if (trim_white(status).empty()) return std::unexpected(validation_error("статус обязательно"));
    auto tx = TRY(db::Transaction::begin(db));
    const std::string now = now_rfc3339();
    int changed = TRY(db.execute(kStatusUpdate, status, now, device_id, order_id));
    // No row changed means the order is missing or deleted; returning here keeps a history row
    // from being written for it.
    if (changed == 0) return std::unexpected(not_found(fmt::format("заказ не найден: {}", order_id), "orders", order_id));
    TRY(add_order_status_history(db, device_id, order_id, status, comment));
    // Read inside the transaction, so the reply shows the new status and a failed read undoes the
    // change.
    auto order = TRY(get_order(db, order_id));
    if (!order) return std::unexpected(validation_error("не удалось прочитать заказ"));
    TRY(tx.commit());
    return std::move(*order);
}

Result<db::Statement> select_order_status_history(db::Db& db, std::int64_t order_id) {
    return db.query(fmt::format("SELECT {} FROM order_status_history WHERE deleted = 0 AND order_id = ?1 ORDER BY id",
                                db::columns<OrderStatusHistoryEntry>()),
                    order_id);
}

Result<std::vector<OrderStatusHistoryEntry>> query_order_status_history(db::Db& db, std::int64_t order_id) {
    auto st = TRY(select_order_status_history(db, order_id));
    return db::read_rows<OrderStatusHistoryEntry>(st);
}

Result<std::int64_t> refresh_overdue_orders(db::Db& db, std::string_view device_id) {
    auto tx = TRY(db::Transaction::begin(db));
    std::vector<std::int64_t> due;
    {
        // The ids are gathered first and the statement closed with its block, because the loop
        // below updates the very table and column this query filters on.
        auto st = TRY(db.prepare(kOverdueCandidates));
        while (TRY(st.step())) due.push_back(st.col_int(0));
    }
    if (due.empty()) {
        TRY(tx.commit());
        return 0;
    }
    // The same change as a status change of each order, with its statements prepared once for
    // the whole refresh and no order read back: the reply is only the count.
    const std::string now = now_rfc3339();
    auto mark = TRY(db.prepare(kStatusUpdate));
    auto note = TRY(db.prepare(db::insert_sql<OrderStatusHistoryEntry>()));
    // An order due today is not picked, one due yesterday is. Once marked, its status is among
    // those the query leaves out, so a second refresh neither counts it again nor adds another
    // history row.
    for (std::int64_t id : due) {
        mark.bind_all(kOverdueStatus, now, device_id, id);
        TRY(mark.run());
        // Makes the statement ready for the next order's bindings.
        TRY(mark.reset());
        TRY(db::insert_with(db, note, history_row(device_id, id, kOverdueStatus, kOverdueComment, now, now)));
    }
    TRY(tx.commit());
    // Any failed write has already returned, so on reaching this point every gathered order has
    // been through both statements and the size of the list is the count.
    return static_cast<std::int64_t>(due.size());
}

}  // namespace tarvik::orders
