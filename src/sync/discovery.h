#pragma once
// Finding the other installations on the local network: this device is announced as a DNS-SD
// service over multicast DNS ("_tarvik-crm._tcp.local.", instance = device id, TXT id and
// name) and the same type is browsed. A newly found installation joins the peer list disabled,
// so nothing is exchanged with it until the user switches it on; a known one gets its name and
// online state refreshed, a disabled one also its address, while an enabled one announced
// elsewhere only gets a candidate address that a keyed session must prove; one whose
// announcement goes away from the address it is kept at is marked offline.
#include <memory>

#include "state/app_state.h"

namespace tarvik::sync {

// Runs as the background task "discovery" until the handle is dropped; every failure is silent (a port
// that cannot be bound ends discovery for this run).
std::shared_ptr<void> start_discovery(AppState state);

}  // namespace tarvik::sync
