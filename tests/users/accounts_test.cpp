// User accounts: the REST access order, the input rules, and the guards around superusers.
#include "users_app.h"

#include <fmt/format.h>

using namespace tarvik;
using tarvik::test::kOwnerPassword;
using json::Json;

namespace {

class Accounts : public test::UsersApp {
protected:
    // Everything an administrative route could change, as one text.
    std::string snapshot() {
        // The lock lasts for this call only, so a test can take a snapshot between two requests.
        auto db = lock_db(state());
        // The update times and password hashes are included so that a write shows even when the
        // visible values stay the same. In SQLite a NULL operand makes the whole || expression
        // NULL and group_concat skips it, so a column added here must not be nullable.
        auto st = db->prepare(
            "SELECT (SELECT group_concat(id || username || is_active || is_superuser || updated_at || password_hash) "
            "FROM users), (SELECT group_concat(id || name || updated_at) FROM roles), "
            "(SELECT group_concat(role_id || permission_id || denied) FROM role_permissions), "
            "(SELECT group_concat(user_id || role_id || assigned_at) FROM user_roles)");
        EXPECT_TRUE(st && *st->step());
        std::string out;
        for (int i = 0; i < 4; ++i) out += st->col_text(i) + "|";
        return out;
    }
};

TEST_F(Accounts, RestRefusesFrameFaultsThenTokensThenPermissions) {
    owner();
    std::int64_t target = make_user("target");
    // The account and role to be deleted are separate from the ones the other routes work on, so a
    // deletion cannot change the status another route answers with.
    std::int64_t doomed = make_user("doomed");
    make_user("plain", "plain-pw");
    std::int64_t role = make_role("custom", {"order:view"});
    std::int64_t doomed_role = make_role("doomed", {});
    std::string plain = token_for("plain", "plain-pw");
    std::string boss = token_for("owner", kOwnerPassword);

    struct Route {
        std::string method, target;
        std::optional<std::string> body;
        int status;  // for the owner
    };
    const Route routes[] = {
        {"GET", "/api/users", {}, 200},
        {"POST", "/api/users", R"({"username":"made","password":"p"})", 201},
        {"PUT", fmt::format("/api/users/{}", target), R"({"username":"target2"})", 200},
        {"POST", fmt::format("/api/users/{}/password", target), R"({"password":"p2"})", 204},
        {"GET", fmt::format("/api/users/{}/roles", target), {}, 200},
        {"POST", fmt::format("/api/users/{}/roles", target), fmt::format(R"({{"role_id":{}}})", role), 204},
        {"DELETE", fmt::format("/api/users/{}/roles/{}", target, role), {}, 204},
        {"DELETE", fmt::format("/api/users/{}", doomed), {}, 204},
        {"GET", "/api/permissions", {}, 200},
        {"GET", "/api/roles", {}, 200},
        {"POST", "/api/roles", R"({"name":"made"})", 201},
        {"PUT", fmt::format("/api/roles/{}", role), R"(["renamed","with a description"])", 200},
        {"GET", fmt::format("/api/roles/{}/permissions", role), {}, 200},
        {"PUT", fmt::format("/api/roles/{}/permissions", role), "[]", 204},
        {"DELETE", fmt::format("/api/roles/{}", doomed_role), {}, 204},
        {"GET", "/api/audit?limit=5", {}, 200},
    };
    // Taken after all the setup, so any difference found later comes from the refused requests.
    std::string before = snapshot();
    // Each route is tried without a token and then with the token of an account that was given no
    // role. The bodies are well formed, so the answer depends on the access check alone.
    for (const auto& r : routes) {
        SCOPED_TRACE(r.method + " " + r.target);
        EXPECT_EQ(rest(r.method, r.target, {}, r.body).status, 401);
        auto refused = rest(r.method, r.target, plain, r.body);
        EXPECT_EQ(refused.status, 403);
        EXPECT_EQ(error_of(refused).find("доступ запрещён: admin:"), 0u) << refused.body;
    }
    EXPECT_EQ(snapshot(), before) << "a 401 or 403 changes nothing";
    // The owner runs the table once and in order, and the order matters: the role is assigned
    // before the assignment is deleted. A second run would not give the same statuses, since the
    // name "made" would be taken and the doomed records gone.
    for (const auto& r : routes) EXPECT_EQ(rest(r.method, r.target, boss, r.body).status, r.status) << r.target;

    // The frame's refusals come before the token check.
    const Route frame_faults[] = {
        {"POST", "/api/users", "{", 400},
        {"PUT", "/api/users/abc", R"({"username":"x"})", 400},
        {"POST", fmt::format("/api/users/{}/roles", target), "{}", 422},
        {"POST", fmt::format("/api/users/{}/password", target), R"({"password":null})", 422},
        {"GET", "/api/audit?user_id=abc", {}, 400},
        {"GET", "/api/audit?limit=1&limit=2", {}, 400},
    };
    // No token is sent, so a 400 or 422 instead of 401 shows that the request was parsed first.
    // Broken JSON, an id that is not a number and a repeated query parameter give 400; a missing
    // or null body member gives 422.
    for (const auto& r : frame_faults) EXPECT_EQ(rest(r.method, r.target, {}, r.body).status, r.status) << r.target;

    // Composed replies and the records inside them are sorted by member name.
    EXPECT_EQ(rest("GET", "/api/users", boss).body.find(R"({"results":[{"created_at":)"), 0u);
    EXPECT_EQ(rest("GET", "/api/roles", boss).body.find(R"({"results":[{"created_at":)"), 0u);
    auto created = rest("POST", "/api/roles", boss, R"({"name":" spaced ","description":" d "})");
    EXPECT_EQ(created.status, 201);
    // Compared as exact text to fix the member order and the trimming of both strings. The
    // creation time also stands in for updated_at, so the two must be equal in a new role.
    EXPECT_EQ(body_of(created)["role"].dump(),
              fmt::format(R"({{"created_at":{},"description":"d","id":{},"is_system":false,"name":"spaced",)"
                          R"("permission_count":0,"updated_at":{}}})",
                          body_of(created)["role"]["created_at"].dump(), body_of(created)["role"]["id"].dump(),
                          body_of(created)["role"]["created_at"].dump()));
    // The word is searched for in the whole reply, which covers a password hash member as well. It
    // works only while no account in this test has "password" in its name or other fields.
    EXPECT_EQ(rest("GET", "/api/users", boss).body.find("password"), std::string::npos);
}

TEST_F(Accounts, NamesAreTrimmedAndUniqueWithoutAsciiCase) {
    owner();
    auto anna = ok("create_user", R"({"input":{"username":"  Anna  ","password":"pw"}})");
    // The command's reply keeps the order id, username, full_name and so on, unlike the REST
    // replies, which are sorted. Trimming has turned "  Anna  " into "Anna".
    EXPECT_EQ(anna.dump(), fmt::format(R"({{"id":{},"username":"Anna","full_name":"","email":"","is_active":true,)"
                                       R"("is_superuser":false,"created_at":{},"updated_at":{}}})",
                                       anna["id"].dump(), anna["created_at"].dump(), anna["created_at"].dump()));
    ok("create_user", R"({"input":{"username":"Иван","password":"pw"}})");
    // Passwords are not trimmed the way names are: three spaces count as a password, and only an
    // empty one is refused.
    std::int64_t bob = ok("create_user", R"({"input":{"username":"bob","password":"   "}})")["id"];

    struct Case {
        std::string command, args, message;  // empty message: accepted
    };
    // The cases share one database and run in order, so accepted ones affect what follows. Only
    // ASCII letters are folded: "ANNA" clashes with "Anna", but "иван" may stand beside "Иван". An
    // account may take its own name in another case. For the unknown id 999, a taken name is
    // reported before the missing account, and a free name reports the missing account.
    const Case cases[] = {
        {"create_user", R"({"input":{"username":" anna ","password":"pw"}})", "пользователь уже существует"},
        {"create_user", R"({"input":{"username":"ANNA","password":"pw"}})", "пользователь уже существует"},
        {"create_user", R"({"input":{"username":"\u00a0anna\u3000","password":"pw"}})", "пользователь уже существует"},
        {"create_user", R"({"input":{"username":"иван","password":"pw"}})", ""},
        {"create_user", R"({"input":{}})", "имя пользователя обязательно"},
        {"create_user", R"({"input":{"username":"x"}})", "пароль обязательно"},
        {"update_user", fmt::format(R"({{"id":{},"input":{{"username":"ANNA"}}}})", anna["id"].get<int>()), ""},
        {"update_user", fmt::format(R"({{"id":{},"input":{{"username":"aNNa"}}}})", bob), "пользователь уже существует"},
        {"update_user", R"({"id":999,"input":{"username":"free"}})", "не найдено: пользователь не найден: 999"},
        {"update_user", R"({"id":999,"input":{"username":"bob"}})", "пользователь уже существует"},
        {"set_user_password", R"({"id":999,"password":"x"})", "не найдено: пользователь не найден: 999"},
        {"set_user_password", fmt::format(R"({{"id":{},"password":""}})", bob), "пароль обязательно"},
        {"delete_user", R"({"id":999})", "не найдено: пользователь не найден: 999"},
    };
    for (const auto& c : cases) {
        auto r = call(c.command, c.args);
        EXPECT_EQ(r.ok, c.message.empty()) << c.args << " " << r.value.dump();
        if (!c.message.empty()) {
            EXPECT_EQ(r.message(), c.message) << c.args;
        }
    }
    // A password in the update input is ignored; the one of three spaces still signs in.
    ok("update_user", fmt::format(R"({{"id":{},"input":{{"username":"bob","password":"new"}}}})", bob));
    // Signing in with the password from the update must fail, which shows that the update left the
    // old one in place.
    EXPECT_EQ(call("login", R"({"username":"bob","password":"new"})").message(), "неверный пароль");
    sign_in("bob", "   ");

    // Anyone signed in lists every user, ordered without ASCII case.
    auto names = ok("list_users");
    std::vector<std::string> got;
    for (const auto& u : names) got.push_back(u["username"]);
    // "ANNA" is the spelling left by the accepted update above, and it sorts between "admin" and
    // "bob" because ASCII case is ignored. The Cyrillic names differ only by a letter outside
    // ASCII, so the capital И, which has the lower code, comes first.
    EXPECT_EQ(got, (std::vector<std::string>{"admin", "ANNA", "bob", "owner", "Иван", "иван"}));
    ok("logout");
    EXPECT_EQ(call("list_users").message(), "требуется авторизация: требуется вход в систему");
    // Without a session the answer is about signing in and not about a missing permission, so the
    // sign-in check comes first.
    EXPECT_EQ(call("create_user", R"({"input":{"username":"y","password":"p"}})").message(), "требуется авторизация: требуется вход в систему");
}

TEST_F(Accounts, OnlyASuperuserMakesOrTouchesASuperuser) {
    std::int64_t boss = owner();
    std::int64_t manager = make_user("manager", "manager-pw");
    // The role holds the permission to manage users, so the refusals below cannot come from a lack
    // of it; they come from the superuser rule alone.
    assign(manager, make_role("user admins", {"admin:users"}));
    std::string manager_token = token_for("manager", "manager-pw");
    const std::string forbidden = "доступ запрещён: учётные записи суперпользователей изменяет только суперпользователь";

    struct Case {
        std::string command, args;
        bool allowed;
    };
    // The refused cases cover making a superuser, raising oneself, and touching an existing one by
    // update, password or deletion. The update of the owner asks for the flag it already has and
    // is refused all the same, so the target's present state counts as well as the requested one.
    // The last two show that ordinary accounts stay within the manager's reach.
    const Case cases[] = {
        {"create_user", R"({"input":{"username":"root2","password":"p","is_superuser":true}})", false},
        {"update_user", fmt::format(R"({{"id":{},"input":{{"username":"manager","is_superuser":true}}}})", manager),
         false},
        {"update_user", fmt::format(R"({{"id":{},"input":{{"username":"owner","is_superuser":true}}}})", boss), false},
        {"set_user_password", fmt::format(R"({{"id":{},"password":"taken-over"}})", boss), false},
        {"delete_user", fmt::format(R"({{"id":{}}})", boss), false},
        {"create_user", R"({"input":{"username":"clerk","password":"p"}})", true},
        {"update_user", fmt::format(R"({{"id":{},"input":{{"username":"manager","full_name":"M"}}}})", manager),
         true},
    };
    sign_in("manager", "manager-pw");
    for (const auto& c : cases) {
        auto r = call(c.command, c.args);
        EXPECT_EQ(r.ok, c.allowed) << c.args << " " << r.value.dump();
        if (!c.allowed) {
            EXPECT_EQ(r.message(), forbidden) << c.args;
        }
    }
    // The same rule must hold on the REST road, where it answers 403 with the same text as the
    // command.
    auto http = rest("PUT", fmt::format("/api/users/{}", manager), manager_token,
                     R"({"username":"manager","is_superuser":true})");
    EXPECT_EQ(http.status, 403);
    EXPECT_EQ(error_of(http), forbidden);
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE is_superuser = 1"), 1);
    sign_in("owner", kOwnerPassword);
    // Still one superuser after all the attempts, the owner.
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE is_superuser = 1"), 1);

    // The superuser may.
    ok("update_user", fmt::format(R"({{"id":{},"input":{{"username":"manager","is_superuser":true}}}})", manager));
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE is_superuser = 1 AND is_active = 1"), 2);
}

TEST_F(Accounts, TheLastActiveSuperuserStays) {
    std::int64_t boss = owner();
    std::string token = token_for("owner", kOwnerPassword);
    const std::string last = "нельзя удалить последнего активного суперпользователя";
    // The two inputs lose the last active superuser in different ways. The first switches the
    // account off; the second leaves is_superuser out, and an update that omits it counts as
    // taking the flag away.
    const std::string refusals[] = {
        fmt::format(R"({{"id":{},"input":{{"username":"owner","is_superuser":true,"is_active":false}}}})", boss),
        fmt::format(R"({{"id":{},"input":{{"username":"owner"}}}})", boss),
    };
    for (const auto& args : refusals) EXPECT_EQ(call("update_user", args).message(), last) << args;
    EXPECT_EQ(call("delete_user", fmt::format(R"({{"id":{}}})", boss)).message(), last);
    // REST reports this refusal as 400 and not 403: the owner has the right, but the state of the
    // accounts does not allow the change.
    auto http = rest("PUT", fmt::format("/api/users/{}", boss), token, R"({"username":"owner","is_active":false})");
    EXPECT_EQ(http.status, 400);
    EXPECT_EQ(error_of(http), last);
    EXPECT_EQ(rest("DELETE", fmt::format("/api/users/{}", boss), token).status, 400);

    // An inactive superuser does not count and may go; a second active one lets the first go.
    std::int64_t ghost = make_user("ghost", "pw", /*superuser=*/true, /*active=*/false);
    // Deleting the ghost succeeds while the owner is still the only active superuser, so the rule
    // looks at whether the target itself counts as one.
    EXPECT_EQ(rest("DELETE", fmt::format("/api/users/{}", ghost), token).status, 204);
    make_user("second", "pw", /*superuser=*/true);
    // This is the same input that was refused above. It passes now because "second" remains as an
    // active superuser.
    ok("update_user", fmt::format(R"({{"id":{},"input":{{"username":"owner"}}}})", boss));
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE is_superuser = 1 AND is_active = 1 AND username = 'second'"), 1);
}

}  // namespace

namespace {

// A role's id by its name, the built-in ones included.
std::int64_t role_named(AppState& state, std::string_view name) {
    // Looks the role up through the store and not through a command, so no signed-in user is
    // needed. A missing role is recorded as a failure and 0 is returned, because gtest's ASSERT
    // macros cannot be used in a function that returns a value.
    auto db = lock_db(state);
    auto role = users::find_role_by_name(*db, name);
    EXPECT_TRUE(role && *role) << name;
    return role && *role ? (*role)->id : 0;
}

}  // namespace

// Whoever can set an account's password can sign in as it: a "Руководитель" (who manages users
// but not roles) must not reach an "Администратор" through its account.
TEST_F(Accounts, TheChainFromAnotherAccountToItsRightsBreaksAtTheFirstStep) {
    owner();
    std::int64_t head = make_user("head", "head-pw");
    std::int64_t admin = make_user("anna", "anna-pw");
    assign(head, role_named(state(), "Руководитель"));
    std::int64_t admin_role = role_named(state(), "Администратор");
    assign(admin, admin_role);
    std::string head_token = token_for("head", "head-pw");
    // Taken after the roles are assigned and the token is issued, so the comparisons below see
    // only what the refused attempts might have written.
    std::string before = snapshot();

    sign_in("head", "head-pw");
    // The message names a right that the target holds and the actor lacks, and not the permission
    // to manage users, which the actor has.
    EXPECT_EQ(call("set_user_password", fmt::format(R"({{"id":{},"password":"taken"}})", admin)).message(),
              "доступ запрещён: admin:custom_fields");
    auto http = rest("POST", fmt::format("/api/users/{}/password", admin), head_token, R"({"password":"taken"})");
    EXPECT_EQ(http.status, 403);
    EXPECT_EQ(error_of(http), "доступ запрещён: admin:custom_fields");
    EXPECT_EQ(snapshot(), before);
    // Besides the unchanged snapshot, the password from the refused requests must not open the
    // account.
    EXPECT_EQ(rest("POST", "/api/auth/login", {}, R"({"username":"anna","password":"taken"})").status, 400);
    // Nor does the rest of the chain go by itself: the role is above the actor's own rights.
    EXPECT_FALSE(call("assign_role", fmt::format(R"({{"userId":{},"roleId":{}}})", head, admin_role)).ok);
    EXPECT_EQ(rest("POST", fmt::format("/api/users/{}/roles", head), head_token,
                   fmt::format(R"({{"role_id":{}}})", admin_role))
                  .status,
              403);
    EXPECT_EQ(snapshot(), before);
}

// Every change to another account, on both roads: allowed only when each right the account holds
// (a denial in any of its roles taking one away, as for sign-in checks) is the actor's too.
TEST_F(Accounts, AnotherAccountIsChangedOnlyWithinTheActorsOwnRights) {
    owner();
    std::int64_t head = make_user("head", "head-pw");
    assign(head, role_named(state(), "Руководитель"));
    std::int64_t admin_role = role_named(state(), "Администратор");
    std::int64_t observer = role_named(state(), "Наблюдатель");
    // The leading "!" marks a denial. Held together with the administrator role, this one takes
    // away three of its rights, and what remains lies within the actor's own, so such an account
    // may be changed.
    std::int64_t tamed = make_role("tamed", {"!admin:roles", "!admin:custom_fields", "!admin:settings"});
    std::string head_token = token_for("head", "head-pw");

    struct Target {
        const char* name;
        std::vector<std::int64_t> roles;
        bool active = true, superuser = false;
        const char* refusal;  // nullptr: allowed
    };
    // "sleeping" shows that an inactive account is judged by its roles like an active one, since
    // it could be switched on again. "root" has no roles at all and is refused for its superuser
    // flag. "tamed" and "seller" hold nothing beyond the actor's rights.
    const Target targets[] = {
        {"admin", {admin_role}, true, false, "доступ запрещён: admin:custom_fields"},
        {"sleeping", {admin_role}, false, false, "доступ запрещён: admin:custom_fields"},
        {"root", {}, true, true, "доступ запрещён: учётные записи суперпользователей изменяет только суперпользователь"},
        {"tamed", {admin_role, tamed}, true, false, nullptr},
        {"seller", {role_named(state(), "Менеджер по продажам")}, true, false, nullptr},
    };
    // Each road's request; "#" stands for the account's id.
    struct Action {
        const char* what;
        std::string command, args, method, target, body;
    };
    const std::string observer_id = std::to_string(observer);
    // Every action is written once for each road. None of the accounts was given the observer
    // role, so the allowed "unassign" cases also expect that removing a role the account does not
    // have succeeds.
    const Action actions[] = {
        {"details", "update_user", R"({"id":#,"input":{"username":"u#","full_name":"Другое"}})", "PUT", "/api/users/#",
         R"({"username":"u#","full_name":"Иное"})"},
        {"active flag", "update_user", R"({"id":#,"input":{"username":"u#","is_active":false}})", "PUT",
         "/api/users/#", R"({"username":"u#","is_active":true})"},
        {"password", "set_user_password", R"({"id":#,"password":"new-pw"})", "POST", "/api/users/#/password",
         R"({"password":"newer-pw"})"},
        {"assign", "assign_role", R"({"userId":#,"roleId":)" + observer_id + "}", "POST", "/api/users/#/roles",
         R"({"role_id":)" + observer_id + "}"},
        {"unassign", "unassign_role", R"({"userId":#,"roleId":)" + observer_id + R"(,"shopId":null})", "DELETE",
         "/api/users/#/roles/" + observer_id, ""},
        {"delete", "delete_user", R"({"id":#})", "DELETE", "/api/users/#", ""},
    };
    // Replaces each "#" in turn. The inserted digits contain no "#", so the search from the same
    // position always moves on. For id 12 the text "u#" becomes "u12".
    auto at = [](std::string s, std::int64_t id) {
        for (auto p = s.find('#'); p != std::string::npos; p = s.find('#', p)) s.replace(p, 1, std::to_string(id));
        return s;
    };
    for (const auto& t : targets) {
        for (const auto& a : actions) {
            // Each combination of account, action and road gets an account of its own, because an
            // allowed deletion or switching off would spoil the next attempt.
            for (bool by_rest : {false, true}) {
                SCOPED_TRACE(fmt::format("{}: {} by {}", t.name, a.what, by_rest ? "REST" : "command"));
                std::int64_t id = make_user(fmt::format("{}-{}-{}", t.name, a.what, by_rest), "pw", t.superuser,
                                            t.active);
                for (auto role : t.roles) assign(id, role);
                {
                    auto db = lock_db(state());
                    // The name is set to "u" plus the id, exactly what the request bodies send, so
                    // an update keeps the username and cannot fail on a name clash. The
                    // surrounding block releases the database before snapshot locks it again.
                    ASSERT_TRUE(db->execute("UPDATE users SET username = 'u' || id WHERE id = ?1", id));
                }
                // Must come after the roles and the renaming, or the test's own setup would look
                // like a change made by the refused request.
                std::string before = snapshot();
                int status = 0;
                std::string message;
                bool done = false;
                if (by_rest) {
                    std::string body = at(a.body, id);
                    auto r = rest(a.method, at(a.target, id), head_token,
                                  body.empty() ? std::nullopt : std::optional<std::string_view>(body));
                    // Any 2xx counts as done, since the routes answer with 200 or 204. Actions
                    // with an empty body text are sent with no body at all.
                    status = r.status;
                    done = status / 100 == 2;
                    if (!done) message = error_of(r);
                } else {
                    sign_in("head", "head-pw");
                    auto r = call(a.command, at(a.args, id));
                    done = r.ok;
                    if (!done) message = r.message();
                }
                if (t.refusal) {
                    EXPECT_FALSE(done);
                    // The same text is expected on both roads, so the command and the route have
                    // to apply one and the same rule.
                    EXPECT_EQ(message, t.refusal);
                    if (by_rest) {
                        EXPECT_EQ(status, 403);
                    }
                    EXPECT_EQ(snapshot(), before) << "nothing written";
                } else {
                    // The status and message are printed on failure; for a command the status
                    // stays 0, which tells the two roads apart.
                    EXPECT_TRUE(done) << status << " " << message;
                }
            }
        }
    }
}
