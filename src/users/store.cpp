#include "users/store.h"

#include <fmt/format.h>

#include "core/time.h"
#include "platform/password.h"
#include "users/permissions.h"
#include "users/rows.h"
#include "users/text.h"

namespace tarvik::users {

namespace {

constexpr std::string_view kLastSuperuser = "нельзя удалить последнего активного суперпользователя";
constexpr std::string_view kSuperuserOnly = "учётные записи суперпользователей изменяет только суперпользователь";

AppError user_missing(std::int64_t id) { return not_found(fmt::format("пользователь не найден: {}", id)); }
AppError role_missing(std::int64_t id) { return not_found(fmt::format("роль не найдена: {}", id)); }

// Reads every row of a statement with the record's reader; one bad row fails the whole list.
template <class R, class Read>
Result<std::vector<R>> read_all(db::Statement& st, Read read) {
    std::vector<R> out;
    while (TRY(st.step())) out.push_back(TRY(read(st)));
    return out;
}

Status require_superuser_actor(db::Db& db, std::optional<std::int64_t> acting_user) {
    if (TRY(is_active_superuser(db, acting_user))) return {};
    return std::unexpected(forbidden(std::string(kSuperuserOnly)));
}

Result<std::int64_t> active_superuser_count(db::Db& db) {
    return db.scalar_int("SELECT COUNT(*) FROM users WHERE is_superuser = 1 AND is_active = 1");
}

Status refuse_taken_name(db::Db& db, const std::string& name, std::optional<std::int64_t> except_id) {
    // NOCASE folds the 26 ASCII letters only: "Anna" and "ANNA" collide, Cyrillic case does not.
    auto st = TRY(except_id ? db.query("SELECT id FROM users WHERE username = ?1 COLLATE NOCASE AND id != ?2", name,
                                       *except_id)
                            : db.query("SELECT id FROM users WHERE username = ?1 COLLATE NOCASE", name));
    if (TRY(st.step())) return std::unexpected(validation_error("пользователь уже существует"));
    return {};
}

bool is_codename_piece(std::string_view piece) {
    if (piece.empty()) return false;
    for (char c : piece)
        if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
    return true;
}

// <area>:<action> in lower-case Latin letters and underscores; text after a second ':' is held
// only to the no-space rule.
bool well_formed_codename(std::string_view sent) {
    std::string c = trim_white(sent);
    if (c.empty() || c.find(' ') != std::string::npos) return false;
    auto colon = c.find(':');
    if (colon == std::string::npos) return false;
    std::string_view rest = std::string_view(c).substr(colon + 1);
    return is_codename_piece(std::string_view(c).substr(0, colon)) && is_codename_piece(rest.substr(0, rest.find(':')));
}

Result<UserRole> read_user_role(const db::Statement& st) {
    UserRole r;
    r.id = TRY(rows::integer(st, 0));
    r.user_id = TRY(rows::integer(st, 1));
    r.role_id = TRY(rows::integer(st, 2));
    r.role_name = TRY(rows::text(st, 3));
    r.shop_id = TRY(rows::opt_integer(st, 4));
    r.assigned_at = rows::text_or_empty(st, 5);
    return r;
}

Result<RolePermission> read_role_permission(const db::Statement& st) {
    RolePermission p;
    p.id = TRY(rows::integer(st, 0));
    p.role_id = TRY(rows::integer(st, 1));
    p.permission_id = TRY(rows::integer(st, 2));
    p.codename = TRY(rows::text(st, 3));
    p.denied = rows::flag(st, 4);
    return p;
}

}  // namespace

// ---- accounts ----------------------------------------------------------------------------

Result<std::optional<User>> fetch_user(db::Db& db, std::int64_t id) {
    auto st = TRY(db.query(fmt::format("SELECT {} FROM users WHERE id = ?1", kUserColumns), id));
    if (!TRY(st.step())) return std::optional<User>{};
    return std::optional<User>{TRY(User::from_row(st))};
}

Result<std::vector<User>> fetch_users(db::Db& db) {
    auto st = TRY(db.prepare(fmt::format("SELECT {} FROM users ORDER BY username COLLATE NOCASE", kUserColumns)));
    return read_all<User>(st, User::from_row);
}

Result<User> insert_user(db::Db& db, const UserInput& input, std::optional<std::int64_t> acting_user) {
    if (input.is_superuser) TRY(require_superuser_actor(db, acting_user));
    std::string name = trim_white(input.username);
    if (name.empty()) return std::unexpected(validation_error("имя пользователя обязательно"));
    if (input.password.empty()) return std::unexpected(validation_error("пароль обязательно"));
    TRY(refuse_taken_name(db, name, std::nullopt));
    std::string hash = platform::hash_password(input.password);
    std::string now = now_rfc3339();
    auto written = db.execute(
        "INSERT INTO users (username, full_name, email, is_active, is_superuser, password_hash, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        name, trim_white(input.full_name), trim_white(input.email), input.is_active, input.is_superuser, hash, now,
        now);
    if (!written) return std::unexpected(map_unique_error(std::move(written.error()), "пользователь"));
    auto user = TRY(fetch_user(db, db.last_insert_rowid()));
    if (!user) return std::unexpected(not_found("пользователь не найден"));
    return std::move(*user);
}

Result<User> save_user(db::Db& db, std::int64_t id, const UserInput& input, std::optional<std::int64_t> acting_user) {
    std::string name = trim_white(input.username);
    if (name.empty()) return std::unexpected(validation_error("имя пользователя обязательно"));
    TRY(refuse_taken_name(db, name, id));
    auto current = TRY(fetch_user(db, id));
    if (!current) return std::unexpected(user_missing(id));
    if (current->is_superuser || input.is_superuser) TRY(require_superuser_actor(db, acting_user));
    bool stays_active_superuser = input.is_superuser && input.is_active;
    if (current->is_superuser && current->is_active && !stays_active_superuser && TRY(active_superuser_count(db)) <= 1)
        return std::unexpected(validation_error(kLastSuperuser));
    auto changed = db.execute(
        "UPDATE users SET username = ?1, full_name = ?2, email = ?3, is_active = ?4, is_superuser = ?5, "
        "updated_at = ?6 WHERE id = ?7",
        name, trim_white(input.full_name), trim_white(input.email), input.is_active, input.is_superuser, now_rfc3339(),
        id);
    if (!changed) return std::unexpected(map_unique_error(std::move(changed.error()), "пользователь"));
    if (*changed == 0) return std::unexpected(user_missing(id));
    auto user = TRY(fetch_user(db, id));
    if (!user) return std::unexpected(not_found("пользователь не найден"));
    return std::move(*user);
}

Status remove_user(db::Db& db, std::int64_t id, std::optional<std::int64_t> acting_user) {
    auto user = TRY(fetch_user(db, id));
    if (!user) return std::unexpected(user_missing(id));
    if (user->is_superuser) TRY(require_superuser_actor(db, acting_user));
    if (user->is_superuser && user->is_active && TRY(active_superuser_count(db)) <= 1)
        return std::unexpected(validation_error(kLastSuperuser));
    TRY(db.execute("DELETE FROM users WHERE id = ?1", id));
    return {};
}

Status save_user_password(db::Db& db, std::int64_t id, std::string_view password,
                          std::optional<std::int64_t> acting_user) {
    if (password.empty()) return std::unexpected(validation_error("пароль обязательно"));
    auto user = TRY(fetch_user(db, id));
    if (!user) return std::unexpected(user_missing(id));
    // Whoever sets a superuser's password can sign in as that superuser.
    if (user->is_superuser) TRY(require_superuser_actor(db, acting_user));
    int changed = TRY(db.execute("UPDATE users SET password_hash = ?1, updated_at = ?2 WHERE id = ?3",
                                 platform::hash_password(password), now_rfc3339(), id));
    if (changed == 0) return std::unexpected(user_missing(id));
    return {};
}

// ---- roles and the catalogue ---------------------------------------------------------------

Result<std::optional<Role>> fetch_role(db::Db& db, std::int64_t id) {
    auto st = TRY(db.query(fmt::format("SELECT {} FROM roles r WHERE r.id = ?1", kRoleColumns), id));
    if (!TRY(st.step())) return std::optional<Role>{};
    return std::optional<Role>{TRY(Role::from_row(st))};
}

Result<std::vector<Role>> fetch_roles(db::Db& db) {
    auto st = TRY(db.prepare(fmt::format("SELECT {} FROM roles r ORDER BY r.name COLLATE NOCASE", kRoleColumns)));
    return read_all<Role>(st, Role::from_row);
}

Result<std::optional<Role>> find_role_by_name(db::Db& db, std::string_view name) {
    auto st = TRY(db.query(fmt::format("SELECT {} FROM roles r WHERE r.name = ?1 COLLATE NOCASE", kRoleColumns), name));
    if (!TRY(st.step())) return std::optional<Role>{};
    return std::optional<Role>{TRY(Role::from_row(st))};
}

Result<Role> insert_role(db::Db& db, const RoleInput& input) {
    std::string name = trim_white(input.name);
    if (name.empty()) return std::unexpected(validation_error("название роли обязательно"));
    std::string now = now_rfc3339();
    auto written = db.execute(
        "INSERT INTO roles (name, description, is_system, created_at, updated_at) VALUES (?1, ?2, 0, ?3, ?4)", name,
        trim_white(input.description), now, now);
    if (!written) return std::unexpected(map_unique_error(std::move(written.error()), "роль"));
    auto role = TRY(fetch_role(db, db.last_insert_rowid()));
    if (!role) return std::unexpected(not_found("роль не найдена"));
    return std::move(*role);
}

Result<Role> save_role(db::Db& db, std::int64_t id, const RoleInput& input) {
    std::string name = trim_white(input.name);
    if (name.empty()) return std::unexpected(validation_error("название роли обязательно"));
    auto changed = db.execute("UPDATE roles SET name = ?1, description = ?2, updated_at = ?3 WHERE id = ?4", name,
                              trim_white(input.description), now_rfc3339(), id);
    if (!changed) return std::unexpected(map_unique_error(std::move(changed.error()), "роль"));
    if (*changed == 0) return std::unexpected(role_missing(id));
    auto role = TRY(fetch_role(db, id));
    if (!role) return std::unexpected(not_found("роль не найдена"));
    return std::move(*role);
}

Status remove_role(db::Db& db, std::int64_t id) {
    auto role = TRY(fetch_role(db, id));
    if (!role) return std::unexpected(role_missing(id));
    if (role->is_system) return std::unexpected(validation_error("системную роль удалить нельзя"));
    TRY(db.execute("DELETE FROM roles WHERE id = ?1", id));
    return {};
}

Result<std::vector<Permission>> fetch_permissions(db::Db& db) {
    auto st = TRY(db.prepare(
        "SELECT id, codename, name, description\n"
        "FROM permissions ORDER BY codename COLLATE NOCASE"));
    return read_all<Permission>(st, Permission::from_row);
}

// ---- role permission sets --------------------------------------------------------------

Result<std::vector<RolePermission>> fetch_role_permissions(db::Db& db, std::int64_t role_id) {
    auto st = TRY(db.query(
        "SELECT rp.id, rp.role_id, rp.permission_id, p.codename, rp.denied\n"
        "         FROM role_permissions rp\n"
        "         JOIN permissions p ON p.id = rp.permission_id\n"
        "         WHERE rp.role_id = ?1\n"
        "         ORDER BY p.codename COLLATE NOCASE",
        role_id));
    return read_all<RolePermission>(st, read_role_permission);
}

Status replace_role_permissions(db::Db& db, std::int64_t role_id, const std::vector<RolePermissionInput>& entries) {
    if (!TRY(fetch_role(db, role_id))) return std::unexpected(role_missing(role_id));
    auto tx = TRY(db::Transaction::begin(db));
    TRY(db.execute("DELETE FROM role_permissions WHERE role_id = ?1", role_id));
    auto insert = TRY(db.prepare(
        "INSERT OR IGNORE INTO role_permissions (role_id, permission_id, denied)\n"
        "             VALUES (?1, ?2, ?3)"));
    for (const auto& entry : entries) {
        if (!well_formed_codename(entry.codename))
            return std::unexpected(validation_error("codename права обязательно"));
        auto permission = TRY(fetch_permission_by_codename(db, entry.codename));
        if (!permission) return std::unexpected(validation_error(fmt::format("право не найдено: {}", entry.codename)));
        insert.bind_all(role_id, permission->id, entry.denied);
        TRY(insert.run());
        TRY(insert.reset());
    }
    return tx.commit();
}

// ---- role assignments ------------------------------------------------------------------

Status upsert_user_role(db::Db& db, std::int64_t user_id, std::int64_t role_id, std::optional<std::int64_t> shop_id,
                        std::optional<std::int64_t> assigned_by) {
    if (!TRY(fetch_user(db, user_id))) return std::unexpected(user_missing(user_id));
    if (!TRY(fetch_role(db, role_id))) return std::unexpected(role_missing(role_id));
    std::string now = now_rfc3339();
    auto tx = TRY(db::Transaction::begin(db));
    // IS, so that a shop-less request finds the shop-less row (NULLs never collide in UNIQUE).
    auto st = TRY(db.query(
        "SELECT id FROM user_roles\n"
        "             WHERE user_id = ?1 AND role_id = ?2 AND shop_id IS ?3",
        user_id, role_id, shop_id));
    if (TRY(st.step())) {
        std::int64_t id = st.col_int(0);
        st = db::Statement();
        TRY(db.execute("UPDATE user_roles SET assigned_at = ?1, assigned_by_id = ?2 WHERE id = ?3", now,
                            assigned_by, id));
    } else {
        st = db::Statement();
        TRY(db.execute(
            "INSERT INTO user_roles (user_id, role_id, shop_id, assigned_by_id, assigned_at)\n"
            "         VALUES (?1, ?2, ?3, ?4, ?5)",
            user_id, role_id, shop_id, assigned_by, now));
    }
    return tx.commit();
}

Status remove_user_role(db::Db& db, std::int64_t user_id, std::int64_t role_id, std::optional<std::int64_t> shop_id) {
    TRY(db.execute(
        "DELETE FROM user_roles\n"
        "         WHERE user_id = ?1 AND role_id = ?2 AND shop_id IS ?3",
        user_id, role_id, shop_id));
    return {};
}

Result<std::vector<UserRole>> fetch_user_roles(db::Db& db, std::int64_t user_id) {
    auto st = TRY(db.query(
        "SELECT ur.id, ur.user_id, ur.role_id, COALESCE(r.name, ''), ur.shop_id, ur.assigned_at\n"
        "         FROM user_roles ur\n"
        "         LEFT JOIN roles r ON r.id = ur.role_id\n"
        "         WHERE ur.user_id = ?1\n"
        "         ORDER BY ur.id",
        user_id));
    return read_all<UserRole>(st, read_user_role);
}

}  // namespace tarvik::users
