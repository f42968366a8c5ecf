#pragma once
#include "ops/fwd.h"

namespace tarvik::notify {

// E-mail: sending one message over the configured account.
void register_notify_operations(ops::Registry& r);

}  // namespace tarvik::notify
