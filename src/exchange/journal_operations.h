#pragma once
#include "ops/fwd.h"

namespace tarvik::exchange {

// The sales-journal commands: presets, preview and import.
void register_journal_operations(ops::Registry& r);

}  // namespace tarvik::exchange
