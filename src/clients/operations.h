#pragma once
#include "ops/fwd.h"

namespace tarvik::clients {

// Every command and REST route of this part, each declared once.
void register_clients_operations(ops::Registry& r);

}  // namespace tarvik::clients
