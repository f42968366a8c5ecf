/*
 * Maps the user, role, permission and audit records to their JSON members and reads some of them
 * from query rows. A json_fields function builds its list on the first call and hands out the same
 * one by reference from then on; the language makes that first construction safe between threads.
 * The from_row functions read columns by number, so a query that feeds them has to select exactly
 * in their order.
 */
#include "users/records.h"

#include "users/rows.h"

namespace tarvik::users {

using json::field;
using json::FieldList;
using json::Presence;

// The quoted names are what JSON callers see: changing one changes the interface, while renaming
// the C++ member behind it does not.
const FieldList<User>& User::json_fields() {
    static const FieldList<User> fields = {
        field("id", &User::id),
        field("username", &User::username),
        field("full_name", &User::full_name),
        field("email", &User::email),
        field("is_active", &User::is_active),
        field("is_superuser", &User::is_superuser),
        field("created_at", &User::created_at),
        field("updated_at", &User::updated_at),
    };
    return fields;
}

// Expects id, username, full_name, email, is_active, is_superuser, created_at and updated_at as
// columns 0 to 7. An error reading id or username is returned in place of the record; the other
// columns are read without an error path.
Result<User> User::from_row(const db::Statement& st) {
    User u;
    u.id = TRY(rows::integer(st, 0));
    u.username = TRY(rows::text(st, 1));
    u.full_name = rows::text_or_empty(st, 2);
    u.email = rows::text_or_empty(st, 3);
    u.is_active = rows::flag(st, 4);
    u.is_superuser = rows::flag(st, 5);
    u.created_at = rows::text_or_empty(st, 6);
    u.updated_at = rows::text_or_empty(st, 7);
    return u;
}

// No entry is marked Required, unlike those of PasswordInput and LoginInput, so this list alone
// does not demand a username or a password.
const FieldList<UserInput>& UserInput::json_fields() {
    static const FieldList<UserInput> fields = {
        field("username", &UserInput::username),
        field("full_name", &UserInput::full_name),
        field("email", &UserInput::email),
        field("password", &UserInput::password),
        field("is_active", &UserInput::is_active),
        field("is_superuser", &UserInput::is_superuser),
    };
    return fields;
}

const FieldList<PasswordInput>& PasswordInput::json_fields() {
    static const FieldList<PasswordInput> fields = {
        field("password", &PasswordInput::password, Presence::Required),
    };
    return fields;
}

const FieldList<LoginInput>& LoginInput::json_fields() {
    static const FieldList<LoginInput> fields = {
        field("username", &LoginInput::username, Presence::Required),
        field("password", &LoginInput::password, Presence::Required),
    };
    return fields;
}

// Reports is_system and permission_count, which RoleInput does not list, so callers can see them
// but not send them through that input.
const FieldList<Role>& Role::json_fields() {
    static const FieldList<Role> fields = {
        field("id", &Role::id),
        field("name", &Role::name),
        field("description", &Role::description),
        field("is_system", &Role::is_system),
        field("created_at", &Role::created_at),
        field("updated_at", &Role::updated_at),
        field("permission_count", &Role::permission_count),
    };
    return fields;
}

// Column 6 has to be the count of granting entries, which is a subquery and not a stored column.
// Only id and name can make the read fail.
Result<Role> Role::from_row(const db::Statement& st) {
    Role r;
    r.id = TRY(rows::integer(st, 0));
    r.name = TRY(rows::text(st, 1));
    r.description = rows::text_or_empty(st, 2);
    r.is_system = rows::flag(st, 3);
    r.created_at = rows::text_or_empty(st, 4);
    r.updated_at = rows::text_or_empty(st, 5);
    r.permission_count = rows::integer_or_none(st, 6);
    return r;
}

const FieldList<RoleInput>& RoleInput::json_fields() {
    static const FieldList<RoleInput> fields = {
        field("name", &RoleInput::name),
        field("description", &RoleInput::description),
    };
    return fields;
}

const FieldList<Permission>& Permission::json_fields() {
    static const FieldList<Permission> fields = {
        field("id", &Permission::id),
        field("codename", &Permission::codename),
        field("name", &Permission::name),
        field("description", &Permission::description),
    };
    return fields;
}

// Codename and name are neighbouring text columns, so a query that selected them the other way
// round would still read without an error and swap the two.
Result<Permission> Permission::from_row(const db::Statement& st) {
    Permission p;
    p.id = TRY(rows::integer(st, 0));
    p.codename = TRY(rows::text(st, 1));
    p.name = rows::text_or_empty(st, 2);
    p.description = rows::text_or_empty(st, 3);
    return p;
}

// The member assigned_by_id is left out here, in line with its Hidden mark in the record, so JSON
// callers do not learn who made the assignment.
const FieldList<UserRole>& UserRole::json_fields() {
    static const FieldList<UserRole> fields = {
        field("id", &UserRole::id),
        field("user_id", &UserRole::user_id),
        field("role_id", &UserRole::role_id),
        field("role_name", &UserRole::role_name),
        field("shop_id", &UserRole::shop_id),
        field("assigned_at", &UserRole::assigned_at),
    };
    return fields;
}

// role_id is Required because its default of 0 would otherwise stand in for a missing choice.
// shop_id may be left out, which leaves it without a value.
const FieldList<AssignRoleInput>& AssignRoleInput::json_fields() {
    static const FieldList<AssignRoleInput> fields = {
        field("role_id", &AssignRoleInput::role_id, Presence::Required),
        field("shop_id", &AssignRoleInput::shop_id),
    };
    return fields;
}

// Carries the codename from the joined catalogue row beside permission_id, so a reader can match
// entries to RolePermissionInput, which knows codenames only.
const FieldList<RolePermission>& RolePermission::json_fields() {
    static const FieldList<RolePermission> fields = {
        field("id", &RolePermission::id),
        field("role_id", &RolePermission::role_id),
        field("permission_id", &RolePermission::permission_id),
        field("codename", &RolePermission::codename),
        field("denied", &RolePermission::denied),
    };
    return fields;
}

// Only the codename is Required; an entry whose denied member keeps its default of false is a
// grant.
const FieldList<RolePermissionInput>& RolePermissionInput::json_fields() {
    static const FieldList<RolePermissionInput> fields = {
        field("codename", &RolePermissionInput::codename, Presence::Required),
        field("denied", &RolePermissionInput::denied),
    };
    return fields;
}

// user_id and username are separate members because the name comes from the joined account and can
// be missing while the id is present.
const FieldList<AuditEntry>& AuditEntry::json_fields() {
    static const FieldList<AuditEntry> fields = {
        field("id", &AuditEntry::id),
        field("entity_type", &AuditEntry::entity_type),
        field("entity_id", &AuditEntry::entity_id),
        field("action", &AuditEntry::action),
        field("changes", &AuditEntry::changes),
        field("user_id", &AuditEntry::user_id),
        field("username", &AuditEntry::username),
        field("user_ip", &AuditEntry::user_ip),
        field("timestamp", &AuditEntry::timestamp),
        field("shop_id", &AuditEntry::shop_id),
    };
    return fields;
}

// The paging members limit and offset sit in the same flat object as the criteria.
const FieldList<AuditFilter>& AuditFilter::json_fields() {
    static const FieldList<AuditFilter> fields = {
        field("entity_type", &AuditFilter::entity_type),
        field("entity_id", &AuditFilter::entity_id),
        field("action", &AuditFilter::action),
        field("user_id", &AuditFilter::user_id),
        field("date_from", &AuditFilter::date_from),
        field("date_to", &AuditFilter::date_to),
        field("limit", &AuditFilter::limit),
        field("offset", &AuditFilter::offset),
    };
    return fields;
}

const FieldList<SetupStatus>& SetupStatus::json_fields() {
    static const FieldList<SetupStatus> fields = {
        field("setup_complete", &SetupStatus::setup_complete),
        field("has_users", &SetupStatus::has_users),
        field("owner_username", &SetupStatus::owner_username),
        field("active_users", &SetupStatus::active_users),
    };
    return fields;
}

}  // namespace tarvik::users
