#pragma once
#include "ops/fwd.h"

namespace tarvik::customfields {

// Custom field definitions and values: every command and route, declared once.
void register_custom_field_operations(ops::Registry& r);

}  // namespace tarvik::customfields
