#pragma once
// Rows access control needs before anybody signs in: the permission catalogue, the built-in
// roles with their grants, the initial account and the set-up flags.
#include <span>
#include <string_view>

#include "core/error.h"
#include "db/connection.h"

namespace tarvik::db {

struct PermissionDef {
    std::string_view codename;
    std::string_view name;
    unsigned roles = 0;  // the built-in roles it is granted to when new: bit i is builtin_roles()[i]
};
struct RoleDef {
    std::string_view name;
    std::string_view description;
};

std::span<const PermissionDef> permission_catalogue();  // in catalogue order
std::span<const RoleDef> builtin_roles();               // 6 entries, "Администратор" first

// The initial account's user name.
inline constexpr std::string_view kInitialAccountName = "admin";
// Environment variable that supplies the initial password at first start; without it a random
// one is drawn, which nobody knows: the owner registration is the way in.
inline constexpr const char* kInitialPasswordEnv = "TARVIK_INITIAL_PASSWORD";
// Takes the initial password out of the environment, its bytes there overwritten, and holds it
// for the seeding; the program calls it first thing, before any thread or child is started, and
// every later read takes a variable set since the same way.
void take_initial_password();
// Overwrites the held initial password once the start no longer needs it.
void forget_initial_password();

// Inserts what is missing of the catalogue and the built-in roles, all or nothing. A codename
// new to the database is granted to the built-in roles its entry lists, a built-in role made
// now gets all of its codenames; nothing already there is granted again, so a right an
// administrator took from a role stays taken. Run at every start.
Status seed_permissions_and_roles(Db& db);
// Whether every codename of the catalogue and every built-in role is in the database already
// (read only, so a start with nothing new writes nothing).
Result<bool> catalogue_complete(Db& db);
// Creates the initial account on an empty users table; otherwise repairs a hashless initial
// account and updates the set-up flags.
Status ensure_first_superuser(Db& db);
// Records the first active user that is not the untouched initial account as the owner.
Status mark_setup_from_existing_users(Db& db);
Result<bool> is_setup_complete(Db& db);
Result<std::int64_t> role_id_by_name(Db& db, std::string_view name);
// The built-in administrator role: the first system role seeded. System roles are never
// deleted and never lose the flag, so this holds after the role is renamed.
Result<std::int64_t> administrator_role_id(Db& db);
Status grant_role_permission(Db& db, std::int64_t role_id, std::string_view codename);
// The two order fields the order screen keeps (floor and lift), made once per database so that
// a user who may not define fields can still save an order with them; a field removed later
// is not made again.
Status seed_order_custom_fields(Db& db);

}  // namespace tarvik::db
