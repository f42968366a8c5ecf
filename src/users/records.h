#pragma once
// The records of accounts, roles, permissions, assignments and the audit log, each with its
// one field declaration (JSON reading and writing) and, for stored records, its row reader.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/router.h"
#include "core/error.h"
#include "core/json.h"
#include "db/connection.h"

namespace tarvik::users {

// An account as every caller sees it; the password hash never leaves the store.
struct User {
    std::int64_t id = 0;
    std::string username;
    std::string full_name;
    std::string email;
    bool is_active = false;
    bool is_superuser = false;
    std::string created_at;
    std::string updated_at;

    static const json::FieldList<User>& json_fields();
    // From the first eight columns: id, username, full_name, email, is_active, is_superuser,
    // created_at, updated_at.
    static Result<User> from_row(const db::Statement& st);
};

struct UserInput {
    std::string username;
    std::string full_name;
    std::string email;
    std::string password;
    bool is_active = true;
    bool is_superuser = false;

    static const json::FieldList<UserInput>& json_fields();
};

struct PasswordInput {
    std::string password;

    static const json::FieldList<PasswordInput>& json_fields();
};

struct LoginInput {
    std::string username;
    std::string password;

    static const json::FieldList<LoginInput>& json_fields();
};

struct Role {
    std::int64_t id = 0;
    std::string name;
    std::string description;
    bool is_system = false;
    std::string created_at;
    std::string updated_at;
    // Granting entries of the role's permission set; every role query supplies it.
    std::optional<std::int64_t> permission_count;

    static const json::FieldList<Role>& json_fields();
    // From the role columns (kRoleColumns).
    static Result<Role> from_row(const db::Statement& st);
};

struct RoleInput {
    std::string name;
    std::string description;

    static const json::FieldList<RoleInput>& json_fields();
};

struct Permission {
    std::int64_t id = 0;
    std::string codename;
    std::string name;
    std::string description;

    static const json::FieldList<Permission>& json_fields();
    // From the columns id, codename, name, description.
    static Result<Permission> from_row(const db::Statement& st);
};

struct UserRole {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::int64_t role_id = 0;
    std::string role_name;
    std::optional<std::int64_t> shop_id;  // none: every shop
    std::string assigned_at;

    static const json::FieldList<UserRole>& json_fields();
};

struct AssignRoleInput {
    std::int64_t role_id = 0;
    std::optional<std::int64_t> shop_id;

    static const json::FieldList<AssignRoleInput>& json_fields();
};

struct RolePermission {
    std::int64_t id = 0;
    std::int64_t role_id = 0;
    std::int64_t permission_id = 0;
    std::string codename;
    bool denied = false;

    static const json::FieldList<RolePermission>& json_fields();
};

struct RolePermissionInput {
    std::string codename;
    bool denied = false;

    static const json::FieldList<RolePermissionInput>& json_fields();
};

struct AuditEntry {
    std::int64_t id = 0;
    std::string entity_type;
    std::string entity_id;
    std::string action;
    json::Json changes = json::Json::object();
    std::optional<std::int64_t> user_id;
    std::optional<std::string> username;
    std::string user_ip;
    std::string timestamp;
    std::optional<std::int64_t> shop_id;

    static const json::FieldList<AuditEntry>& json_fields();
};

// Every member optional; empty texts count as absent.
struct AuditFilter {
    std::optional<std::string> entity_type;
    std::optional<std::string> entity_id;
    std::optional<std::string> action;
    std::optional<std::int64_t> user_id;
    std::optional<std::string> date_from;
    std::optional<std::string> date_to;
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;

    static const json::FieldList<AuditFilter>& json_fields();
    static const api::QueryFieldList<AuditFilter>& query_fields();
};

struct SetupStatus {
    bool setup_complete = false;
    bool has_users = false;
    std::optional<std::string> owner_username;
    std::int64_t active_users = 0;

    static const json::FieldList<SetupStatus>& json_fields();
};

// The role column list shared by every query that yields roles (table alias r).
inline constexpr std::string_view kRoleColumns =
    "r.id, r.name, r.description, r.is_system,\n"
    "       r.created_at, r.updated_at,\n"
    "       (SELECT COUNT(*) FROM role_permissions rp WHERE rp.role_id = r.id AND rp.denied = 0)";
inline constexpr std::string_view kUserColumns =
    "id, username, full_name, email, is_active, is_superuser, created_at, updated_at";

// A record as a composed REST reply member: its members in ascending order of name.
template <json::Record R>
json::SortedJson sorted(const R& r) {
    return json::SortedJson(json::write_record(r));
}
template <json::Record R>
json::SortedJson sorted(const std::vector<R>& rows) {
    json::SortedJson out = json::SortedJson::array();
    for (const auto& r : rows) out.push_back(sorted(r));
    return out;
}

}  // namespace tarvik::users
