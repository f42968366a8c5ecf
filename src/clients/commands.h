#pragma once
#include "shell/dispatcher.h"

namespace tarvik::clients {

// The commands of clients, companies, the own organisation, contacts, phone search and
// duplicates, and attachments.
void register_clients_commands(shell::CommandRegistry& r);

}  // namespace tarvik::clients
