#pragma once
#include "ops/fwd.h"

namespace tarvik::catalog {

// Trade points, products, categories and warehouses: every command and route, declared once.
void register_catalog_operations(ops::Registry& r);
// Stock levels, reservations, low stock and stock movements.
void register_stock_operations(ops::Registry& r);

}  // namespace tarvik::catalog
