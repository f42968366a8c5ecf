#include "orders/operations.h"

namespace tarvik::orders {

void register_order_lines_operations(ops::Registry&) {}

}  // namespace tarvik::orders
