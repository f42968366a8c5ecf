#pragma once
#include "ops/operation.h"

namespace tarvik::industry {

// Industry profiles: listing, inspecting, applying and updating them.
void register_profile_operations(ops::Registry& r);
// Downloading newer profiles from the profile service.
void register_profile_update_operations(ops::Registry& r);
// The legal documents and the owner's consent.
void register_legal_operations(ops::Registry& r);

}  // namespace tarvik::industry
