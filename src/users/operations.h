#pragma once
#include "ops/fwd.h"

namespace tarvik::users {

// Every command and REST route of this part, each declared once.
void register_users_operations(ops::Registry& r);

}  // namespace tarvik::users
