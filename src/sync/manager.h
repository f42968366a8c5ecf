#pragma once
#include <memory>

#include "state/app_state.h"
#include "net/runtime.h"

namespace tarvik::sync {

// The LAN sync manager's cycle, every 10 seconds. Until peer replication is built a cycle
// pulls nothing; it still tells the page its state, as every cycle does.
std::shared_ptr<void> start_sync_manager(net::Runtime& rt, AppState state);

}  // namespace tarvik::sync
