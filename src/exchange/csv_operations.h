#pragma once
#include "ops/fwd.h"

namespace tarvik::exchange {

// export_csv, export_csv_template and import_csv.
void register_csv_operations(ops::Registry& r);
// import_legacy_db (legacy_operations.cpp).
void register_legacy_operations(ops::Registry& r);

}  // namespace tarvik::exchange
