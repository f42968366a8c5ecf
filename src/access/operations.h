#pragma once
#include "ops/fwd.h"

namespace tarvik::access {

// Every command and REST route of this part, each declared once.
void register_access_operations(ops::Registry& r);
// Contact requests: asking for a number, deciding, cancelling, listing; a logged view; grants
// given by hand, their revocation and list.
void register_request_operations(ops::Registry& r);
// Collaboration sessions; bulk grants by scope: preview, grant, revoke a scope, undo a run.
void register_collab_operations(ops::Registry& r);
// A user's overview, the disclosure log and the expiry refresh.
void register_overview_operations(ops::Registry& r);

}  // namespace tarvik::access
