#pragma once
// SQL of order lines. Every function takes the connection its caller holds; the caller passes
// this device's id where a write stamps it.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/connection.h"
#include "orders/lines_records.h"
#include "orders/records.h"

namespace tarvik::orders {

// The live lines of an order in the order they were written: the statement, and its rows. An
// order without lines, or no order at all, has none.
Result<db::Statement> select_order_items(db::Db& db, std::int64_t order_id);
Result<std::vector<OrderItem>> query_order_items(db::Db& db, std::int64_t order_id);

// Replaces the whole set of an order's lines: the live ones are marked deleted, the new ones
// inserted, the order's total becomes the sum of quantity times unit price, the free-text
// lines go to the audit log, and the new set is read back, all in one transaction. The first
// line that fails its check leaves everything as it was. A deleted order has its lines
// replaced and keeps its total.
Result<std::vector<OrderItem>> replace_order_items(db::Db& db, std::string_view device_id, std::int64_t order_id,
                                                   const std::vector<OrderItemInput>& items);

// A new order's first lines, written when it is made (none: it keeps the total it was given),
// and the order read back with its total. The caller holds the transaction of both.
Result<Order> write_first_items(db::Db& db, std::string_view device_id, Order order,
                                const std::optional<std::vector<OrderItemInput>>& items);

}  // namespace tarvik::orders
