#pragma once
#include "shell/dispatcher.h"

namespace tarvik::shell {

// The commands whose handlers live in the shell itself, and the interface settings pair.
void register_builtin_commands(CommandRegistry& r);

}  // namespace tarvik::shell
