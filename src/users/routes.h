#pragma once
#include "api/router.h"

namespace tarvik::users {

// /api/auth/*, /api/users*, /api/permissions, /api/roles* and /api/audit, in table order.
void register_users_routes(api::Router& r);

}  // namespace tarvik::users
