#pragma once
// The access rule every REST handler applies: a valid bearer token first (401), then, under the
// database lock, the route's permission codename when it has one (403), then the work itself
// with the database still locked.
#include <string_view>

#include "api/router.h"
#include "users/permissions.h"

namespace tarvik::api {

template <class Work>
HttpResponse for_caller(AppState& s, RouteRequest& req, std::string_view codename, Work&& work) {
    auto db = lock_db(s);
    auto caller = require_auth(s, *db, req.headers());
    if (!caller) return error_reply(caller.error());
    if (!codename.empty())
        if (auto allowed = users::require_permission(*db, *caller, codename); !allowed)
            return error_reply(allowed.error());
    return work(*db, *caller);
}

}  // namespace tarvik::api
