#pragma once
#include "shell/dispatcher.h"

namespace tarvik::users {

// The commands of sessions, set-up, accounts, roles, permission sets, assignments, the
// permission test and the audit log.
void register_users_commands(shell::CommandRegistry& r);

}  // namespace tarvik::users
