#include "catalog/operations.h"

namespace tarvik::catalog {

void register_catalog_operations(ops::Registry&) {}

}  // namespace tarvik::catalog
