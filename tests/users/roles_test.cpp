// Roles, their permission sets, assignments, and the permission test that reads all three.
#include "users_app.h"

#include <fmt/format.h>

#include "users/permissions.h"

using namespace tarvik;
using tarvik::test::kOwnerPassword;
using json::Json;

namespace {

// Every test here starts with the owner signed in on the desktop, so commands sent through ok()
// and call() act with the owner's rights until a test signs in someone else or logs out.
class Roles : public test::UsersApp {
protected:
    void SetUp() override {
        UsersApp::SetUp();
        owner();  // signed in on the desktop
    }
    // Flattens a role's set into one string so that a single comparison covers the entries, their
    // flags and their order. A denied codename gets a leading "!", and a space follows each one: a
    // granted order:view and a denied lead:view read "!lead:view order:view ".
    std::string codenames(std::int64_t role) {
        std::string out;
        for (const auto& e : ok("list_role_permissions", fmt::format(R"({{"roleId":{}}})", role)))
            out += (e["denied"] == true ? "!" : "") + e["codename"].get<std::string>() + " ";
        return out;
    }
    // Puts the question to the permission function on the database itself, so who is signed in
    // plays no part. A database error is reported by the expectation and comes back as false, so a
    // case that expects false still fails on it.
    bool holds(std::optional<std::int64_t> user, std::string_view codename) {
        auto db = lock_db(state());
        auto r = users::user_has_permission(*db, user, codename);
        EXPECT_TRUE(r) << r.error().display();
        return r && *r;
    }
};

TEST_F(Roles, CreateRenameAndTheSystemRoleGuard) {
    // The spaces around both values are part of the test: the role is stored as "Кассир", and the
    // table below relies on that trimmed name when it expects a clash.
    auto made = ok("create_role", R"({"input":{"name":"  Кассир ","description":" касса "}})");
    EXPECT_EQ(made["name"], "Кассир");
    EXPECT_EQ(made["description"], "касса");
    EXPECT_EQ(made["is_system"], false);
    EXPECT_EQ(made["permission_count"], 0);
    // The system role is looked up by its name and its id is kept, because the table renames it
    // and the name can't be used afterwards.
    std::int64_t system = 0;
    for (const auto& r : ok("list_roles"))
        if (r["name"] == "Наблюдатель") system = r["id"];

    struct Case {
        std::string command, args, message;  // empty: accepted
    };
    // The rows run in order on one database, so later rows see what earlier ones wrote. "кассир"
    // is accepted beside "Кассир", since names differing in the case of Cyrillic letters count as
    // different. The system role can't take a name in use, but it can be renamed; being a system
    // role stops its deletion.
    const Case cases[] = {
        {"create_role", R"({"input":{"name":" \t\n"}})", "название роли обязательно"},
        {"create_role", R"({"input":{"description":"only"}})", "название роли обязательно"},
        {"create_role", R"({"input":{"name":"Кассир"}})", "роль уже существует"},
        {"create_role", R"({"input":{"name":"кассир"}})", ""},
        {"update_role", fmt::format(R"({{"id":{},"input":{{"name":"Кассир"}}}})", system), "роль уже существует"},
        {"update_role", fmt::format(R"({{"id":{},"input":{{"name":"Зритель","description":"новое"}}}})", system), ""},
        {"update_role", R"({"id":999,"input":{"name":"x"}})", "не найдено: роль не найдена: 999"},
        {"delete_role", fmt::format(R"({{"id":{}}})", system), "системную роль удалить нельзя"},
        {"delete_role", R"({"id":999})", "не найдено: роль не найдена: 999"},
    };
    for (const auto& c : cases) {
        auto r = call(c.command, c.args);
        EXPECT_EQ(r.ok, c.message.empty()) << c.args << " " << r.value.dump();
        if (!c.message.empty()) {
            EXPECT_EQ(r.message(), c.message) << c.args;
        }
    }
    // The renamed system role keeps its set; deleting an ordinary role takes its assignments.
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM role_permissions WHERE role_id = {}", system)), 10);
    std::int64_t cashier = made["id"];
    std::int64_t shop = make_shop("north");
    std::int64_t anna = make_user("anna");
    // Anna holds the role for one shop and bob holds it without a shop, so the deletion has to
    // clear both kinds of assignment.
    assign(anna, cashier, shop);
    assign(make_user("bob"), cashier);
    ok("delete_role", fmt::format(R"({{"id":{}}})", cashier));
    // Searches the whole table for assignments whose role is gone, so a row left behind for bob
    // would show up here as well.
    EXPECT_EQ(count("SELECT COUNT(*) FROM user_roles WHERE role_id NOT IN (SELECT id FROM roles)"), 0);
    EXPECT_EQ(ok("list_user_roles", fmt::format(R"({{"userId":{}}})", anna)).dump(), "[]");

    std::string token = token_for("owner", kOwnerPassword);
    // The same refusals over REST: a role that doesn't exist gives 404 with the command's message,
    // while a system role that may not be deleted gives 400.
    auto missing = rest("PUT", "/api/roles/999", token, R"({"name":"x"})");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(error_of(missing), "не найдено: роль не найдена: 999");
    EXPECT_EQ(rest("DELETE", fmt::format("/api/roles/{}", system), token).status, 400);
    auto perms = body_of(rest("GET", "/api/permissions", token))["results"];
    // Both checks depend on the permission catalogue: adding or removing a permission changes the
    // 57, and a codename sorting before admin:audit changes the first entry. The id comes last in
    // the compared text, so its value is left open.
    EXPECT_EQ(perms.size(), 57u);
    EXPECT_EQ(perms[0].dump().find(R"({"codename":"admin:audit","description":"","id":)"), 0u) << perms[0].dump();
}

// After each refused set the old one is read back. Two of the refused lists begin with a valid
// order:create, which would show up in the role if entries were written before the whole list had
// been checked.
TEST_F(Roles, APermissionSetIsReplacedWholeOrNotAtAll) {
    std::int64_t role = make_role("clerks", {"order:view", "!lead:view"});
    // Entries come back sorted by codename, not in the order given: lead:view precedes order:view
    // although it was passed second.
    const std::string before = "!lead:view order:view ";
    ASSERT_EQ(codenames(role), before);

    struct Case {
        const char* permissions;
        const char* message;
    };
    // The first seven rows fail on the form of the codename, where a capital letter, a digit, a
    // hyphen, a space or an empty half is refused. The last three get past that and fail at the
    // lookup. Codenames aren't trimmed, so " order:view" is looked up with its space, and the
    // message shows two spaces in a row.
    const Case refusals[] = {
        {R"([{"codename":"order:create"},{"codename":"order view"}])", "codename права обязательно"},
        {R"([{"codename":"Order:view"}])", "codename права обязательно"},
        {R"([{"codename":"order:view2"}])", "codename права обязательно"},
        {R"([{"codename":"order-view"}])", "codename права обязательно"},
        {R"([{"codename":":view"}])", "codename права обязательно"},
        {R"([{"codename":"order:"}])", "codename права обязательно"},
        {R"([{"codename":"  "}])", "codename права обязательно"},
        {R"([{"codename":"order:view:extra"}])", "право не найдено: order:view:extra"},
        {R"([{"codename":" order:view"}])", "право не найдено:  order:view"},
        {R"([{"codename":"order:create"},{"codename":"order:fly"}])", "право не найдено: order:fly"},
    };
    for (const auto& c : refusals) {
        auto r = call("set_role_permissions", fmt::format(R"({{"roleId":{},"permissions":{}}})", role, c.permissions));
        EXPECT_EQ(r.message(), c.message) << c.permissions;
        EXPECT_EQ(codenames(role), before) << "the old set stays after " << c.permissions;
    }
    // With an empty list there is no codename to object to, so this refusal can come from the
    // check of the role alone.
    EXPECT_EQ(call("set_role_permissions", R"({"roleId":999,"permissions":[]})").message(),
              "не найдено: роль не найдена: 999");

    // The first entry for a permission decides; a missing flag grants.
    ok("set_role_permissions",
       fmt::format(R"({{"roleId":{},"permissions":[{{"codename":"admin:users","denied":false}},)"
                   R"({{"codename":"admin:users","denied":true}},{{"codename":"task:list"}},)"
                   R"({{"codename":"task:read","denied":true}}]}})",
                   role));
    // The former lead:view and order:view are gone, so the call replaces the set and doesn't merge
    // into it. Of the two admin:users entries the granting one came first and holds.
    EXPECT_EQ(codenames(role), "admin:users task:list !task:read ");
    auto listed = ok("list_roles");
    for (const auto& r : listed)
        if (r["id"] == role) {
            // Three entries are stored and task:read is a denial, which leaves 2.
            EXPECT_EQ(r["permission_count"], 2) << "denials are not counted";
        }

    std::string token = token_for("owner", kOwnerPassword);
    auto got = rest("GET", fmt::format("/api/roles/{}/permissions", role), token);
    EXPECT_EQ(got.body.find(R"({"results":[{"codename":"admin:users","denied":false,"id":)"), 0u) << got.body;
    // Over REST the body is the bare array, without the roleId and permissions members of the
    // command, and an empty array clears the set.
    EXPECT_EQ(rest("PUT", fmt::format("/api/roles/{}/permissions", role), token, "[]").status, 204);
    EXPECT_EQ(rest("GET", fmt::format("/api/roles/{}/permissions", role), token).body, R"({"results":[]})");
    EXPECT_EQ(rest("PUT", "/api/roles/999/permissions", token, "[]").status, 404);
    // Reading the set of an unknown role gives an empty list, although writing to the same path is
    // answered with 404.
    EXPECT_EQ(rest("GET", "/api/roles/999/permissions", token).body, R"({"results":[]})");
    // An entry without any codename is turned away as a malformed body with 422, unlike the blank
    // codename above, which gets a message of its own.
    EXPECT_EQ(rest("PUT", fmt::format("/api/roles/{}/permissions", role), token, R"([{"denied":true}])").status, 422);
}

TEST_F(Roles, ADenialInAnyRoleOutweighsEveryGrant) {
    std::int64_t anna = make_user("anna", "anna-pw");
    std::int64_t grants = make_role("grants", {"collab:start", "order:view"});
    std::int64_t denies = make_role("denies", {"!collab:start"});
    std::int64_t north = make_shop("north");
    assign(anna, grants, north);  // a shop's assignment counts everywhere
    // Asked before the denying role is assigned, so that the false expected for the same codename
    // in the table can be put down to the denial.
    EXPECT_TRUE(holds(anna, "collab:start"));
    assign(anna, denies);
    std::int64_t superuser = make_user("root", "pw", /*superuser=*/true);
    std::int64_t sleeping = make_user("sleepy", "pw", /*superuser=*/true, /*active=*/false);

    struct Case {
        std::optional<std::int64_t> user;
        const char* codename;
        bool holds;
    };
    // Codenames are compared with regard to case, so "Order:view" isn't held. A superuser passes
    // even for a codename that doesn't exist, but an inactive account fails despite its superuser
    // flag. No user and an unknown id both give a plain false, not an error.
    const Case cases[] = {
        {anna, "collab:start", false},       {anna, "order:view", true},   {anna, "Order:view", false},
        {anna, "admin:users", false},        {superuser, "no:such", true}, {sleeping, "order:view", false},
        {std::nullopt, "order:view", false}, {424242, "order:view", false},
    };
    for (const auto& c : cases) EXPECT_EQ(holds(c.user, c.codename), c.holds) << c.codename;

    // The desktop's own questions: a grant shadowed by a denial is still listed.
    sign_in("anna", "anna-pw");
    EXPECT_EQ(ok("check_permission", R"({"codename":"collab:start"})"), false);
    // This list gathers what the roles grant without taking denials away, so collab:start appears
    // although check_permission has just answered false for it. Only check_permission tells what
    // the user may do.
    EXPECT_EQ(ok("my_permissions").dump(), R"(["collab:start","order:view"])");
    EXPECT_EQ(call("list_roles").ok, true) << "any signed-in user lists roles";
    EXPECT_EQ(call("list_permissions").message(), "доступ запрещён: admin:roles");
    sign_in("root", "pw");
    EXPECT_EQ(ok("my_permissions").dump(), "[]") << "being a superuser grants no codename of its own";
    // With nobody signed in both questions are refused, which keeps that case apart from a
    // signed-in user who gets false or an empty list.
    ok("logout");
    EXPECT_EQ(call("check_permission", R"({"codename":"order:view"})").message(), "требуется авторизация: требуется вход в систему");
    EXPECT_EQ(call("my_permissions").message(), "требуется авторизация: требуется вход в систему");
}

TEST_F(Roles, AssignmentsPerShopAndEverywhere) {
    std::int64_t anna = make_user("anna");
    std::int64_t role = make_role("sellers", {"order:view"});
    std::int64_t shop = make_shop("north");
    const std::string user_arg = fmt::format(R"({{"userId":{}}})", anna);
    // The shop part is pasted in as raw text and must bring its own leading comma. That lets a
    // test tell a missing shopId ("") from an explicit null (,"shopId":null).
    auto assign_args = [&](const char* shop_json) {
        return fmt::format(R"({{"userId":{},"roleId":{}{}}})", anna, role, shop_json);
    };
    ok("assign_role", assign_args(""));
    // The same user and role with a shop make a second row beside the shop-less one, and the
    // shop-less row is listed first.
    ok("assign_role", assign_args(fmt::format(R"(,"shopId":{})", shop).c_str()));
    auto listed = ok("list_user_roles", user_arg);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_TRUE(listed[0]["shop_id"].is_null());
    EXPECT_EQ(listed[1]["shop_id"], shop);
    EXPECT_EQ(listed[0]["role_name"], "sellers");

    // Again without a shop (null or left out): the same row, refreshed, with the new assigner.
    {
        auto db = lock_db(state());
        // Marks both rows with values that a fresh assignment wouldn't write, so that the
        // refreshed row can be told from the untouched one.
        ASSERT_TRUE(db->execute("UPDATE user_roles SET assigned_at = 'old', assigned_by_id = NULL"));
    }
    ok("assign_role", assign_args(R"(,"shopId":null)"));
    listed = ok("list_user_roles", user_arg);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_NE(listed[0]["assigned_at"], "old");
    EXPECT_EQ(listed[1]["assigned_at"], "old");
    // The helper is used here to read a single integer, the id of the assigner, which had been set
    // to NULL and must now be the owner's.
    EXPECT_EQ(count(fmt::format("SELECT assigned_by_id FROM user_roles WHERE id = {}", listed[0]["id"].dump())),
              owner());

    struct Case {
        std::string args, message;
    };
    // In the first row both ids are unknown and the message names the user, so the user is looked
    // up before the role.
    const Case refusals[] = {
        {fmt::format(R"({{"userId":999,"roleId":999}})"), "не найдено: пользователь не найден: 999"},
        {fmt::format(R"({{"userId":{},"roleId":999}})", anna), "не найдено: роль не найдена: 999"},
    };
    for (const auto& c : refusals) EXPECT_EQ(call("assign_role", c.args).message(), c.message);
    // An unknown shop is reported as a database error, not as "not found", and only the prefix is
    // compared.
    EXPECT_EQ(call("assign_role", assign_args(R"(,"shopId":777)")).message().find("база данных: "), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM user_roles WHERE user_id = 999 OR shop_id = 777"), 0);

    // REST removes only the shop-less assignment, and answers 204 when there is none.
    std::string token = token_for("owner", kOwnerPassword);
    EXPECT_EQ(rest("DELETE", fmt::format("/api/users/{}/roles/{}", anna, role), token).status, 204);
    EXPECT_EQ(rest("DELETE", fmt::format("/api/users/{}/roles/{}", anna, role), token).status, 204);
    auto left = body_of(rest("GET", fmt::format("/api/users/{}/roles", anna), token))["results"];
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["shop_id"], shop);
    EXPECT_EQ(rest("GET", "/api/users/99/roles", token).body, R"({"results":[]})");
    // The command names the shop.
    ok("unassign_role", assign_args(fmt::format(R"(,"shopId":{})", shop).c_str()));
    EXPECT_EQ(ok("list_user_roles", user_arg).dump(), "[]");
    // The REST body spells its members role_id and shop_id where the command takes roleId and
    // shopId; a null shop_id is accepted here too.
    EXPECT_EQ(rest("POST", fmt::format("/api/users/{}/roles", anna), token,
                   fmt::format(R"({{"role_id":{},"shop_id":null}})", role))
                  .status,
              204);
    EXPECT_EQ(ok("list_user_roles", user_arg).size(), 1u);
}

}  // namespace
