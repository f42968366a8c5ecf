#pragma once
// The one place that decides whether a user holds a permission codename.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/connection.h"
#include "users/records.h"

namespace tarvik::users {

// The catalogue entry with exactly that codename, or none.
Result<std::optional<Permission>> fetch_permission_by_codename(db::Db& db, std::string_view codename);

// False for no user, a user id without a row and an inactive user. An active superuser holds
// every codename; anyone else holds a catalogue codename when one of their roles (in any shop)
// grants it and none denies it. The caller holds the database lock.
Result<bool> user_has_permission(db::Db& db, std::optional<std::int64_t> user_id, std::string_view codename);

// Nothing when the user holds the codename; Forbidden carrying the codename otherwise.
Status require_permission(db::Db& db, std::optional<std::int64_t> user_id, std::string_view codename);

// Whether the user exists, is active and is a superuser.
Result<bool> is_active_superuser(db::Db& db, std::optional<std::int64_t> user_id);

// The codenames the user's roles grant, in plain text order; a denial elsewhere does not
// remove one. Empty for no user and for a user who is inactive or gone.
Result<std::vector<std::string>> granted_codenames(db::Db& db, std::optional<std::int64_t> user_id);

}  // namespace tarvik::users
