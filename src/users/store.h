#pragma once
// SQL of accounts, roles, the permission catalogue, role permission sets and role
// assignments. Every function takes the connection its caller holds through lock_db.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/connection.h"
#include "users/records.h"

namespace tarvik::users {

// ---- accounts ----------------------------------------------------------------------------
// `acting_user` is who asks for the change (none on self-service paths such as an accepted
// invitation). Making, unmaking or otherwise changing a superuser account needs an active
// superuser as the acting user; the refusal is Forbidden.
Result<std::optional<User>> fetch_user(db::Db& db, std::int64_t id);
// Every user, by name with ASCII letters compared without case.
Result<std::vector<User>> fetch_users(db::Db& db);
// Writes the account's row and then its password's hash, both or neither; the new id.
Result<std::int64_t> insert_account(db::Db& db, const User& user, std::string_view password);
Result<User> insert_user(db::Db& db, const UserInput& input, std::optional<std::int64_t> acting_user);
// Changes name, full name, e-mail and both flags (never the password); refuses to leave the
// system without an active superuser.
Result<User> save_user(db::Db& db, std::int64_t id, const UserInput& input, std::optional<std::int64_t> acting_user);
Status remove_user(db::Db& db, std::int64_t id, std::optional<std::int64_t> acting_user);
Status save_user_password(db::Db& db, std::int64_t id, std::string_view password,
                          std::optional<std::int64_t> acting_user);

// ---- roles and the catalogue ---------------------------------------------------------------
Result<std::optional<Role>> fetch_role(db::Db& db, std::int64_t id);
// Every role, by name with ASCII letters compared without case.
Result<std::vector<Role>> fetch_roles(db::Db& db);
// The role of that name, ASCII letters compared without case.
Result<std::optional<Role>> find_role_by_name(db::Db& db, std::string_view name);
Result<Role> insert_role(db::Db& db, const RoleInput& input);
Result<Role> save_role(db::Db& db, std::int64_t id, const RoleInput& input);
// System roles are never deleted; a deletion takes the role's permission set and assignments.
Status remove_role(db::Db& db, std::int64_t id);
// The whole catalogue in codename order (ASCII letters without case).
Result<std::vector<Permission>> fetch_permissions(db::Db& db);

// ---- role permission sets --------------------------------------------------------------
Result<std::vector<RolePermission>> fetch_role_permissions(db::Db& db, std::int64_t role_id);
// Makes the list the role's whole set, or changes nothing when any entry is refused.
Status replace_role_permissions(db::Db& db, std::int64_t role_id, const std::vector<RolePermissionInput>& entries);

// ---- role assignments ------------------------------------------------------------------
// Makes sure the user holds the role in that shop (none: every shop), stamped now and with the
// assigning user; a second call for the same three values refreshes the stamp.
Status upsert_user_role(db::Db& db, std::int64_t user_id, std::int64_t role_id, std::optional<std::int64_t> shop_id,
                        std::optional<std::int64_t> assigned_by);
// Deletes the assignment with exactly that shop (none: the shop-less ones); nothing matched is fine.
Status remove_user_role(db::Db& db, std::int64_t user_id, std::int64_t role_id, std::optional<std::int64_t> shop_id);
// Oldest first.
Result<std::vector<UserRole>> fetch_user_roles(db::Db& db, std::int64_t user_id);

}  // namespace tarvik::users
