#pragma once
#include "ops/fwd.h"

namespace tarvik::docs {

// The document export commands, the printing browser's state and choice, the print offer and
// the delivery note's REST route.
void register_docs_operations(ops::Registry& r);

}  // namespace tarvik::docs
