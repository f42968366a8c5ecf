#pragma once
// The sync manager: when synchronisation is enabled at start it opens the LAN server and
// discovery, then pulls from the selected peers one after the other, every 10 seconds after the
// previous cycle ended, as the background task "sync_manager", and tells the page after each
// cycle ("sync://updated").
#include <chrono>
#include <cstdint>
#include <memory>

#include "state/app_state.h"
#include "net/runtime.h"

namespace tarvik::sync {

struct ManagerOptions {
    std::chrono::milliseconds pause = std::chrono::seconds(10);
    bool discovery = true;
};

// The options of a normal start; TARVIK_SYNC_PAUSE_MS shortens the pause (tests, benchmarks).
ManagerOptions manager_options_from_env();

// Returns the handle that keeps it running; dropping it stops the cycles, the server and
// discovery. Does nothing but hold an empty handle when sync is disabled in the configuration.
std::shared_ptr<void> start_sync_manager(net::Runtime& rt, AppState state, ManagerOptions options = manager_options_from_env());

// Which peers a cycle contacts: enabled, with an address, and online, never seen or with a
// candidate address to try, or every such peer in cycle 1 and every third cycle. A peer with
// no address but a candidate counts as having one.
bool peer_due(const PeerInfo& p, std::uint64_t cycle);

}  // namespace tarvik::sync
