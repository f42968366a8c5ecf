#pragma once
#include "ops/fwd.h"
#include "orders/records.h"

namespace tarvik::orders {

// Announces an order just stored, on the page's road: after the order is stored, and never
// able to undo it.
void announce_new_order(ops::Ctx& c, const Order& order);

// Orders: records, numbering, creation and editing, status and history, the overdue refresh.
void register_orders_operations(ops::Registry& r);
// The lines of an order and its factory requests.
void register_lines_operations(ops::Registry& r);

}  // namespace tarvik::orders
