#pragma once
#include "ops/fwd.h"

namespace tarvik::sync {

// Sync status, connection links and the peer list; invites (the owner's commands, and the
// guest's preview and acceptance); the relay client's status, connection and disconnection.
void register_sync_operations(ops::Registry& r);

}  // namespace tarvik::sync
