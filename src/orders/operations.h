#pragma once
#include "ops/operation.h"

namespace tarvik::orders {

// Orders: records, numbering, creation and editing, status and history, the overdue refresh.
void register_orders_operations(ops::Registry& r);
// The lines of an order and its factory requests.
void register_order_lines_operations(ops::Registry& r);

}  // namespace tarvik::orders
