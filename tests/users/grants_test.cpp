// Handing out rights: nobody but a superuser passes on a codename they do not hold, neither by a
// role assignment nor through a role's permission set, on the desktop or over REST.
#include "users_app.h"

#include <fmt/format.h>

#include <map>

#include "users/permissions.h"

using namespace tarvik;
using tarvik::test::kOwnerPassword;

namespace {

class Grants : public test::UsersApp {
protected:
    void SetUp() override {
        UsersApp::SetUp();
        owner();
        auto db = lock_db(state());
        // The outer value tells whether the query worked, the optional inside whether the role
        // exists; both are needed before the id is read.
        auto found = users::find_role_by_name(*db, "Администратор");
        ASSERT_TRUE(found && *found);
        admin_role_ = (*found)->id;
    }
    // Writes a role's set as text, a denial marked by "!" and a space after each codename, as in
    // "admin:audit !order:view ". The order is the one the query gives, so the comparisons below
    // depend on it.
    std::string set_of(std::int64_t role) {
        auto db = lock_db(state());
        auto entries = users::fetch_role_permissions(*db, role);
        // ASSERT cannot be used in a function that returns a value, so on an error the test is
        // marked as failed and value_or supplies an empty set.
        EXPECT_TRUE(entries) << entries.error().display();
        std::string out;
        for (const auto& e : entries.value_or(std::vector<users::RolePermission>{}))
            out += (e.denied ? "!" : "") + e.codename + " ";
        return out;
    }
    std::int64_t admin_role_ = 0;
};

TEST_F(Grants, OnlyHeldCodenamesArePassedOn) {
    std::int64_t boss = owner();
    // Hr may assign roles through admin:users and ra may edit sets through admin:roles, so their
    // refusals below come from a codename not held, not from a missing right to the command
    // itself.
    std::int64_t people = make_role("people", {"admin:users", "order:view"});
    std::int64_t roles = make_role("roles", {"admin:roles", "order:view"});
    std::int64_t sellers = make_role("sellers", {"order:view"});
    std::int64_t auditors = make_role("auditors", {"admin:audit"});
    // The "!" makes a denial, which outweighs the grant of order:view that shy gets from people.
    std::int64_t no_orders = make_role("no orders", {"!order:view"});
    std::int64_t mixed = make_role("mixed", {"admin:audit", "order:view"});
    std::int64_t hr = make_user("hr", "hr-pw");
    std::int64_t ra = make_user("ra", "ra-pw");
    std::int64_t shy = make_user("shy", "shy-pw");  // manages users, but a denial takes order:view
    std::int64_t anna = make_user("anna");
    std::int64_t carl = make_user("carl");  // holds what hr lacks, and is no superuser
    assign(hr, people);
    assign(carl, auditors);
    assign(carl, admin_role_);
    assign(ra, roles);
    assign(shy, people);
    assign(shy, no_orders);
    // Gives boss a second role next to the one held already, hence the count of 2 at the end.
    assign(boss, auditors);

    struct Case {
        const char* what;
        const char* actor;
        std::string command, args;            // the desktop road
        std::string method, target, body;     // the REST road
        const char* lacking;                  // empty: allowed
    };
    // Builds the command and the REST request from the same ids, so the two roads cannot drift
    // apart within a row. The command takes userId and roleId, while REST has the user in the path
    // and role_id in the body.
    auto assign_case = [](const char* what, const char* actor, std::int64_t user, std::int64_t role,
                          const char* lacking) {
        return Case{what,
                    actor,
                    "assign_role",
                    fmt::format(R"({{"userId":{},"roleId":{}}})", user, role),
                    "POST",
                    fmt::format("/api/users/{}/roles", user),
                    fmt::format(R"({{"role_id":{}}})", role),
                    lacking};
    };
    auto unassign_case = [](const char* what, const char* actor, std::int64_t user, std::int64_t role,
                            const char* lacking) {
        return Case{what,
                    actor,
                    "unassign_role",
                    fmt::format(R"({{"userId":{},"roleId":{},"shopId":null}})", user, role),
                    "DELETE",
                    fmt::format("/api/users/{}/roles/{}", user, role),
                    "",
                    lacking};
    };
    // The command wraps the entries in permissions, the PUT body is the bare array. Either way
    // they replace the whole set, so "[]" would empty the role.
    auto set_case = [](const char* what, const char* actor, std::int64_t role, const char* entries,
                       const char* lacking) {
        return Case{what,
                    actor,
                    "set_role_permissions",
                    fmt::format(R"({{"roleId":{},"permissions":{}}})", role, entries),
                    "PUT",
                    fmt::format("/api/roles/{}/permissions", role),
                    entries,
                    lacking};
    };
    // The rows run in order on one database, and each runs twice, first as a command and then over
    // REST. An allowed row therefore has to succeed when its work is already done: assigning a
    // held role again and removing one already removed both give 204. In the row for mixed,
    // admin:audit stays as it was and order:view turns from grant to denial, so ra needs to hold
    // order:view but not admin:audit.
    const Case cases[] = {
        assign_case("the administrator role to oneself", "hr", hr, admin_role_, "admin:audit"),
        assign_case("a role of a codename not held, to oneself", "hr", hr, auditors, "admin:audit"),
        assign_case("a role of a codename not held, to another", "hr", anna, auditors, "admin:audit"),
        assign_case("a codename held but denied", "shy", anna, sellers, "order:view"),
        unassign_case("a role of codenames not held, from another", "hr", carl, auditors, "admin:audit"),
        unassign_case("the administrator role from another", "hr", carl, admin_role_, "admin:audit"),
        set_case("a codename not held, into one's own role", "ra", roles,
                 R"([{"codename":"admin:roles"},{"codename":"order:view"},{"codename":"admin:users"}])",
                 "admin:users"),
        set_case("a codename not held, into another role", "ra", sellers,
                 R"([{"codename":"order:view"},{"codename":"admin:audit"}])", "admin:audit"),
        set_case("a codename not held, taken out of a role", "ra", auditors, "[]", "admin:audit"),
        set_case("a grant not held, turned into a denial", "ra", auditors,
                 R"([{"codename":"admin:audit","denied":true}])", "admin:audit"),
        {"deleting a role of codenames not held", "ra", "delete_role", fmt::format(R"({{"id":{}}})", auditors),
         "DELETE", fmt::format("/api/roles/{}", auditors), "", "admin:audit"},
        assign_case("a role of held codenames, to another", "hr", anna, sellers, ""),
        assign_case("one's own role again", "hr", hr, people, ""),
        unassign_case("a role of held codenames", "hr", anna, sellers, ""),
        set_case("a held entry changed, one not held left as it is", "ra", mixed,
                 R"([{"codename":"admin:audit"},{"codename":"order:view","denied":true}])", ""),
        set_case("held codenames into another role", "ra", sellers,
                 R"([{"codename":"order:view"},{"codename":"admin:roles","denied":true}])", ""),
        assign_case("a superuser, the administrator role", "owner", anna, admin_role_, ""),
        set_case("a superuser, anything", "owner", sellers, R"([{"codename":"admin:sync"}])", ""),
    };

    // The tokens are taken once, before the desktop sign-ins of the loop, and go on working while
    // the desktop user changes.
    const std::map<std::string, std::string> tokens = {{"hr", token_for("hr", "hr-pw")},
                                                  {"ra", token_for("ra", "ra-pw")},
                                                  {"shy", token_for("shy", "shy-pw")},
                                                  {"owner", token_for("owner", kOwnerPassword)}};
    const std::map<std::string, std::string> passwords = {
        {"hr", "hr-pw"}, {"ra", "ra-pw"}, {"shy", "shy-pw"}, {"owner", kOwnerPassword}};
    // Roles whose sets no allowed row changes. Mixed and sellers are changed by allowed rows, so
    // they are compared with fixed text at the end.
    const std::string sets_before = set_of(roles) + "|" + set_of(auditors) + "|" + set_of(admin_role_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sign_in(c.actor, passwords.at(c.actor));
        auto r = call(c.command, c.args);
        // An empty body is passed as none at all; otherwise the view points into the row, which
        // outlives the call.
        auto http = rest(c.method, c.target, tokens.at(c.actor),
                         c.body.empty() ? std::nullopt : std::optional<std::string_view>(c.body));
        if (*c.lacking) {
            std::string refusal = fmt::format("доступ запрещён: {}", c.lacking);
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.message(), refusal);
            EXPECT_EQ(http.status, 403);
            EXPECT_EQ(error_of(http), refusal);
        } else {
            EXPECT_TRUE(r.ok) << r.value.dump();
            EXPECT_EQ(http.status, 204) << http.body;
        }
    }

    // The refusals changed nothing: no set moved, no role went, nobody raised themselves.
    EXPECT_EQ(set_of(roles) + "|" + set_of(auditors) + "|" + set_of(admin_role_), sets_before);
    EXPECT_EQ(set_of(mixed), "admin:audit !order:view ");
    // The owner's set replaced what ra had put there, order:view and the denied admin:roles.
    EXPECT_EQ(set_of(sellers), "admin:sync ");
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM user_roles WHERE user_id = {}", boss)), 2);
    // Both of carl's roles are still there after hr tried on both roads to take each of them away.
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM user_roles WHERE user_id = {}", carl)), 2);
    // Locked after the last set_of, which takes the lock itself.
    auto db = lock_db(state());
    EXPECT_FALSE(*users::user_has_permission(*db, hr, "admin:audit"));
    EXPECT_FALSE(*users::user_has_permission(*db, ra, "admin:users"));
    EXPECT_TRUE(*users::user_has_permission(*db, anna, "admin:audit")) << "the superuser's assignment";
}

}  // namespace
