#pragma once
#include "ops/fwd.h"

namespace tarvik::shell {

// The commands the shell answers itself, and the interface settings pair.
void register_builtin_commands(ops::Registry& r);

}  // namespace tarvik::shell
