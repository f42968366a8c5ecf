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

// The refusal when anyone but a superuser would make or change a superuser.
inline constexpr std::string_view kSuperuserOnly = "учётные записи суперпользователей изменяет только суперпользователь";

// The catalogue entry with exactly that codename, or none.
Result<std::optional<Permission>> fetch_permission_by_codename(db::Db& db, std::string_view codename);

// False for no user, a user id without a row and an inactive user. An active superuser holds
// every codename; anyone else holds a catalogue codename when one of their roles (in any shop)
// grants it and none denies it. The caller holds the database lock.
Result<bool> user_has_permission(db::Db& db, std::optional<std::int64_t> user_id, std::string_view codename);

// Nothing when the user holds the codename; Forbidden carrying the codename otherwise.
Status require_permission(db::Db& db, std::optional<std::int64_t> user_id, std::string_view codename);

// The rule that keeps rights from being raised by handing them out: an active superuser may
// pass on anything, anyone else only codenames they hold themselves. Nothing when the acting
// user holds each codename; otherwise the Forbidden of require_permission for the first one
// lacking, in codename order. Asked before a role is given, taken back, deleted or changed.
Status require_may_pass_on(db::Db& db, std::optional<std::int64_t> acting_user, std::vector<std::string> codenames);
// Assigning or unassigning the role (for anyone, the acting user included) or deleting it: the
// role's granted codenames. Nothing to check for a role that does not exist.
Status require_may_pass_on_role(db::Db& db, std::optional<std::int64_t> acting_user, std::int64_t role_id);
// Replacing the role's set with `entries`: the codenames whose entry would be added, removed or
// turned between grant and denial. Entries the catalogue does not know, and a role that does not
// exist, are left to the store's own refusal.
Status require_may_pass_on_set(db::Db& db, std::optional<std::int64_t> acting_user, std::int64_t role_id,
                               const std::vector<RolePermissionInput>& entries);

// Changing another account (its details, active flag, password, roles) or deleting it: only a
// superuser acts on a superuser, and anyone else only on an account whose rights are all their
// own, so no one reaches rights through an account they can sign in as. The target's rights are
// the codenames its roles grant, in any shop, and none denies, counted also while it is
// inactive (it may be switched on again). Nothing to check for an account that does not exist.
Status require_may_act_on_user(db::Db& db, std::optional<std::int64_t> acting_user, std::int64_t target_user);

// Whether the user exists, is active and is a superuser.
Result<bool> is_active_superuser(db::Db& db, std::optional<std::int64_t> user_id);

// The codenames the user's roles grant, in plain text order; a denial elsewhere does not
// remove one. Empty for no user and for a user who is inactive or gone.
Result<std::vector<std::string>> granted_codenames(db::Db& db, std::optional<std::int64_t> user_id);

}  // namespace tarvik::users
