#pragma once
#include "ops/operation.h"

namespace tarvik::users {

// Every command and REST route of this part, each declared once.
void register_users_operations(ops::Registry& r);

}  // namespace tarvik::users
