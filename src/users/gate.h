#pragma once
// The accounts module's answer to "who is calling, and may they": what the operation guard asks.
#include <memory>

#include "ops/fwd.h"

namespace tarvik::users {

std::shared_ptr<const ops::Gate> make_gate();

}  // namespace tarvik::users
