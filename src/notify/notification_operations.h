#pragma once
#include "ops/fwd.h"

namespace tarvik::notify {

// Notifications: their settings, the reminder run, the channel tests and both logs' lists.
void register_notification_operations(ops::Registry& r);

}  // namespace tarvik::notify
