#pragma once
// The status of an order and its append-only history, and the overdue refresh. Every function
// takes the connection its caller holds.
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/connection.h"
#include "orders/records.h"

namespace tarvik::orders {

inline constexpr std::string_view kOverdueStatus = "overdue";
// The statuses whose orders are revenue, as an SQL list: a completed order, and a sale paid
// (as the journal import writes it).
inline constexpr std::string_view kRevenueStatusList = "('completed', 'paid')";

// The Russian name of a status the program gives orders, as printed on documents; any other
// status (a profile's own) is its stored text.
std::string_view status_label(std::string_view status);

// Sets a live order's status (any non-blank text, stored untrimmed) with its history row and
// reads the order back, all in one transaction.
Result<Order> set_order_status(db::Db& db, std::string_view device_id, std::int64_t order_id,
                               std::string_view status, std::string_view comment);

// Appends one history row, changed now.
Status add_order_status_history(db::Db& db, std::string_view device_id, std::int64_t order_id,
                                std::string_view status, std::string_view comment);

// An order's live history rows in the order they were written: the statement, and its rows.
Result<db::Statement> select_order_status_history(db::Db& db, std::int64_t order_id);
Result<std::vector<OrderStatusHistoryEntry>> query_order_status_history(db::Db& db, std::int64_t order_id);

// Marks "overdue" every live, open order whose handover day has passed, earliest first, in one
// transaction; the number marked.
Result<std::int64_t> refresh_overdue_orders(db::Db& db, std::string_view device_id);

}  // namespace tarvik::orders
