#include "catalog/operations.h"

namespace tarvik::catalog {

void register_stock_operations(ops::Registry&) {}

}  // namespace tarvik::catalog
