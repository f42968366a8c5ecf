#pragma once
#include "core/error.h"
#include "ops/fwd.h"

namespace tarvik::industry {

// Industry profiles: listing, inspecting, applying and updating them.
void register_profile_operations(ops::Registry& r);
// Downloading newer profiles from the profile service.
void register_update_operations(ops::Registry& r);
// The legal documents and the owner's consent.
void register_legal_operations(ops::Registry& r);

// Changing the installation's profile is a setting (`admin:settings`), except while nothing is
// selected yet: then any signed-in user makes the first choice, so the first run (also of an
// installation that joined by invite) never strands one. Run by the guard's connection, which
// it gives back: the profile work that follows never holds the database.
Status require_profile_change(ops::Ctx& c);

}  // namespace tarvik::industry
