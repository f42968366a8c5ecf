#pragma once
#include "ops/operation.h"

namespace tarvik::access {

// Every command and REST route of this part, each declared once.
void register_access_operations(ops::Registry& r);

}  // namespace tarvik::access
