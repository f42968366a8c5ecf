// Command handlers: read the arguments, lock the database, read and check the desktop user
// under it, guard, run the store operation, reply.
#include "users/commands.h"

#include "users/audit_query.h"
#include "users/permissions.h"
#include "users/session.h"
#include "users/setup.h"
#include "users/store.h"

namespace tarvik::users {

namespace {

using json::Json;
using ops::Args;
using shell::CallInfo;

constexpr std::string_view kAdminUsers = "admin:users";
constexpr std::string_view kAdminRoles = "admin:roles";
constexpr std::string_view kAdminAudit = "admin:audit";

// For replies that are not a single record, such as the list of users or of codenames; single
// records go through json::write_record instead.
template <class T>
Json to_json(const T& v) {
    Json out;
    json::write_value(out, v);
    return out;
}

// The pickers of many screens list users and roles, so those lists need only a signed-in user.
Status require_signed_in(std::optional<std::int64_t> user) {
    // An empty id means nobody is signed in. An account gone or deactivated does not get this far:
    // current_session_user has already returned an error for it.
    if (!user) return std::unexpected(unauthorized("требуется вход в систему"));
    return {};
}

// For the commands that only ask who is signed in and what they hold: an account gone or
// deactivated has just been signed out, and the answer is the one for nobody.
Result<std::optional<std::int64_t>> session_user_or_nobody(const AppState& s, db::Db& db) {
    auto user = current_session_user(s, db);
    // Only Unauthorized turns into an empty id. Any other error, such as a failed query, goes on
    // to the caller, so that a database fault is not reported as being signed out.
    if (!user && user.error().kind == ErrorKind::Unauthorized) return std::optional<std::int64_t>{};
    return user;
}

// ---- session --------------------------------------------------------------------------------

Result<Json> current_user(AppState& s, const Args&, const CallInfo&) {
    auto db = lock_db(s);
    auto user = TRY(session_user_or_nobody(s, *db));
    // The reply is the bare user id, or null for nobody.
    return user ? Json(*user) : Json(nullptr);
}

// Needs no earlier sign-in. Both arguments are read before the lock, so a call lacking one fails
// without waiting for the database.
Result<Json> login(AppState& s, const Args& a, const CallInfo&) {
    auto username = TRY(a.text("username"));
    auto password = TRY(a.text("password"));
    auto db = lock_db(s);
    User user = TRY(authenticate_user(*db, username, password));
    // Reached only after the password check has passed: a failed attempt returns above and leaves
    // whoever was signed in before as the session's user.
    set_session_user(s, user.id);
    return json::write_record(user);
}

// Touches no table and so takes no database lock. It succeeds also when nobody is signed in.
Result<Json> logout(AppState& s, const Args&, const CallInfo&) {
    set_session_user(s, std::nullopt);
    return Json(nullptr);
}

// ---- set-up ---------------------------------------------------------------------------------

Result<Json> setup_status(AppState& s, const Args&, const CallInfo&) {
    auto db = lock_db(s);
    return json::write_record(TRY(fetch_setup_status(*db)));
}

// Asks for no session, because set-up has to work before anyone can sign in. On success the new
// owner is signed in at once, without a separate login call.
Result<Json> register_owner_command(AppState& s, const Args& a, const CallInfo&) {
    auto input = TRY(a.record<UserInput>("input"));
    auto db = lock_db(s);
    RegisteredOwner done = TRY(register_owner(*db, input));
    // The id is present only when set-up has retired an initial account; tokens issued to that
    // account must not outlive it.
    if (done.retired_initial_account) drop_user_tokens(s, *done.retired_initial_account);
    set_session_user(s, done.owner.id);
    return json::write_record(done.owner);
}

// ---- accounts -------------------------------------------------------------------------------

Result<Json> list_users(AppState& s, const Args&, const CallInfo&) {
    auto db = lock_db(s);
    auto actor = TRY(current_session_user(s, *db));
    TRY(require_signed_in(actor));
    return to_json(TRY(fetch_users(*db)));
}

// The lock is a local and lasts until the return, so the actor is read, checked and used for the
// insert under one hold of the database. The other writing handlers here keep the same order.
Result<Json> create_user(AppState& s, const Args& a, const CallInfo&) {
    auto input = TRY(a.record<UserInput>("input"));
    auto db = lock_db(s);
    auto actor = TRY(current_session_user(s, *db));
    TRY(require_permission(*db, actor, kAdminUsers));
    return json::write_record(TRY(insert_user(*db, input, actor)));
}

Result<Json> update_user(AppState& s, const Args& a, const CallInfo&) {
    auto id = TRY(a.integer("id"));
    auto input = TRY(a.record<UserInput>("input"));
    auto db = lock_db(s);
    auto actor = TRY(current_session_user(s, *db));
    TRY(require_permission(*db, actor, kAdminUsers));
    User user = TRY(save_user(*db, id, input, actor));
    // Looks at the saved record, not at the input, so it follows what was really stored. An
    // account that stays active keeps its tokens through the edit.
    if (!user.is_active) drop_user_tokens(s, id);
    return json::write_record(user);
}

// The tokens go only after the removal has succeeded; when remove_user refuses, TRY returns first
// and the account keeps them.
Result<Json> delete_user(AppState& s, const Args& a, const CallInfo&) {
    auto id = TRY(a.integer("id"));
    auto db = lock_db(s);
    auto actor = TRY(current_session_user(s, *db));
    TRY(require_permission(*db, actor, kAdminUsers));
    TRY(remove_user(*db, id, actor));
    drop_user_tokens(s, id);
    return Json(nullptr);
}

// A new password ends the tokens issued under the old one. This holds for the actor too: with
// their own id they lose their own tokens, while the window's session is not changed here.
Result<Json> set_user_password(AppState& s, const Args& a, const CallInfo&) {
    auto id = TRY(a.integer("id"));
    auto password = TRY(a.text("password"));
    auto db = lock_db(s);
    auto actor = TRY(current_session_user(s, *db));
    TRY(require_permission(*db, actor, kAdminUsers));
    TRY(save_user_password(*db, id, password, actor));
    drop_user_tokens(s, id);
    return Json(nullptr);
}

// ---- roles ----------------------------------------------------------------------------------

Result<Json> list_permissions(AppState& s, const Args&, const CallInfo&) {
    auto db = lock_db(s);
    auto actor = TRY(current_session_user(s, *db));
    TRY(require_permission(*db, actor, kAdminRoles));
    return to_json(TRY(fetch_permissions(*db)));
}

// Asks only for a signed-in user, unlike list_permissions and list_role_permissions, which need
// the roles codename.
Result<Json> list_roles(AppState& s, const Args&, const CallInfo&) {
    auto db = lock_db(s);
    auto actor = TRY(current_session_user(s, *db));
    TRY(require_signed_in(actor));
    return to_json(TRY(fetch_roles(*db)));
}

// Unlike insert_user, insert_role is not given the actor; the actor serves only the permission
// check. The same holds for save_role in update_role.
Result<Json> create_role(AppState& s, const Args& a, const CallInfo&) {
    auto input = TRY(a.record<RoleInput>("input"));
    auto db = lock_db(s);
    auto actor = TRY(current_session_user(s, *db));
    TRY(require_permission(*db, actor, kAdminRoles));
    return json::write_record(TRY(insert_role(*db, input)));
}

Result<Json> update_role(AppState& s, const Args& a, const CallInfo&) {
    auto id = TRY(a.integer("id"));
    auto input = TRY(a.record<RoleInput>("input"));
    auto db = lock_db(s);
    auto actor = TRY(current_session_user(s, *db));
    TRY(require_permission(*db, actor, kAdminRoles));
    return json::write_record(TRY(save_role(*db, id, input)));
}

// Passes two guards, first the codename and then the one for this very role. Both come before the
// removal, so a refused call leaves the role as it was.
Result<Json> delete_role(AppState& s, const Args& a, const CallInfo&) {
    auto id = TRY(a.integer("id"));
    auto db = lock_db(s);
    auto actor = TRY(current_session_user(s, *db));
    TRY(require_permission(*db, actor, kAdminRoles));
    // Deleting a role takes it from everyone holding it.
    TRY(require_may_pass_on_role(*db, actor, id));
    TRY(remove_role(*db, id));
    return Json(nullptr);
}

Result<Json> list_role_permissions(AppState& s, const Args& a, const CallInfo&) {
    auto role_id = TRY(a.integer("roleId"));
    auto db = lock_db(s);
    auto actor = TRY(current_session_user(s, *db));
    TRY(require_permission(*db, actor, kAdminRoles));
    return to_json(TRY(fetch_role_permissions(*db, role_id)));
}

// The entries are read as a whole list before the lock, so one malformed entry fails the call
// before anything is replaced.
Result<Json> set_role_permissions(AppState& s, const Args& a, const CallInfo&) {
    auto role_id = TRY(a.integer("roleId"));
    auto entries = TRY(a.records<RolePermissionInput>("permissions"));
    auto db = lock_db(s);
    auto actor = TRY(current_session_user(s, *db));
    TRY(require_permission(*db, actor, kAdminRoles));
    // Judges the role together with the new entries, and must run before the replacement:
    // afterwards the old set could no longer be compared.
    TRY(require_may_pass_on_set(*db, actor, role_id, entries));
    TRY(replace_role_permissions(*db, role_id, entries));
    return Json(nullptr);
}

// ---- assignments ----------------------------------------------------------------------------

Result<Json> list_user_roles(AppState& s, const Args& a, const CallInfo&) {
    auto user_id = TRY(a.integer("userId"));
    auto db = lock_db(s);
    auto actor = TRY(current_session_user(s, *db));
    TRY(require_permission(*db, actor, kAdminUsers));
    return to_json(TRY(fetch_user_roles(*db, user_id)));
}

// Without shopId the assignment is valid in every shop; with shopId 2 it is for shop 2 alone. The
// actor is checked for the codename and then for the role being handed out.
Result<Json> assign_role(AppState& s, const Args& a, const CallInfo&) {
    auto user_id = TRY(a.integer("userId"));
    auto role_id = TRY(a.integer("roleId"));
    auto shop_id = TRY(a.opt_integer("shopId"));
    auto db = lock_db(s);
    auto actor = TRY(current_session_user(s, *db));
    TRY(require_permission(*db, actor, kAdminUsers));
    TRY(require_may_pass_on_role(*db, actor, role_id));
    TRY(upsert_user_role(*db, user_id, role_id, shop_id, actor));
    return Json(nullptr);
}

// Taking a role away passes the same two guards as giving it. The shop picks the assignment:
// without shopId the one valid in every shop is removed, not those made for single shops.
Result<Json> unassign_role(AppState& s, const Args& a, const CallInfo&) {
    auto user_id = TRY(a.integer("userId"));
    auto role_id = TRY(a.integer("roleId"));
    auto shop_id = TRY(a.opt_integer("shopId"));
    auto db = lock_db(s);
    auto actor = TRY(current_session_user(s, *db));
    TRY(require_permission(*db, actor, kAdminUsers));
    TRY(require_may_pass_on_role(*db, actor, role_id));
    TRY(remove_user_role(*db, user_id, role_id, shop_id));
    return Json(nullptr);
}

// ---- permission test and audit --------------------------------------------------------------

Result<Json> check_permission(AppState& s, const Args& a, const CallInfo&) {
    // Asks about the session's own user only; no user id is accepted. With nobody signed in, the
    // test runs with an empty id and does not fail as unauthorized.
    auto codename = TRY(a.text("codename"));
    auto db = lock_db(s);
    auto actor = TRY(session_user_or_nobody(s, *db));
    return Json(TRY(user_has_permission(*db, actor, codename)));
}

// Like check_permission, passes an empty id on when nobody is signed in, so the page can ask
// before sign-in.
Result<Json> my_permissions(AppState& s, const Args&, const CallInfo&) {
    auto db = lock_db(s);
    auto actor = TRY(session_user_or_nobody(s, *db));
    return to_json(TRY(granted_codenames(*db, actor)));
}

// Replies with one page and no total. The filter's limit is clamped on the way: 5000 gives 2000
// rows at most, 0 gives 1, and an absent limit gives 200.
Result<Json> list_audit(AppState& s, const Args& a, const CallInfo&) {
    auto filter = TRY(a.record<AuditFilter>("filter"));
    auto db = lock_db(s);
    auto actor = TRY(current_session_user(s, *db));
    TRY(require_permission(*db, actor, kAdminAudit));
    return to_json(TRY(fetch_audit_page(*db, filter)));
}

}  // namespace

// The strings are the names a call must use, so renaming a handler is free but renaming a string
// breaks its callers. register_owner is the one name that differs from its handler, as the set-up
// function the handler calls already bears it.
void register_users_commands(shell::CommandRegistry& r) {
    r.add("current_user", current_user);
    r.add("setup_status", setup_status);
    r.add("register_owner", register_owner_command);
    r.add("login", login);
    r.add("logout", logout);
    r.add("list_users", list_users);
    r.add("create_user", create_user);
    r.add("update_user", update_user);
    r.add("delete_user", delete_user);
    r.add("set_user_password", set_user_password);
    r.add("list_permissions", list_permissions);
    r.add("list_roles", list_roles);
    r.add("create_role", create_role);
    r.add("update_role", update_role);
    r.add("delete_role", delete_role);
    r.add("list_role_permissions", list_role_permissions);
    r.add("set_role_permissions", set_role_permissions);
    r.add("list_user_roles", list_user_roles);
    r.add("assign_role", assign_role);
    r.add("unassign_role", unassign_role);
    r.add("check_permission", check_permission);
    r.add("my_permissions", my_permissions);
    r.add("list_audit", list_audit);
}

}  // namespace tarvik::users
