/*
 * Decides what an account may do from the rows stored at the moment of the call, and turns a
 * refusal into a Forbidden error. The checks on handing out rights all gather a list of codenames
 * and give it to require_may_pass_on, which lets an active superuser through and otherwise asks
 * require_permission, and through it user_has_permission, for the codenames in turn. Nothing about
 * rights is remembered between calls. The check on a role's set compares the request with the
 * stored one, so it has to run before the write it guards.
 */
#include "users/permissions.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "db/record.h"
#include "db/rows.h"
#include "users/store.h"

namespace tarvik::users {

Result<std::optional<Permission>> fetch_permission_by_codename(db::Db& db, std::string_view codename) {
    // Built on the first call and kept. The column list and read_row both follow the Permission
    // record, so the positions agree without being spelled out here.
    static const std::string sql =
        fmt::format("SELECT {} FROM permissions WHERE codename = ?1", db::columns<Permission>());
    auto st = TRY(db.query(sql, codename));
    // An unknown codename is a successful, empty answer; only a failing query is an error.
    if (!TRY(st.step())) return std::optional<Permission>{};
    return std::optional<Permission>{TRY(db::read_row<Permission>(st))};
}

Result<bool> user_has_permission(db::Db& db, std::optional<std::int64_t> user_id, std::string_view codename) {
    if (!user_id) return false;
    // One statement: the account's flags, the catalogue entry and, over every role the user
    // holds, whether any denies and whether any grants. Every guarded command runs it, so the
    // connection keeps it prepared.
    auto st = TRY(db.prepare_cached(
        "SELECT u.is_superuser, u.is_active, p.id,\n"
        "       COALESCE(MAX(rp.denied), 0),\n"
        "       COALESCE(MAX(CASE WHEN rp.denied = 0 THEN 1 ELSE 0 END), 0)\n"
        "FROM users u\n"
        "LEFT JOIN permissions p ON p.codename = ?2\n"
        "LEFT JOIN user_roles ur ON ur.user_id = u.id AND p.id IS NOT NULL\n"
        "LEFT JOIN role_permissions rp ON rp.role_id = ur.role_id AND rp.permission_id = p.id\n"
        "WHERE u.id = ?1"));
    // Bound in the order of the numbers, not of appearance: ?1 is the user id although ?2 comes
    // first in the text.
    st.bind_all(*user_id, codename);
    if (!TRY(st.step())) return false;
    if (db::rows::type_of(st, 1) == SQLITE_NULL) return false;  // no such user: the aggregate's empty row
    // Tested before the superuser flag, so a deactivated superuser is refused too.
    if (!db::rows::flag(st, 1)) return false;
    // Tested before the catalogue, so an active superuser passes even for a codename that has no
    // entry there.
    if (db::rows::flag(st, 0)) return true;
    if (db::rows::type_of(st, 2) == SQLITE_NULL) return false;  // not in the catalogue
    std::int64_t denied = TRY(db::rows::integer(st, 3));
    std::int64_t granted = TRY(db::rows::integer(st, 4));
    // One denial outweighs any number of grants: a grant in one role and a denial in another give
    // denied 1, granted 1 and so false. With no matching entry both are 0, which is also false.
    return denied == 0 && granted != 0;
}

Status require_permission(db::Db& db, std::optional<std::int64_t> user_id, std::string_view codename) {
    if (TRY(user_has_permission(db, user_id, codename))) return {};
    return std::unexpected(forbidden(std::string(codename)).with(err::access_denied, {{"permission", codename}}));
}

// Takes the list by value because it sorts it. Asking about the superuser once up front spares a
// query per codename, and a codename listed twice is merely checked twice.
Status require_may_pass_on(db::Db& db, std::optional<std::int64_t> acting_user, std::vector<std::string> codenames) {
    if (codenames.empty() || TRY(is_active_superuser(db, acting_user))) return {};
    std::ranges::sort(codenames);
    for (const auto& codename : codenames) TRY(require_permission(db, acting_user, codename));
    return {};
}

namespace {

// The codenames of a query's first column, whose one parameter is the id.
Result<std::vector<std::string>> codenames_of(db::Db& db, std::string_view sql, std::int64_t id) {
    std::vector<std::string> out;
    auto st = TRY(db.query(sql, id));
    while (TRY(st.step())) out.push_back(TRY(db::rows::text(st, 0)));
    return out;
}

}  // namespace

Status require_may_pass_on_role(db::Db& db, std::optional<std::int64_t> acting_user, std::int64_t role_id) {
    return require_may_pass_on(db, acting_user,
                               TRY(codenames_of(db,
                                                "SELECT p.codename FROM role_permissions rp\n"
                                                "JOIN permissions p ON p.id = rp.permission_id\n"
                                                "WHERE rp.role_id = ?1 AND rp.denied = 0",
                                                role_id)));
}

// Reduces the replacement to its differences. With a granted and b denied before, and entries that
// deny a and grant c, the changed codenames are a (turned), c (added) and b (removed).
Status require_may_pass_on_set(db::Db& db, std::optional<std::int64_t> acting_user, std::int64_t role_id,
                               const std::vector<RolePermissionInput>& entries) {
    if (!TRY(fetch_role(db, role_id))) return {};  // the store's NotFound says it better
    // codename -> denied, before and after; the first entry for a codename decides, as in the store.
    std::map<std::string, bool> before, after;
    auto st = TRY(db.query(
        "SELECT p.codename, rp.denied FROM role_permissions rp\n"
        "JOIN permissions p ON p.id = rp.permission_id\n"
        "WHERE rp.role_id = ?1",
        role_id));
    while (TRY(st.step())) before.emplace(TRY(db::rows::text(st, 0)), db::rows::flag(st, 1));
    for (const auto& entry : entries)
        if (!after.contains(entry.codename) && TRY(fetch_permission_by_codename(db, entry.codename)))
            after.emplace(entry.codename, entry.denied);
    std::vector<std::string> changed;
    // An entry that stays as it was is not listed, so a set may be sent back with codenames the
    // acting user lacks as long as those are unchanged.
    for (const auto& [codename, denied] : after)
        if (auto it = before.find(codename); it == before.end() || it->second != denied) changed.push_back(codename);
    // Removed denials count as well as removed grants, since dropping a denial can let another
    // role's grant take effect.
    for (const auto& [codename, denied] : before)
        if (!after.contains(codename)) changed.push_back(codename);
    return require_may_pass_on(db, acting_user, std::move(changed));
}

Status require_may_act_on_user(db::Db& db, std::optional<std::int64_t> acting_user, std::int64_t target_user) {
    auto target = TRY(db.query("SELECT is_superuser FROM users WHERE id = ?1", target_user));
    if (!TRY(target.step())) return {};
    // Settled before the roles are read: a superuser's rights do not come from roles, so the list
    // below would understate them.
    if (db::rows::flag(target, 0)) {
        if (TRY(is_active_superuser(db, acting_user))) return {};
        return std::unexpected(forbidden(std::string(kSuperuserOnly)).with(err::superuser_only));
    }
    // HAVING keeps a codename only when its entries across the target's roles are all grants; one
    // granted by one role and denied by another has MAX 1 and drops out.
    return require_may_pass_on(db, acting_user,
                               TRY(codenames_of(db,
                                                "SELECT p.codename FROM user_roles ur\n"
                                                "JOIN role_permissions rp ON rp.role_id = ur.role_id\n"
                                                "JOIN permissions p ON p.id = rp.permission_id\n"
                                                "WHERE ur.user_id = ?1\n"
                                                "GROUP BY p.id HAVING MAX(rp.denied) = 0",
                                                target_user)));
}

Result<bool> is_active_superuser(db::Db& db, std::optional<std::int64_t> user_id) {
    if (!user_id) return false;
    auto st = TRY(db.query("SELECT is_superuser, is_active FROM users WHERE id = ?1", *user_id));
    if (!TRY(st.step())) return false;
    return db::rows::flag(st, 0) && db::rows::flag(st, 1);
}

// Lists role grants only, so an active superuser without roles gets an empty list although
// user_has_permission accepts any codename for them.
Result<std::vector<std::string>> granted_codenames(db::Db& db, std::optional<std::int64_t> user_id) {
    std::vector<std::string> out;
    if (!user_id) return out;
    auto active = TRY(db.query("SELECT is_active FROM users WHERE id = ?1", *user_id));
    // The order matters: the flag is read only once step has produced a row.
    if (!TRY(active.step()) || !db::rows::flag(active, 0)) return out;
    auto st = TRY(db.query(
        "SELECT DISTINCT p.codename FROM user_roles ur\n"
        "JOIN role_permissions rp ON rp.role_id = ur.role_id\n"
        "JOIN permissions p ON p.id = rp.permission_id\n"
        "WHERE ur.user_id = ?1 AND rp.denied = 0\n"
        "ORDER BY p.codename",
        *user_id));
    while (TRY(st.step())) out.push_back(TRY(db::rows::text(st, 0)));
    return out;
}

}  // namespace tarvik::users
