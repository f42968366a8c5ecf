/*
 * Pairs plain structs with constexpr fields() lists that tie member names to member pointers and
 * flags. Structs with a kTable mirror a database table; the others are request inputs, a filter, a
 * status or replies that wrap the stored records. A computed entry carries an SQL expression in
 * place of a column, and where that expression names a table alias, the query has to use the FROM
 * clause given above the struct. Members start from defaults, so a record holds defined values
 * before it is filled.
 */
#pragma once
// The records of accounts, roles, permissions, assignments and the audit log, each declared
// once: its columns, its JSON members and how both are read and written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.h"

namespace tarvik::users {

// An account as every caller sees it; the password hash never leaves the store, so it is no
// member here and no record write can touch it.
struct User {
    std::int64_t id = 0;
    std::string username;
    std::string full_name;
    std::string email;
    // Outranks the flag below: the permission checks refuse an inactive account even when it is a
    // superuser.
    bool is_active = false;
    // Stands above roles and catalogue: an active account with this flag holds any codename
    // without having a role.
    bool is_superuser = false;
    std::string created_at;
    std::string updated_at;

    static constexpr std::string_view kTable = "users";
    // The order matches the positions 0 to 7 that User::from_row reads, so an entry moved or
    // inserted here needs the same change there.
    static constexpr auto fields() {
        using rec::field;
        return rec::fields(field("id", &User::id, rec::Key),
                           field("username", &User::username),
                           field("full_name", &User::full_name, rec::Lenient),
                           field("email", &User::email, rec::Lenient),
                           field("is_active", &User::is_active),
                           field("is_superuser", &User::is_superuser),
                           field("created_at", &User::created_at, rec::Fixed | rec::Lenient),
                           field("updated_at", &User::updated_at, rec::Lenient));
    }
};

// Unlike User it carries a password, and it has no id or timestamps. Replies are built from User,
// which keeps the password out of them.
struct UserInput {
    std::string username;
    std::string full_name;
    std::string email;
    std::string password;
    // A fresh input describes an active account, whereas a fresh User is inactive until its row
    // has been read.
    bool is_active = true;
    // Has to be set explicitly; an input left at its defaults never describes a superuser.
    bool is_superuser = false;

    static constexpr auto fields() {
        using rec::field;
        return rec::fields(field("username", &UserInput::username),
                           field("full_name", &UserInput::full_name),
                           field("email", &UserInput::email),
                           field("password", &UserInput::password),
                           field("is_active", &UserInput::is_active),
                           field("is_superuser", &UserInput::is_superuser));
    }
};

struct PasswordInput {
    std::string password;

    // Required here although UserInput lists its password without that flag: a password change
    // without a password would have no content.
    static constexpr auto fields() {
        return rec::fields(rec::field("password", &PasswordInput::password, rec::Required));
    }
};

struct LoginInput {
    std::string username;
    std::string password;

    static constexpr auto fields() {
        return rec::fields(rec::field("username", &LoginInput::username, rec::Required),
                           rec::field("password", &LoginInput::password, rec::Required));
    }
};

// Selected as "roles r": the count reads the role's id through that alias.
struct Role {
    std::int64_t id = 0;
    std::string name;
    std::string description;
    // Marked Fixed below and absent from RoleInput, so it is not among the details a role edit
    // carries.
    bool is_system = false;
    std::string created_at;
    std::string updated_at;
    // Granting entries of the role's permission set.
    std::int64_t permission_count = 0;

    static constexpr std::string_view kTable = "roles";
    // The count is a subquery run for the selected role. It leaves denials out: a role with three
    // grants and one denial reports 3, and a role without entries reports 0.
    static constexpr auto fields() {
        using rec::field;
        return rec::fields(
            field("id", &Role::id, rec::Key),
            field("name", &Role::name),
            field("description", &Role::description, rec::Lenient),
            field("is_system", &Role::is_system, rec::Fixed),
            field("created_at", &Role::created_at, rec::Fixed | rec::Lenient),
            field("updated_at", &Role::updated_at, rec::Lenient),
            rec::computed("permission_count", &Role::permission_count,
                          "(SELECT COUNT(*) FROM role_permissions rp WHERE rp.role_id = r.id AND rp.denied = 0)"));
    }
};

// Holds just the role's own texts; its permission set travels separately as a list of
// RolePermissionInput.
struct RoleInput {
    std::string name;
    std::string description;

    static constexpr auto fields() {
        return rec::fields(rec::field("name", &RoleInput::name), rec::field("description", &RoleInput::description));
    }
};

struct Permission {
    std::int64_t id = 0;
    // The text the permission checks look up. If it is changed in the table, a guard still asking
    // for the old text finds no entry and refuses everyone but active superusers.
    std::string codename;
    std::string name;
    std::string description;

    static constexpr std::string_view kTable = "permissions";
    static constexpr auto fields() {
        using rec::field;
        return rec::fields(field("id", &Permission::id, rec::Key),
                           field("codename", &Permission::codename),
                           field("name", &Permission::name, rec::Lenient),
                           field("description", &Permission::description, rec::Lenient));
    }
};

// Selected as "user_roles ur LEFT JOIN roles r ON r.id = ur.role_id".
struct UserRole {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::int64_t role_id = 0;
    // Comes from the joined role and is empty when the join finds none.
    std::string role_name;
    std::optional<std::int64_t> shop_id;  // none: every shop
    // Kept in the record but marked Hidden; it has no value when no assigning account is recorded.
    std::optional<std::int64_t> assigned_by_id;
    std::string assigned_at;

    static constexpr std::string_view kTable = "user_roles";
    // role_name has no Lenient flag, so COALESCE turns the NULL of an unmatched LEFT JOIN into an
    // empty text before it is read.
    static constexpr auto fields() {
        using rec::field;
        return rec::fields(field("id", &UserRole::id, rec::Key),
                           field("user_id", &UserRole::user_id, rec::Fixed),
                           field("role_id", &UserRole::role_id, rec::Fixed),
                           rec::computed("role_name", &UserRole::role_name, "COALESCE(r.name, '')"),
                           field("shop_id", &UserRole::shop_id, rec::Fixed),
                           field("assigned_by_id", &UserRole::assigned_by_id, rec::Hidden | rec::Lenient),
                           field("assigned_at", &UserRole::assigned_at, rec::Lenient));
    }
};

struct AssignRoleInput {
    std::int64_t role_id = 0;
    // Without a value the assignment is meant for every shop, as in UserRole.
    std::optional<std::int64_t> shop_id;

    static constexpr auto fields() {
        return rec::fields(rec::field("role_id", &AssignRoleInput::role_id, rec::Required),
                           rec::field("shop_id", &AssignRoleInput::shop_id));
    }
};

// Selected as "role_permissions rp JOIN permissions p ON p.id = rp.permission_id".
struct RolePermission {
    std::int64_t id = 0;
    std::int64_t role_id = 0;
    std::int64_t permission_id = 0;
    std::string codename;
    // True makes the entry a denial, which beats grants of the same codename from the user's other
    // roles; false makes it a grant.
    bool denied = false;

    static constexpr std::string_view kTable = "role_permissions";
    // The codename comes through an inner join, so an entry whose catalogue row is missing does
    // not appear at all, whereas UserRole keeps such a row with an empty name.
    static constexpr auto fields() {
        using rec::field;
        return rec::fields(field("id", &RolePermission::id, rec::Key),
                           field("role_id", &RolePermission::role_id),
                           field("permission_id", &RolePermission::permission_id),
                           rec::computed("codename", &RolePermission::codename, "p.codename"),
                           field("denied", &RolePermission::denied));
    }
};

// Names the permission by codename, not by id. When a list repeats a codename the first entry
// counts: a grant followed by a denial of the same codename is a grant.
struct RolePermissionInput {
    std::string codename;
    bool denied = false;

    static constexpr auto fields() {
        return rec::fields(rec::field("codename", &RolePermissionInput::codename, rec::Required),
                           rec::field("denied", &RolePermissionInput::denied));
    }
};

// Selected as "audit_log al LEFT JOIN users u ON u.id = al.user_id".
struct AuditEntry {
    std::int64_t id = 0;
    std::string entity_type;
    // Text and not a number, so an entity whose key is not an integer can be logged as well.
    std::string entity_id;
    std::string action;
    rec::RawJson changes;
    std::optional<std::int64_t> user_id;
    // The name the account has now, not the one it had when the entry was written. It has no value
    // when the entry has no user or the account row is gone; the LEFT JOIN still lists the entry.
    std::optional<std::string> username;
    std::string user_ip;
    std::string timestamp;
    std::optional<std::int64_t> shop_id;

    static constexpr std::string_view kTable = "audit_log";
    // For changes, a stored {"a":1} passes through untouched, while the text abc becomes {}. NULL
    // becomes {} too, because json_valid of NULL is NULL and CASE then takes its ELSE.
    static constexpr auto fields() {
        using rec::field;
        return rec::fields(
            field("id", &AuditEntry::id, rec::Key),
            field("entity_type", &AuditEntry::entity_type, rec::Lenient),
            field("entity_id", &AuditEntry::entity_id, rec::Lenient),
            field("action", &AuditEntry::action, rec::Lenient),
            // The writer stores compact JSON with sorted keys, passed on as it is; text that is
            // not JSON (written by hand) must not break the reply around it.
            rec::computed("changes", &AuditEntry::changes,
                          "CASE WHEN json_valid(al.changes) THEN al.changes ELSE '{}' END"),
            field("user_id", &AuditEntry::user_id, rec::Lenient),
            rec::computed("username", &AuditEntry::username, "u.username", rec::Lenient),
            field("user_ip", &AuditEntry::user_ip, rec::Lenient),
            field("timestamp", &AuditEntry::timestamp, rec::Lenient),
            field("shop_id", &AuditEntry::shop_id, rec::Lenient));
    }
};

// Every member optional; empty texts count as absent. The command's `filter` object and the
// REST query string use the same names.
struct AuditFilter {
    std::optional<std::string> entity_type;
    std::optional<std::string> entity_id;
    std::optional<std::string> action;
    std::optional<std::int64_t> user_id;
    std::optional<std::string> date_from;
    std::optional<std::string> date_to;
    // Optional, so that a given 0 can be told from no limit at all; the same holds for offset.
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;

    static constexpr auto fields() {
        using rec::field;
        return rec::fields(field("entity_type", &AuditFilter::entity_type),
                           field("entity_id", &AuditFilter::entity_id),
                           field("action", &AuditFilter::action),
                           field("user_id", &AuditFilter::user_id),
                           field("date_from", &AuditFilter::date_from),
                           field("date_to", &AuditFilter::date_to),
                           field("limit", &AuditFilter::limit),
                           field("offset", &AuditFilter::offset));
    }
};

struct SetupStatus {
    bool setup_complete = false;
    bool has_users = false;
    // No value says that there is no owner name to report, which an empty text would leave
    // unclear.
    std::optional<std::string> owner_username;
    std::int64_t active_users = 0;

    static constexpr auto fields() {
        using rec::field;
        return rec::fields(field("setup_complete", &SetupStatus::setup_complete),
                           field("has_users", &SetupStatus::has_users),
                           field("owner_username", &SetupStatus::owner_username),
                           field("active_users", &SetupStatus::active_users));
    }
};

// ---- composed REST replies (written with their members sorted) -----------------------------

struct LoginReply {
    std::string token;
    // The whole account can be nested as it is, because User has no member for the password hash.
    User user;

    static constexpr auto fields() {
        return rec::fields(rec::field("token", &LoginReply::token), rec::field("user", &LoginReply::user));
    }
};

// Wraps the account so that the reply is an object with a user member, {"user": {...}}, and not
// the bare record.
struct UserReply {
    User user;

    static constexpr auto fields() { return rec::fields(rec::field("user", &UserReply::user)); }
};

// The same wrapping for a role. Its permission_count is right only if the role was read with the
// subquery, since the member otherwise stays at 0.
struct RoleReply {
    Role role;

    static constexpr auto fields() { return rec::fields(rec::field("role", &RoleReply::role)); }
};

// One page of the audit log with the number of entries its filter passes.
struct AuditPage {
    // Can exceed the size of results: with 120 matching entries and a limit of 50, the first page
    // has count 120 and 50 results, which lets a caller work out how many pages there are.
    std::int64_t count = 0;
    std::vector<AuditEntry> results;

    static constexpr auto fields() {
        return rec::fields(rec::field("count", &AuditPage::count), rec::field("results", &AuditPage::results));
    }
};

}  // namespace tarvik::users
