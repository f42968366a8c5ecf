#pragma once
#include "shell/dispatcher.h"

namespace tarvik::access {

// client_contact_access: the per-client summary of what the desktop user may see.
void register_access_commands(shell::CommandRegistry& r);

}  // namespace tarvik::access
