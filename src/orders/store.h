#pragma once
// SQL of orders, on their record declarations. Every function takes the connection its caller
// holds; the caller passes this device's id where a write stamps it. A write and its read-back
// form one transaction (a savepoint inside the caller's), so a write that fails halfway leaves
// nothing behind and spends no order number. Deletion is db::soft_delete<Order>.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/connection.h"
#include "orders/records.h"

namespace tarvik::orders {

// Live orders, newest `created_at` first, of one trade point when given: the statement, and
// its rows.
Result<db::Statement> select_orders(db::Db& db, std::optional<std::int64_t> shop_id);
Result<std::vector<Order>> query_orders(db::Db& db, std::optional<std::int64_t> shop_id);

// Deleted ones included (with `deleted` true); none when no row has the id.
Result<std::optional<Order>> get_order(db::Db& db, std::int64_t id);

// Checks the input, numbers the order, writes it with its first history row and reads it
// back. `acting_user` becomes its author, whatever the input names.
Result<Order> insert_order(db::Db& db, std::string_view device_id, std::int64_t acting_user,
                           const OrderInput& input);

// Replaces the editable fields; number, status, author and creation time stay. A deleted order
// is changed too and stays deleted.
Result<Order> update_order_record(db::Db& db, std::string_view device_id, std::int64_t id,
                                  const OrderInput& input);

// An amount for messages: whole roubles without decimals, else two decimals, then " ₽".
std::string money_text(double amount);

}  // namespace tarvik::orders
