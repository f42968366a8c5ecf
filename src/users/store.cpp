/*
 * Reads and writes accounts, roles, the permission set of a role and the roles assigned to a user.
 * The writing methods check input, existence and rights before they write, and those that return
 * an account or role read the row back so that the caller gets what was stored. Steps that belong
 * together share a Transaction, and an error return before its commit leaves it uncommitted.
 * Account changes test the acting user's rights here, whereas for roles and assignments the REST
 * handlers make that check before they call in.
 */
#include "users/store.h"

#include <set>

#include <fmt/format.h>

#include "core/text.h"
#include "core/time.h"
#include "db/record.h"
#include "platform/password.h"
#include "users/permissions.h"

namespace tarvik::users {

namespace {

// Used by both save_user and remove_user, since demoting or deactivating the last active superuser
// is refused just like deleting it.
constexpr std::string_view kLastSuperuser = "нельзя удалить последнего активного суперпользователя";

AppError user_missing(std::int64_t id) { return not_found(fmt::format("пользователь не найден: {}", id), "users", id); }
AppError role_missing(std::int64_t id) { return not_found(fmt::format("роль не найдена: {}", id), "roles", id); }

// The role columns behind the alias their count expects.
const std::string& role_columns() {
    // Built once, on first use. Every query that uses this text must name the table as "roles r",
    // or the column prefixes will not resolve.
    static const std::string text = db::columns<Role>("r");
    return text;
}

// Turns the yes or no of is_active_superuser into a Forbidden error. The actor may be absent, and
// that case is passed on unchanged.
Status require_superuser_actor(db::Db& db, std::optional<std::int64_t> acting_user) {
    if (TRY(is_active_superuser(db, acting_user))) return {};
    return std::unexpected(forbidden(std::string(kSuperuserOnly)).with(err::superuser_only));
}

Result<std::int64_t> active_superuser_count(db::Db& db) {
    return db.scalar_int("SELECT COUNT(*) FROM users WHERE is_superuser = 1 AND is_active = 1");
}

// except_id lets an account keep its own name: when user 5 goes from "anna" to "Anna", the only
// match is row 5 itself, and the save passes. Without except_id, a match on any row is refused.
Status refuse_taken_name(db::Db& db, const std::string& name, std::optional<std::int64_t> except_id) {
    // NOCASE folds the 26 ASCII letters only: "Anna" and "ANNA" collide, Cyrillic case does not.
    auto st = TRY(except_id ? db.query("SELECT id FROM users WHERE username = ?1 COLLATE NOCASE AND id != ?2", name,
                                       *except_id)
                            : db.query("SELECT id FROM users WHERE username = ?1 COLLATE NOCASE", name));
    if (TRY(st.step())) return std::unexpected(validation_error("пользователь уже существует").with(err::user_exists));
    return {};
}

// An empty piece fails, so neither side of the colon may be missing. Digits, capitals and the
// bytes of non-Latin letters fail as well.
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
    // For "admin:users" the colon is at 5, giving the pieces "admin" and "users". For
    // "shop:edit:X9" the rest is "edit:X9", cut at its own colon to "edit", so "X9" is not held to
    // the letter rule. When there is no second colon, find returns npos and substr keeps the whole
    // rest. "admin:" fails on its empty second piece.
    std::string_view rest = std::string_view(c).substr(colon + 1);
    return is_codename_piece(std::string_view(c).substr(0, colon)) && is_codename_piece(rest.substr(0, rest.find(':')));
}

}  // namespace

// ---- accounts ----------------------------------------------------------------------------

Result<std::optional<User>> fetch_user(db::Db& db, std::int64_t id) {
    // A missing row is an empty optional and not an error, so each caller chooses its own answer
    // to it.
    auto st = TRY(db.query(fmt::format("SELECT {} FROM users WHERE id = ?1", db::columns<User>()), id));
    if (!TRY(st.step())) return std::optional<User>{};
    return std::optional<User>{TRY(db::read_row<User>(st))};
}

Result<std::vector<User>> fetch_users(db::Db& db) {
    auto st = TRY(db.prepare(fmt::format("SELECT {} FROM users ORDER BY username COLLATE NOCASE", db::columns<User>())));
    return db::read_rows<User>(st);
}

Result<std::int64_t> insert_account(db::Db& db, const User& user, std::string_view password) {
    // Hashing is slow by design, so it is done before the transaction opens.
    std::string hash = platform::hash_password(password);
    auto tx = TRY(db::Transaction::begin(db));
    auto id = db::insert_row(db, user);
    if (!id) return std::unexpected(map_unique_error(std::move(id.error()), "пользователь"));
    // The hash is not a member of User, so insert_row cannot write it and a second statement does.
    // The shared transaction keeps an account without its hash from being committed.
    TRY(db.execute("UPDATE users SET password_hash = ?1 WHERE id = ?2", hash, *id));
    TRY(tx.commit());
    return *id;
}

Result<User> insert_user(db::Db& db, const UserInput& input, std::optional<std::int64_t> acting_user) {
    // Creating an ordinary account needs no superuser here; only a request that sets is_superuser
    // does.
    if (input.is_superuser) TRY(require_superuser_actor(db, acting_user));
    std::string name = trim_white(input.username);
    if (name.empty()) return std::unexpected(validation_error("имя пользователя обязательно")
            .with(err::field_required, {{"field", "username"}}));
    if (input.password.empty()) return std::unexpected(validation_error("пароль обязательно")
            .with(err::field_required, {{"field", "password"}}));
    TRY(refuse_taken_name(db, name, std::nullopt));
    // One timestamp serves both columns, so a new account has equal creation and update times.
    std::string now = now_rfc3339();
    User row;
    row.username = name;
    row.full_name = trim_white(input.full_name);
    row.email = trim_white(input.email);
    row.is_active = input.is_active;
    row.is_superuser = input.is_superuser;
    row.created_at = now;
    row.updated_at = now;
    std::int64_t id = TRY(insert_account(db, row, input.password));
    auto user = TRY(fetch_user(db, id));
    if (!user) return std::unexpected(not_found("пользователь не найден", "users"));
    return std::move(*user);
}

// Replaces the editable fields of an account and returns the stored row. input.password is not
// used here; a password changes only through save_user_password.
Result<User> save_user(db::Db& db, std::int64_t id, const UserInput& input, std::optional<std::int64_t> acting_user) {
    std::string name = trim_white(input.username);
    if (name.empty()) return std::unexpected(validation_error("имя пользователя обязательно")
            .with(err::field_required, {{"field", "username"}}));
    TRY(refuse_taken_name(db, name, id));
    auto current = TRY(fetch_user(db, id));
    if (!current) return std::unexpected(user_missing(id));
    // Two separate rights are tested: whether the actor may touch this account at all, and whether
    // the actor may store the superuser flag. The second applies even when the account already has
    // the flag, because the input sets it again.
    TRY(require_may_act_on_user(db, acting_user, id));
    if (input.is_superuser) TRY(require_superuser_actor(db, acting_user));
    bool stays_active_superuser = input.is_superuser && input.is_active;
    // Refuses a save that would leave no active superuser. With a count of 1 the account being
    // changed is that one, so clearing either flag is refused; with 2 it is allowed. The count
    // comes last in the condition, so the query runs only when the save would take an active
    // superuser away.
    if (current->is_superuser && current->is_active && !stays_active_superuser && TRY(active_superuser_count(db)) <= 1)
        return std::unexpected(validation_error(kLastSuperuser));
    User row;  // the creation time is fixed, so it stays as stored
    row.id = id;
    row.username = name;
    row.full_name = trim_white(input.full_name);
    row.email = trim_white(input.email);
    row.is_active = input.is_active;
    row.is_superuser = input.is_superuser;
    row.updated_at = now_rfc3339();
    // row.created_at was left empty, so this must not become an update of all columns. The result
    // is the number of rows changed, and 0 means that no row has this id.
    auto changed = db::update_from_input<UserInput>(db, row);
    if (!changed) return std::unexpected(map_unique_error(std::move(changed.error()), "пользователь"));
    if (*changed == 0) return std::unexpected(user_missing(id));
    auto user = TRY(fetch_user(db, id));
    if (!user) return std::unexpected(not_found("пользователь не найден", "users"));
    return std::move(*user);
}

Status remove_user(db::Db& db, std::int64_t id, std::optional<std::int64_t> acting_user) {
    auto user = TRY(fetch_user(db, id));
    if (!user) return std::unexpected(user_missing(id));
    TRY(require_may_act_on_user(db, acting_user, id));
    // The same rule as in save_user: an inactive superuser can be deleted at any time, an active
    // one only while the count is 2 or more.
    if (user->is_superuser && user->is_active && TRY(active_superuser_count(db)) <= 1)
        return std::unexpected(validation_error(kLastSuperuser));
    // Only the row goes here. Tokens of the account are held in memory, and the caller has to drop
    // them, as api_delete_user does.
    TRY(db.execute("DELETE FROM users WHERE id = ?1", id));
    return {};
}

Status save_user_password(db::Db& db, std::int64_t id, std::string_view password,
                          std::optional<std::int64_t> acting_user) {
    // The password is taken as sent, without trimming; only an empty one is refused.
    if (password.empty()) return std::unexpected(validation_error("пароль обязательно")
            .with(err::field_required, {{"field", "password"}}));
    auto user = TRY(fetch_user(db, id));
    if (!user) return std::unexpected(user_missing(id));
    // Whoever sets an account's password can sign in as it, and so holds its rights.
    TRY(require_may_act_on_user(db, acting_user, id));
    int changed = TRY(db.execute("UPDATE users SET password_hash = ?1, updated_at = ?2 WHERE id = ?3",
                                 platform::hash_password(password), now_rfc3339(), id));
    if (changed == 0) return std::unexpected(user_missing(id));
    return {};
}

// ---- roles and the catalogue ---------------------------------------------------------------

Result<std::optional<Role>> fetch_role(db::Db& db, std::int64_t id) {
    auto st = TRY(db.query(fmt::format("SELECT {} FROM roles r WHERE r.id = ?1", role_columns()), id));
    if (!TRY(st.step())) return std::optional<Role>{};
    return std::optional<Role>{TRY(db::read_row<Role>(st))};
}

Result<std::vector<Role>> fetch_roles(db::Db& db) {
    auto st = TRY(db.prepare(fmt::format("SELECT {} FROM roles r ORDER BY r.name COLLATE NOCASE", role_columns())));
    return db::read_rows<Role>(st);
}

Result<std::optional<Role>> find_role_by_name(db::Db& db, std::string_view name) {
    // The name is compared as given, without trimming, and without regard to the case of ASCII
    // letters.
    auto st = TRY(db.query(fmt::format("SELECT {} FROM roles r WHERE r.name = ?1 COLLATE NOCASE", role_columns()), name));
    if (!TRY(st.step())) return std::optional<Role>{};
    return std::optional<Role>{TRY(db::read_row<Role>(st))};
}

Result<Role> insert_role(db::Db& db, const RoleInput& input) {
    std::string name = trim_white(input.name);
    if (name.empty()) return std::unexpected(validation_error("название роли обязательно")
            .with(err::field_required, {{"field", "role_name"}}));
    std::string now = now_rfc3339();
    Role row;
    row.name = name;
    row.description = trim_white(input.description);
    row.created_at = now;
    row.updated_at = now;
    // Unlike insert_user, this makes no lookup for a taken name first; a unique violation from the
    // insert is turned into the error for a role.
    auto id = db::insert_row(db, row);
    if (!id) return std::unexpected(map_unique_error(std::move(id.error()), "роль"));
    auto role = TRY(fetch_role(db, *id));
    if (!role) return std::unexpected(not_found("роль не найдена", "roles"));
    return std::move(*role);
}

// A system role may be renamed and described anew here, since only remove_role looks at is_system.
Result<Role> save_role(db::Db& db, std::int64_t id, const RoleInput& input) {
    std::string name = trim_white(input.name);
    if (name.empty()) return std::unexpected(validation_error("название роли обязательно")
            .with(err::field_required, {{"field", "role_name"}}));
    Role row;  // system flag and creation time are fixed, so they stay as stored
    row.id = id;
    row.name = name;
    row.description = trim_white(input.description);
    row.updated_at = now_rfc3339();
    auto changed = db::update_from_input<RoleInput>(db, row);
    if (!changed) return std::unexpected(map_unique_error(std::move(changed.error()), "роль"));
    if (*changed == 0) return std::unexpected(role_missing(id));
    auto role = TRY(fetch_role(db, id));
    if (!role) return std::unexpected(not_found("роль не найдена", "roles"));
    return std::move(*role);
}

Status remove_role(db::Db& db, std::int64_t id) {
    auto role = TRY(fetch_role(db, id));
    if (!role) return std::unexpected(role_missing(id));
    // The flag is read from the stored row, so a request cannot influence it.
    if (role->is_system) return std::unexpected(validation_error("системную роль удалить нельзя"));
    TRY(db.execute("DELETE FROM roles WHERE id = ?1", id));
    return {};
}

Result<std::vector<Permission>> fetch_permissions(db::Db& db) {
    auto st = TRY(db.prepare(
        fmt::format("SELECT {} FROM permissions ORDER BY codename COLLATE NOCASE", db::columns<Permission>())));
    return db::read_rows<Permission>(st);
}

// ---- role permission sets --------------------------------------------------------------

Result<std::vector<RolePermission>> fetch_role_permissions(db::Db& db, std::int64_t role_id) {
    // The join is needed to sort by codename, which the role_permissions rows are not sorted by
    // themselves. Being an inner join, it leaves out a row whose permission does not exist.
    static const std::string sql = fmt::format(
        "SELECT {} FROM role_permissions rp\n"
        "JOIN permissions p ON p.id = rp.permission_id\n"
        "WHERE rp.role_id = ?1\n"
        "ORDER BY p.codename COLLATE NOCASE",
        db::columns<RolePermission>("rp"));
    auto st = TRY(db.query(sql, role_id));
    return db::read_rows<RolePermission>(st);
}

Status replace_role_permissions(db::Db& db, std::int64_t role_id, const std::vector<RolePermissionInput>& entries) {
    // An unknown role is reported before the transaction opens; otherwise an empty list for it
    // would delete nothing and look like success.
    if (!TRY(fetch_role(db, role_id))) return std::unexpected(role_missing(role_id));
    auto tx = TRY(db::Transaction::begin(db));
    // The old set is removed first and the new one built from nothing, so entries left out of the
    // request are gone afterwards and an empty list leaves the role with none. A bad codename
    // further down returns before the commit.
    TRY(db.execute("DELETE FROM role_permissions WHERE role_id = ?1", role_id));
    // Ids already written in this call. If one codename is sent twice, first denied and then
    // allowed, the denied row is kept and the second entry is skipped.
    std::set<std::int64_t> written;
    for (const auto& entry : entries) {
        if (!well_formed_codename(entry.codename))
            return std::unexpected(validation_error("codename права обязательно"));
        auto permission = TRY(fetch_permission_by_codename(db, entry.codename));
        if (!permission) return std::unexpected(validation_error(fmt::format("право не найдено: {}", entry.codename)));
        // The first entry for a permission decides; later ones are still checked above.
        if (!written.insert(permission->id).second) continue;
        RolePermission row;
        row.role_id = role_id;
        row.permission_id = permission->id;
        // A denial is stored as a row of its own, which makes it different from a permission that
        // is simply not listed.
        row.denied = entry.denied;
        TRY(db::insert_row(db, row));
    }
    return tx.commit();
}

// ---- role assignments ------------------------------------------------------------------

Status upsert_user_role(db::Db& db, std::int64_t user_id, std::int64_t role_id, std::optional<std::int64_t> shop_id,
                        std::optional<std::int64_t> assigned_by) {
    // Both lookups come first so that the error names the missing user or role.
    if (!TRY(fetch_user(db, user_id))) return std::unexpected(user_missing(user_id));
    if (!TRY(fetch_role(db, role_id))) return std::unexpected(role_missing(role_id));
    // The full row is filled in before it is known whether it will be inserted or updated; only
    // the id depends on that.
    UserRole row;
    row.user_id = user_id;
    row.role_id = role_id;
    row.shop_id = shop_id;
    row.assigned_by_id = assigned_by;
    row.assigned_at = now_rfc3339();
    auto tx = TRY(db::Transaction::begin(db));
    // IS, so that a shop-less request finds the shop-less row (NULLs never collide in UNIQUE).
    std::optional<std::int64_t> existing;
    {
        // The shop is part of the match, so user 7 can hold role 2 once for shop 3 and once
        // without a shop, as two rows.
        auto st = TRY(db.query("SELECT id FROM user_roles WHERE user_id = ?1 AND role_id = ?2 AND shop_id IS ?3",
                               user_id, role_id, shop_id));
        if (TRY(st.step())) existing = st.col_int(0);
    }
    if (existing) {
        row.id = *existing;
        TRY(db::update_row(db, row));  // the stamp and the assigner; the three keys stay
    } else {
        TRY(db::insert_row(db, row));
    }
    return tx.commit();
}

Status remove_user_role(db::Db& db, std::int64_t user_id, std::int64_t role_id, std::optional<std::int64_t> shop_id) {
    // IS compares NULL with NULL as equal, so an absent shop_id removes the row without a shop and
    // no other. Deleting nothing still counts as success, so the call can be repeated.
    TRY(db.execute("DELETE FROM user_roles WHERE user_id = ?1 AND role_id = ?2 AND shop_id IS ?3", user_id, role_id,
                   shop_id));
    return {};
}

Result<std::vector<UserRole>> fetch_user_roles(db::Db& db, std::int64_t user_id) {
    // The LEFT JOIN keeps an assignment in the list even when its role row is not found. Sorting
    // by id gives a stable order that a renewed assignment does not change, because
    // upsert_user_role keeps the id.
    static const std::string sql = fmt::format(
        "SELECT {} FROM user_roles ur\n"
        "LEFT JOIN roles r ON r.id = ur.role_id\n"
        "WHERE ur.user_id = ?1\n"
        "ORDER BY ur.id",
        db::columns<UserRole>("ur"));
    auto st = TRY(db.query(sql, user_id));
    return db::read_rows<UserRole>(st);
}

}  // namespace tarvik::users
