#pragma once
#include "ops/operation.h"

namespace tarvik::shell {

// The commands the shell answers itself, and the interface settings pair.
void register_builtin_operations(ops::Registry& r);

}  // namespace tarvik::shell
