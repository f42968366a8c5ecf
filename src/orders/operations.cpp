#include "orders/operations.h"

namespace tarvik::orders {

void register_orders_operations(ops::Registry&) {}

}  // namespace tarvik::orders
