#pragma once
#include "ops/fwd.h"

namespace tarvik::docs {

// GET /api/orders/:id/{blank,invoice,visit-card,work-order} and /api/reports/revenue-pdf.
void register_routes_operations(ops::Registry& r);

}  // namespace tarvik::docs
