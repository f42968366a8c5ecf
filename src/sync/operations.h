#pragma once
#include "ops/fwd.h"

namespace tarvik::sync {

// Sync status, connection links and the peer list.
void register_sync_operations(ops::Registry& r);
// Invites: the owner's commands, and the guest's preview and acceptance.
void register_invite_operations(ops::Registry& r);
// The relay commands: the relay is not part of this version, so they say it is unavailable.
void register_relay_operations(ops::Registry& r);

}  // namespace tarvik::sync
