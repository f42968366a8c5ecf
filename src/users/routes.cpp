// REST handlers: the frame's inputs first (path, query, body), then the bearer token, then the
// database lock and the route's codename, then the store operation.
#include "users/routes.h"

#include "users/audit_query.h"
#include "api/guard.h"
#include "users/permissions.h"
#include "users/session.h"
#include "users/store.h"

namespace tarvik::users {

// Ties query-string names to the members they fill, so a new filter member needs its own entry
// here. The list is built on the first call and lives until the program ends, which keeps the
// returned reference valid.
const api::QueryFieldList<AuditFilter>& AuditFilter::query_fields() {
    static const api::QueryFieldList<AuditFilter> fields = {
        api::query_field("entity_type", &AuditFilter::entity_type),
        api::query_field("entity_id", &AuditFilter::entity_id),
        api::query_field("action", &AuditFilter::action),
        api::query_field("user_id", &AuditFilter::user_id),
        api::query_field("date_from", &AuditFilter::date_from),
        api::query_field("date_to", &AuditFilter::date_to),
        api::query_field("limit", &AuditFilter::limit),
        api::query_field("offset", &AuditFilter::offset),
    };
    return fields;
}

namespace {

using api::empty_reply;
using api::error_reply;
using api::HttpResponse;
using api::json_reply;
using api::RouteRequest;
using json::SortedJson;

// Codenames handed to api::for_caller. The first covers accounts and also the assignment of roles
// to them; the second covers the roles themselves and the permission catalogue.
constexpr std::string_view kAdminUsers = "admin:users";
constexpr std::string_view kAdminRoles = "admin:roles";
constexpr std::string_view kAdminAudit = "admin:audit";

// Turns a list query into a reply. The error test has to come first, because reading the value of
// a failed Result is undefined. A query that finds no rows is not an error and still answers 200.
template <class T>
HttpResponse results_or_error(const Result<std::vector<T>>& rows) {
    if (!rows) return error_reply(rows.error());
    return json_reply(200, SortedJson{{"results", sorted(*rows)}});
}

// Like results_or_error, but for one record placed under the given key: a created role is sent as
// 201 with a "role" member, a saved one as 200 with the same member.
template <class T>
HttpResponse wrapped_or_error(int status, std::string_view key, const Result<T>& record) {
    if (!record) return error_reply(record.error());
    SortedJson body = SortedJson::object();
    body[std::string(key)] = sorted(*record);
    return json_reply(status, body);
}

// ---- sign-in --------------------------------------------------------------------------------

HttpResponse api_login(AppState& s, RouteRequest& req) {
    auto input = EXTRACT(req.json_body<LoginInput>());
    // The lock is held until the handler returns, so no other handler that needs it can deactivate
    // or delete the account between the password check and the token. It is also taken before the
    // session lock, as the lock order demands.
    auto db = lock_db(s);
    auto user = authenticate_user(*db, input.username, input.password);
    if (!user) return error_reply(user.error());
    // Each sign-in adds a token of its own; the user's earlier tokens stay valid until they are
    // revoked or dropped.
    std::string token = issue_token(s, user->id);
    // A REST sign-in also signs the desktop in as that user.
    set_session_user(s, user->id);
    return json_reply(200, SortedJson{{"token", token}, {"user", sorted(*user)}});
}

HttpResponse api_logout(AppState& s, RouteRequest& req) {
    {
        // The caller is checked before anything is changed, so a refused call revokes no token and
        // leaves the desktop session alone. The block then gives the database back, since the
        // steps after it need only the token and session locks.
        auto db = lock_db(s);
        auto caller = require_auth(s, *db, req.headers());
        if (!caller) return error_reply(caller.error());
    }
    // Ends only the token sent with this request; other tokens of the same user go on working.
    if (auto token = bearer_token(req.headers())) revoke_token(s, *token);
    // This runs without the database lock, which is why current_session_user compares the session
    // again before it resets it.
    set_session_user(s, std::nullopt);
    return empty_reply(204);
}

// Needs a signed-in caller but no codename, so it calls require_auth itself instead of going
// through api::for_caller.
HttpResponse api_auth_me(AppState& s, RouteRequest& req) {
    auto db = lock_db(s);
    auto caller = require_auth(s, *db, req.headers());
    if (!caller) return error_reply(caller.error());
    // There are two layers to unwrap: the outer Result fails when the query fails, and the inner
    // optional is empty when no row has this id.
    auto user = fetch_user(*db, *caller);
    if (!user) return error_reply(user.error());
    if (!*user) return error_reply(not_found("пользователь не найден"));
    return json_reply(200, SortedJson{{"user", sorted(**user)}});
}

// ---- accounts -------------------------------------------------------------------------------

HttpResponse api_list_users(AppState& s, RouteRequest& req) {
    return api::for_caller(s, req, kAdminUsers, [](db::Db& db, std::int64_t) { return results_or_error(fetch_users(db)); });
}

HttpResponse api_create_user(AppState& s, RouteRequest& req) {
    auto input = EXTRACT(req.json_body<UserInput>());
    // The caller's id goes along because insert_user lets only an active superuser create another
    // superuser.
    return api::for_caller(s, req, kAdminUsers, [&](db::Db& db, std::int64_t caller) {
        return wrapped_or_error(201, "user", insert_user(db, input, caller));
    });
}

HttpResponse api_update_user(AppState& s, RouteRequest& req) {
    auto id = EXTRACT(req.path_i64("id"));
    auto input = EXTRACT(req.json_body<UserInput>());
    return api::for_caller(s, req, kAdminUsers, [&](db::Db& db, std::int64_t caller) {
        auto user = save_user(db, id, input, caller);
        // Tokens go only after a save that succeeded and left the account inactive. Saving user 5
        // with is_active false ends all tokens of user 5; a rename, or a save that was refused,
        // ends none. The test of user must stay first, as it guards the access to is_active.
        if (user && !user->is_active) drop_user_tokens(s, id);
        return wrapped_or_error(200, "user", user);
    });
}

HttpResponse api_delete_user(AppState& s, RouteRequest& req) {
    auto id = EXTRACT(req.path_i64("id"));
    return api::for_caller(s, req, kAdminUsers, [&](db::Db& db, std::int64_t caller) {
        auto removed = remove_user(db, id, caller);
        // Tokens live in memory and are not touched by the deletion of the row, so they are
        // dropped here. A refused deletion, such as that of the last active superuser, leaves them
        // in place.
        if (removed) drop_user_tokens(s, id);
        return api::status_or_error(removed);
    });
}

HttpResponse api_set_user_password(AppState& s, RouteRequest& req) {
    auto id = EXTRACT(req.path_i64("id"));
    auto input = EXTRACT(req.json_body<PasswordInput>());
    return api::for_caller(s, req, kAdminUsers, [&](db::Db& db, std::int64_t caller) {
        auto saved = save_user_password(db, id, input.password, caller);
        // Every token of the account ends, including the one that made this request when callers
        // change their own password.
        if (saved) drop_user_tokens(s, id);
        return api::status_or_error(saved);
    });
}

// ---- assignments ----------------------------------------------------------------------------

HttpResponse api_list_user_roles(AppState& s, RouteRequest& req) {
    auto id = EXTRACT(req.path_i64("id"));
    // The account is not looked up first, so an unknown id gives an empty list and not a NotFound.
    return api::for_caller(s, req, kAdminUsers,
                   [&](db::Db& db, std::int64_t) { return results_or_error(fetch_user_roles(db, id)); });
}

HttpResponse api_assign_role(AppState& s, RouteRequest& req) {
    auto id = EXTRACT(req.path_i64("id"));
    auto input = EXTRACT(req.json_body<AssignRoleInput>());
    return api::for_caller(s, req, kAdminUsers, [&](db::Db& db, std::int64_t caller) {
        // The codename alone is not enough: the caller must also pass the check for this
        // particular role before anything is written.
        if (auto allowed = require_may_pass_on_role(db, caller, input.role_id); !allowed)
            return error_reply(allowed.error());
        // Without a shop_id the role applies in every shop. Sending the same assignment again
        // renews its stamp and assigner and adds no second row.
        return api::status_or_error(upsert_user_role(db, id, input.role_id, input.shop_id, caller));
    });
}

HttpResponse api_unassign_role(AppState& s, RouteRequest& req) {
    auto id = EXTRACT(req.path_i64("id"));
    auto role_id = EXTRACT(req.path_i64("role_id"));
    // The route has no shop: it removes the assignment valid in every shop.
    return api::for_caller(s, req, kAdminUsers, [&](db::Db& db, std::int64_t caller) {
        if (auto allowed = require_may_pass_on_role(db, caller, role_id); !allowed) return error_reply(allowed.error());
        // nullopt matches only the row without a shop. If the user holds role 3 both everywhere
        // and in shop 2, the row for shop 2 remains.
        return api::status_or_error(remove_user_role(db, id, role_id, std::nullopt));
    });
}

// ---- roles ----------------------------------------------------------------------------------

HttpResponse api_list_permissions(AppState& s, RouteRequest& req) {
    return api::for_caller(s, req, kAdminRoles,
                   [](db::Db& db, std::int64_t) { return results_or_error(fetch_permissions(db)); });
}

HttpResponse api_list_roles(AppState& s, RouteRequest& req) {
    return api::for_caller(s, req, kAdminRoles, [](db::Db& db, std::int64_t) { return results_or_error(fetch_roles(db)); });
}

HttpResponse api_create_role(AppState& s, RouteRequest& req) {
    auto input = EXTRACT(req.json_body<RoleInput>());
    // No pass-on check is made here, because insert_role writes a name and a description but no
    // permissions. Those are added through api_set_role_permissions, which does check.
    return api::for_caller(s, req, kAdminRoles,
                   [&](db::Db& db, std::int64_t) { return wrapped_or_error(201, "role", insert_role(db, input)); });
}

HttpResponse api_update_role(AppState& s, RouteRequest& req) {
    auto id = EXTRACT(req.path_i64("id"));
    auto input = EXTRACT(req.json_body<RoleInput>());
    return api::for_caller(s, req, kAdminRoles,
                   [&](db::Db& db, std::int64_t) { return wrapped_or_error(200, "role", save_role(db, id, input)); });
}

HttpResponse api_delete_role(AppState& s, RouteRequest& req) {
    auto id = EXTRACT(req.path_i64("id"));
    return api::for_caller(s, req, kAdminRoles, [&](db::Db& db, std::int64_t caller) {
        // Deleting a role takes it from everyone holding it.
        if (auto allowed = require_may_pass_on_role(db, caller, id); !allowed) return error_reply(allowed.error());
        return api::status_or_error(remove_role(db, id));
    });
}

HttpResponse api_list_role_permissions(AppState& s, RouteRequest& req) {
    auto id = EXTRACT(req.path_i64("id"));
    return api::for_caller(s, req, kAdminRoles,
                   [&](db::Db& db, std::int64_t) { return results_or_error(fetch_role_permissions(db, id)); });
}

HttpResponse api_set_role_permissions(AppState& s, RouteRequest& req) {
    auto id = EXTRACT(req.path_i64("id"));
    auto entries = EXTRACT(req.json_body<std::vector<RolePermissionInput>>());
    return api::for_caller(s, req, kAdminRoles, [&](db::Db& db, std::int64_t caller) {
        // The whole requested set is checked before the old one is touched. The body is a bare
        // array, and an empty one clears the role's permissions.
        if (auto allowed = require_may_pass_on_set(db, caller, id, entries); !allowed)
            return error_reply(allowed.error());
        return api::status_or_error(replace_role_permissions(db, id, entries));
    });
}

// ---- audit ----------------------------------------------------------------------------------

HttpResponse api_list_audit(AppState& s, RouteRequest& req) {
    auto filter = EXTRACT(req.query<AuditFilter>());
    return api::for_caller(s, req, kAdminAudit, [&](db::Db& db, std::int64_t) {
        // Page and count under one lock, so both describe the same rows.
        auto page = fetch_audit_page(db, filter);
        if (!page) return error_reply(page.error());
        auto count = count_audit(db, filter);
        // A failed count fails the whole reply, so a page is never sent without its count.
        if (!count) return error_reply(count.error());
        return json_reply(200, SortedJson{{"count", *count}, {"results", sorted(*page)}});
    });
}

}  // namespace

// The names after a colon must match those the handlers pass to path_i64: DELETE
// /api/users/7/roles/3 gives id 7 and role_id 3. Login is the only route here that works without a
// bearer token.
void register_users_routes(api::Router& r) {
    r.add("POST", "/api/auth/login", api_login);
    r.add("POST", "/api/auth/logout", api_logout);
    r.add("GET", "/api/auth/me", api_auth_me);
    r.add("GET", "/api/users", api_list_users);
    r.add("POST", "/api/users", api_create_user);
    r.add("PUT", "/api/users/:id", api_update_user);
    r.add("DELETE", "/api/users/:id", api_delete_user);
    r.add("POST", "/api/users/:id/password", api_set_user_password);
    r.add("GET", "/api/users/:id/roles", api_list_user_roles);
    r.add("POST", "/api/users/:id/roles", api_assign_role);
    r.add("DELETE", "/api/users/:id/roles/:role_id", api_unassign_role);
    r.add("GET", "/api/permissions", api_list_permissions);
    r.add("GET", "/api/roles", api_list_roles);
    r.add("POST", "/api/roles", api_create_role);
    r.add("PUT", "/api/roles/:id", api_update_role);
    r.add("DELETE", "/api/roles/:id", api_delete_role);
    r.add("GET", "/api/roles/:id/permissions", api_list_role_permissions);
    r.add("PUT", "/api/roles/:id/permissions", api_set_role_permissions);
    r.add("GET", "/api/audit", api_list_audit);
}

}  // namespace tarvik::users
