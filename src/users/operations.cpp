// The commands and REST routes of sign-in, set-up, accounts, roles, permission sets,
// assignments, the permission test and the audit log. The guard has read the inputs, taken the
// connection, checked the caller and the codename before any of these runs.
#include "users/operations.h"

#include "ops/operation.h"
#include "state/app_state.h"
#include "users/audit_query.h"
#include "users/permissions.h"
#include "users/session.h"
#include "users/setup.h"
#include "users/store.h"

namespace tarvik::users {

namespace {

using ops::Route;

constexpr std::string_view kAdminUsers = "admin:users";
constexpr std::string_view kAdminRoles = "admin:roles";
constexpr std::string_view kAdminAudit = "admin:audit";

// ---- inputs the two roads carry differently ------------------------------------------------

// An id under its own key in a command and as a parameter of the route's path.
struct IdParam {
    using Value = std::int64_t;
    std::string_view key;
    std::string_view path;
    Result<std::int64_t> command(const ops::Args& a) const { return a.get<std::int64_t>(key); }
    Result<std::int64_t> rest(const ops::RestRequest& r) const { return r.path<std::int64_t>(path); }
};

// A record whose members are the command's own keys (in camelCase) and the route's JSON body.
template <class T>
struct MembersOrBody {
    using Value = T;
    Result<T> command(const ops::Args& a) const { return a.members<T>(); }
    Result<T> rest(const ops::RestRequest& r) const { return r.body<T>(); }
};

// A record under one key of the command and as the route's query string.
template <class T>
struct KeyOrQuery {
    using Value = T;
    std::string_view key;
    Result<T> command(const ops::Args& a) const { return a.get<T>(key); }
    Result<T> rest(const ops::RestRequest& r) const { return r.query<T>(); }
};

// The request's bearer token; none for a command.
struct BearerToken {
    using Value = std::optional<std::string>;
    Result<Value> command(const ops::Args&) const { return Value{}; }
    Result<Value> rest(const ops::RestRequest& r) const { return bearer_token(r.headers); }
};

// ---- replies --------------------------------------------------------------------------------

template <class T>
Result<ops::JsonText> json_text(const T& v, rec::Order order) {
    std::string error;
    std::string text = rec::to_json_text(v, order, &error);
    if (!error.empty()) return fail(ErrorKind::Serialization, std::move(error));
    return ops::JsonText{std::move(text)};
}

// The page gets the record alone; REST gets it under its name, members sorted.
Result<ops::JsonText> user_reply(const ops::Ctx& c, User user) {
    if (c.road == ops::Road::Command) return json_text(user, rec::Order::Declared);
    return json_text(UserReply{std::move(user)}, rec::Order::Sorted);
}
Result<ops::JsonText> role_reply(const ops::Ctx& c, Role role) {
    if (c.road == ops::Road::Command) return json_text(role, rec::Order::Declared);
    return json_text(RoleReply{std::move(role)}, rec::Order::Sorted);
}

// ---- the session ----------------------------------------------------------------------------

// Sign-in, set-up and the session's own question must answer whoever is (or is no longer)
// signed in, so the guard checks no session for them.
constexpr unsigned kOwnSessionCheck = ops::Open | ops::NoCheck;

// An account gone or deactivated has just been signed out, and the answer is the one for nobody.
Result<std::optional<std::int64_t>> session_user_or_nobody(const AppState& s, db::Db& db) {
    auto user = current_session_user(s, db);
    if (!user && user.error().kind == ErrorKind::Unauthorized) return std::optional<std::int64_t>{};
    return user;
}

void register_session(ops::Registry& r) {
    r.add({.name = "current_user", .access = kOwnSessionCheck},
          [](ops::Ctx& c) -> Result<std::optional<std::int64_t>> { return session_user_or_nobody(c.state, c.db()); });

    // Slow: the password check takes a while, and the page's other commands need not wait for it.
    r.add({.name = "login",
           .route = Route{"POST", "/api/auth/login"},
           .access = kOwnSessionCheck | ops::Public,
           .mode = ops::Mode::Slow},
          [](ops::Ctx& c, const LoginInput& in) -> Result<ops::JsonText> {
              User user = TRY(authenticate_user(c, in.username, in.password));
              if (c.road == ops::Road::Command) {
                  set_session_user(c.state, user.id);
                  return json_text(user, rec::Order::Declared);
              }
              // Only a token: the window's session changes through the window alone.
              std::string token = issue_token(c.state, user.id);
              return json_text(LoginReply{std::move(token), std::move(user)}, rec::Order::Sorted);
          },
          MembersOrBody<LoginInput>{});

    // The desktop's sign-out leaves every token valid.
    r.add({.name = "logout", .access = kOwnSessionCheck | ops::NoDb}, [](ops::Ctx& c) -> Status {
        set_session_user(c.state, std::nullopt);
        return {};
    });

    // A REST sign-out ends its own token and nothing else: other tokens and the window stay.
    r.add({.name = {}, .route = Route{"POST", "/api/auth/logout"}},
          [](ops::Ctx& c, const std::optional<std::string>& token) -> Status {
              c.release();
              if (token) revoke_token(c.state, *token);
              return {};
          },
          BearerToken{});

    r.add({.name = {}, .route = Route{"GET", "/api/auth/me"}, .access = ops::ReadOnly},
          [](ops::Ctx& c) -> Result<ops::JsonText> {
              auto user = TRY(fetch_user(c.db(), *c.user));
              if (!user) return std::unexpected(not_found("пользователь не найден", "users"));
              return json_text(UserReply{std::move(*user)}, rec::Order::Sorted);
          });
}

// ---- set-up ---------------------------------------------------------------------------------

void register_setup(ops::Registry& r) {
    r.add({.name = "setup_status", .access = kOwnSessionCheck},
          [](ops::Ctx& c) -> Result<SetupStatus> { return fetch_setup_status(c.db()); });

    r.add({.name = "register_owner", .access = kOwnSessionCheck},
          [](ops::Ctx& c, const UserInput& in) -> Result<User> {
              RegisteredOwner done = TRY(register_owner(c.db(), in));
              if (done.retired_initial_account) drop_user_tokens(c.state, *done.retired_initial_account);
              set_session_user(c.state, done.owner.id);
              return std::move(done.owner);
          },
          ops::body<UserInput>("input"));
}

// ---- accounts -------------------------------------------------------------------------------

void register_accounts(ops::Registry& r) {
    // The pickers of many screens list users, so the page needs only a signed-in user; REST
    // asks for the administrative codename.
    r.add({.name = "list_users", .access = ops::SignedIn | ops::ReadOnly},
          [](ops::Ctx& c) -> Result<std::vector<User>> { return fetch_users(c.db()); });
    r.add({.name = {},
           .codename = kAdminUsers,
           .route = Route{.method = "GET", .pattern = "/api/users", .results = true},
           .access = ops::ReadOnly},
          [](ops::Ctx& c) -> Result<std::vector<User>> { return fetch_users(c.db()); });

    r.add({.name = "create_user", .codename = kAdminUsers, .route = Route{"POST", "/api/users", 201}},
          [](ops::Ctx& c, const UserInput& in) -> Result<ops::JsonText> {
              return user_reply(c, TRY(insert_user(c.db(), in, c.user)));
          },
          ops::body<UserInput>("input"));

    r.add({.name = "update_user", .codename = kAdminUsers, .route = Route{"PUT", "/api/users/:id"}},
          [](ops::Ctx& c, std::int64_t id, const UserInput& in) -> Result<ops::JsonText> {
              User user = TRY(save_user(c.db(), id, in, c.user));
              if (!user.is_active) drop_user_tokens(c.state, id);
              return user_reply(c, std::move(user));
          },
          ops::path_id(), ops::body<UserInput>("input"));

    r.add({.name = "delete_user", .codename = kAdminUsers, .route = Route{"DELETE", "/api/users/:id"}},
          [](ops::Ctx& c, std::int64_t id) -> Status {
              TRY(remove_user(c.db(), id, c.user));
              drop_user_tokens(c.state, id);
              return {};
          },
          ops::path_id());

    r.add({.name = "set_user_password", .codename = kAdminUsers, .route = Route{"POST", "/api/users/:id/password"}},
          [](ops::Ctx& c, std::int64_t id, const PasswordInput& in) -> Status {
              TRY(save_user_password(c.db(), id, in.password, c.user));
              drop_user_tokens(c.state, id);
              return {};
          },
          ops::path_id(), MembersOrBody<PasswordInput>{});
}

// ---- assignments ----------------------------------------------------------------------------

void register_assignments(ops::Registry& r) {
    r.add({.name = "list_user_roles",
           .codename = kAdminUsers,
           .route = Route{.method = "GET", .pattern = "/api/users/:id/roles", .results = true},
           .access = ops::ReadOnly},
          [](ops::Ctx& c, std::int64_t user_id) -> Result<std::vector<UserRole>> {
              return fetch_user_roles(c.db(), user_id);
          },
          IdParam{"userId", "id"});

    r.add({.name = "assign_role", .codename = kAdminUsers, .route = Route{"POST", "/api/users/:id/roles"}},
          [](ops::Ctx& c, std::int64_t user_id, const AssignRoleInput& in) -> Status {
              TRY(require_may_act_on_user(c.db(), c.user, user_id));
              TRY(require_may_pass_on_role(c.db(), c.user, in.role_id));
              return upsert_user_role(c.db(), user_id, in.role_id, in.shop_id, c.user);
          },
          IdParam{"userId", "id"}, MembersOrBody<AssignRoleInput>{});

    // The route has no shop: it removes the assignment valid in every shop; the command names one.
    r.add({.name = "unassign_role", .codename = kAdminUsers, .route = Route{"DELETE", "/api/users/:id/roles/:role_id"}},
          [](ops::Ctx& c, std::int64_t user_id, std::int64_t role_id, std::optional<std::int64_t> shop_id) -> Status {
              TRY(require_may_act_on_user(c.db(), c.user, user_id));
              TRY(require_may_pass_on_role(c.db(), c.user, role_id));
              return remove_user_role(c.db(), user_id, role_id, shop_id);
          },
          IdParam{"userId", "id"}, IdParam{"roleId", "role_id"}, ops::arg<std::optional<std::int64_t>>("shopId"));
}

// ---- roles ----------------------------------------------------------------------------------

void register_roles(ops::Registry& r) {
    r.add({.name = "list_permissions",
           .codename = kAdminRoles,
           .route = Route{.method = "GET", .pattern = "/api/permissions", .results = true},
           .access = ops::ReadOnly},
          [](ops::Ctx& c) -> Result<std::vector<Permission>> { return fetch_permissions(c.db()); });

    // As with users: any signed-in user lists roles on the page, REST asks for the codename.
    r.add({.name = "list_roles", .access = ops::SignedIn | ops::ReadOnly},
          [](ops::Ctx& c) -> Result<std::vector<Role>> { return fetch_roles(c.db()); });
    r.add({.name = {},
           .codename = kAdminRoles,
           .route = Route{.method = "GET", .pattern = "/api/roles", .results = true},
           .access = ops::ReadOnly},
          [](ops::Ctx& c) -> Result<std::vector<Role>> { return fetch_roles(c.db()); });

    r.add({.name = "create_role", .codename = kAdminRoles, .route = Route{"POST", "/api/roles", 201}},
          [](ops::Ctx& c, const RoleInput& in) -> Result<ops::JsonText> {
              return role_reply(c, TRY(insert_role(c.db(), in)));
          },
          ops::body<RoleInput>("input"));

    r.add({.name = "update_role", .codename = kAdminRoles, .route = Route{"PUT", "/api/roles/:id"}},
          [](ops::Ctx& c, std::int64_t id, const RoleInput& in) -> Result<ops::JsonText> {
              return role_reply(c, TRY(save_role(c.db(), id, in)));
          },
          ops::path_id(), ops::body<RoleInput>("input"));

    r.add({.name = "delete_role", .codename = kAdminRoles, .route = Route{"DELETE", "/api/roles/:id"}},
          [](ops::Ctx& c, std::int64_t id) -> Status {
              // Deleting a role takes it from everyone holding it.
              TRY(require_may_pass_on_role(c.db(), c.user, id));
              return remove_role(c.db(), id);
          },
          ops::path_id());

    r.add({.name = "list_role_permissions",
           .codename = kAdminRoles,
           .route = Route{.method = "GET", .pattern = "/api/roles/:id/permissions", .results = true},
           .access = ops::ReadOnly},
          [](ops::Ctx& c, std::int64_t role_id) -> Result<std::vector<RolePermission>> {
              return fetch_role_permissions(c.db(), role_id);
          },
          IdParam{"roleId", "id"});

    r.add({.name = "set_role_permissions",
           .codename = kAdminRoles,
           .route = Route{"PUT", "/api/roles/:id/permissions"}},
          [](ops::Ctx& c, std::int64_t role_id, const std::vector<RolePermissionInput>& entries) -> Status {
              TRY(require_may_pass_on_set(c.db(), c.user, role_id, entries));
              return replace_role_permissions(c.db(), role_id, entries);
          },
          IdParam{"roleId", "id"}, ops::body<std::vector<RolePermissionInput>>("permissions"));
}

// ---- the permission test and the audit log --------------------------------------------------

void register_checks(ops::Registry& r) {
    r.add({.name = "check_permission"},
          [](ops::Ctx& c, const std::string& codename) -> Result<bool> {
              return user_has_permission(c.db(), c.user, codename);
          },
          ops::arg<std::string>("codename"));

    r.add({.name = "my_permissions"},
          [](ops::Ctx& c) -> Result<std::vector<std::string>> { return granted_codenames(c.db(), c.user); });

    // The page gets the entries; REST the page of them with the count of all its filter passes.
    r.add({.name = "list_audit",
           .codename = kAdminAudit,
           .route = Route{"GET", "/api/audit"},
           .access = ops::ReadOnly},
          [](ops::Ctx& c, const AuditFilter& filter) -> Result<ops::JsonText> {
              if (c.road == ops::Road::Command)
                  return json_text(TRY(fetch_audit_page(c.db(), filter)), rec::Order::Declared);
              return json_text(TRY(fetch_audit_page_with_count(c.db(), filter)), rec::Order::Sorted);
          },
          KeyOrQuery<AuditFilter>{"filter"});
}

}  // namespace

void register_users_operations(ops::Registry& r) {
    register_session(r);
    register_setup(r);
    register_accounts(r);
    register_assignments(r);
    register_roles(r);
    register_checks(r);
}

}  // namespace tarvik::users
