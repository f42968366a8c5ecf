// Owner registration, sign-in on the desktop and over REST, and the life of bearer tokens.
#include "users_app.h"

#include <fmt/format.h>

#include <functional>

#include "platform/password.h"

using namespace tarvik;
using tarvik::test::kInitialPassword;
using tarvik::test::kOwnerPassword;
using json::Json;

namespace {

// Unlike the fixture for roles, this one registers no owner, so a test that needs one calls
// owner() itself and the others start with the initial account alone.
class Session : public test::UsersApp {};

TEST_F(Session, OwnerRegistrationRetiresTheInitialAccountOnce) {
    // The initial account counts as a user and as active, yet set-up isn't complete until an owner
    // is registered. The whole text is compared, so the order of the members matters too.
    EXPECT_EQ(ok("setup_status").dump(),
              R"({"setup_complete":false,"has_users":true,"owner_username":null,"active_users":1})");
    // Taken while the initial account still works; near the end of the test the same token must be
    // refused.
    std::string initial_token = token_for("admin", kInitialPassword);

    struct Case {
        const char* input;
        const char* message;
    };
    // "пятьб" is five characters but ten bytes, so it would pass a minimum of six counted in
    // bytes. "ADMIN" clashes with the existing admin because Latin letters are compared without
    // regard to case.
    const Case refusals[] = {
        {R"({"username":" \t","password":"secret"})", "имя пользователя обязательно"},
        {R"({"username":"boss","password":""})", "пароль обязательно"},
        {R"({"username":"boss","password":"пятьб"})", "пароль должен быть не короче 6 символов"},
        {R"({"username":"ADMIN","password":"secret"})", "пользователь уже существует"},
    };
    for (const auto& c : refusals) {
        auto r = call("register_owner", std::string(R"({"input":)") + c.input + "}");
        EXPECT_FALSE(r.ok) << c.input;
        EXPECT_EQ(r.message(), c.message) << c.input;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1) << "a refusal writes nothing";

    // Six Cyrillic letters are twelve bytes but six characters; the input's flags are not used.
    auto owner = ok("register_owner",
                    R"({"input":{"username":"  Boss  ","password":"пароль","is_superuser":false,"is_active":false}})");
    EXPECT_EQ(owner["username"], "Boss");
    // No full name was given, so the trimmed username takes its place.
    EXPECT_EQ(owner["full_name"], "Boss");
    EXPECT_EQ(owner["is_superuser"], true);
    EXPECT_EQ(owner["is_active"], true);
    // Registration also signs the new owner in on the desktop; no login call came before this.
    EXPECT_EQ(ok("current_user"), owner["id"]);
    // There are two accounts by now, but the initial one has been deactivated, so the number of
    // active users is still 1.
    EXPECT_EQ(ok("setup_status").dump(),
              R"({"setup_complete":true,"has_users":true,"owner_username":"Boss","active_users":1})");
    auto roles = ok("list_user_roles", fmt::format(R"({{"userId":{}}})", owner["id"].get<std::int64_t>()));
    ASSERT_EQ(roles.size(), 1u);
    EXPECT_EQ(roles[0]["role_name"], "Администратор");
    EXPECT_TRUE(roles[0]["shop_id"].is_null());

    // The initial account is inactive, no superuser, its password gone, its token refused.
    EXPECT_EQ(call("login", R"({"username":"admin","password":"initial-secret"})").message(), "пользователь неактивен");
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username = 'admin' AND is_active = 0 AND is_superuser = 0"), 1);
    {
        // Reads the stored hash directly, because the refused login above stops at the inactive
        // account and says nothing about the password.
        auto db = lock_db(state());
        auto st = db->query("SELECT password_hash FROM users WHERE username = 'admin'");
        ASSERT_TRUE(st && *st->step());
        EXPECT_FALSE(platform::verify_password(kInitialPassword, st->col_text(0)));
    }
    EXPECT_EQ(rest("GET", "/api/auth/me", initial_token).status, 401);

    // The name is free and the password long enough, so what refuses this call is the owner
    // already present. The count of 2 stands for the initial account and Boss.
    auto again = call("register_owner", R"({"input":{"username":"other","password":"secret"}})");
    EXPECT_EQ(again.message(), "владелец уже зарегистрирован");
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 2);
}

TEST_F(Session, RegistrationFindsTheAdministratorRoleAfterItIsRenamed) {
    {
        auto db = lock_db(state());
        // The rename comes first and frees the old name for an ordinary role, marked by is_system
        // = 0. A search by the name "Администратор" would now find that ordinary role.
        ASSERT_TRUE(db->execute("UPDATE roles SET name = 'администратор' WHERE name = 'Администратор'"));
        ASSERT_TRUE(db->execute("INSERT INTO roles (name, is_system) VALUES ('Администратор', 0)"));
    }
    auto owner = ok("register_owner", R"({"input":{"username":"boss","password":"secret"}})");
    auto roles = ok("list_user_roles", fmt::format(R"({{"userId":{}}})", owner["id"].get<std::int64_t>()));
    ASSERT_EQ(roles.size(), 1u);
    EXPECT_EQ(roles[0]["role_name"], "администратор") << "the built-in role, not the look-alike";
    EXPECT_EQ(ok("check_permission", R"({"codename":"admin:audit"})"), true);
}

// Each row is tried on the desktop and then over REST with the same arguments. Both must give the
// same message, and REST adds a status: 404 for an unknown name, 400 for a wrong password or an
// inactive account.
TEST_F(Session, SignInMessagesOnTheDesktopAndOverRest) {
    std::int64_t boss = owner();
    make_user("Anna", "anna-pw");
    make_user("Иван", "ivan-pw");
    make_user("sleepy", "right", false, /*active=*/false);
    struct Case {
        const char* username;
        const char* password;
        int status;
        const char* message;  // empty: signed in
    };
    // Case is ignored for Latin letters only: "ANNA" finds Anna, but "иван" doesn't find Иван. A
    // name isn't trimmed at sign-in, so " Anna" is unknown. An inactive account gets the same
    // answer for the right and the wrong password.
    const Case cases[] = {
        {"ANNA", "anna-pw", 200, ""},
        {"anna", "wrong", 400, "неверный пароль"},
        {" Anna", "anna-pw", 404, "не найдено: пользователь не найден"},
        {"иван", "ivan-pw", 404, "не найдено: пользователь не найден"},
        {"Иван", "ivan-pw", 200, ""},
        {"sleepy", "right", 400, "пользователь неактивен"},
        {"sleepy", "wrong", 400, "пользователь неактивен"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.username);
        Json args = {{"username", c.username}, {"password", c.password}};
        // Repeated for each row because an accepted row leaves its own user signed in, and a
        // refused row needs the owner's session in place to show that it was left alone.
        sign_in("owner", kOwnerPassword);
        auto r = call("login", args.dump());
        EXPECT_EQ(r.ok, *c.message == 0) << r.value.dump();
        if (*c.message) {
            EXPECT_EQ(r.message(), c.message);
            EXPECT_EQ(ok("current_user"), boss) << "a failed sign-in leaves the desktop as it was";
        }
        auto http = rest("POST", "/api/auth/login", {}, args.dump());
        EXPECT_EQ(http.status, c.status);
        if (*c.message) {
            EXPECT_EQ(error_of(http), c.message);
        }
    }
    // The name comes back as stored.
    EXPECT_EQ(ok("login", R"({"username":"ANNA","password":"anna-pw"})")["username"], "Anna");
}

TEST_F(Session, RestTokensAndTheDesktopSession) {
    std::int64_t boss = owner();
    std::int64_t anna = make_user("anna", "anna-pw");  // no roles at all
    // Empties the window, so the REST sign-in that follows would be noticed if it filled it.
    ok("logout");

    auto first = rest("POST", "/api/auth/login", {}, R"({"username":"anna","password":"anna-pw"})");
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.body.find(R"({"token":")"), 0u) << "members in order of name: " << first.body;
    std::string t1 = body_of(first)["token"];
    // The token has the shape of a random UUID: 32 lower-case hex digits and four hyphens make 36
    // characters, and the digit at index 14 is the version, 4.
    ASSERT_EQ(t1.size(), 36u);
    for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(t1[i], '-');
    EXPECT_EQ(t1[14], '4');
    EXPECT_EQ(t1.find_first_of("ABCDEF"), std::string::npos);

    // A REST sign-in only issues a token: the window stays with nobody, or with whoever is
    // signed in there.
    EXPECT_TRUE(ok("current_user").is_null());
    EXPECT_FALSE(call("list_users").ok) << "the window acts for nobody";
    sign_in("owner", kOwnerPassword);
    // Anna has no roles, so if this sign-in took over the window, the owner's id and the list of
    // users asked for below wouldn't come back.
    std::string t2 = token_for("anna", "anna-pw");
    // A second sign-in of the same user gets a token of its own and doesn't end the first, which
    // is still accepted further down.
    EXPECT_NE(t1, t2);
    EXPECT_EQ(ok("current_user"), boss);
    EXPECT_TRUE(call("list_users").ok) << "still the owner's window";
    auto me = rest("GET", "/api/auth/me", t2);
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(body_of(me)["user"]["id"], anna);

    // A window sign-out leaves every token valid; a REST sign-out ends its own token alone and
    // leaves the window signed in.
    ok("logout");
    EXPECT_EQ(rest("GET", "/api/auth/me", t1).status, 200);
    sign_in("owner", kOwnerPassword);
    EXPECT_EQ(rest("POST", "/api/auth/logout", t1).status, 204);
    EXPECT_EQ(ok("current_user"), boss);
    EXPECT_EQ(rest("GET", "/api/auth/me", t1).status, 401);
    EXPECT_EQ(rest("GET", "/api/auth/me", t2).status, 200);

    // The frame refuses a body without a password before any token is issued.
    std::size_t tokens = state().tokens->lock()->size();
    EXPECT_EQ(rest("POST", "/api/auth/login", {}, R"({"username":"anna"})").status, 422);
    EXPECT_EQ(state().tokens->lock()->size(), tokens);
}

// Each change runs on a new account holding a token that has just been seen to work. Afterwards
// the token must be refused and its entry gone from the table of tokens.
TEST_F(Session, TokensEndWithTheAccountTheyBelongTo) {
    owner();
    struct Case {
        const char* what;
        std::function<void(std::int64_t)> change;
    };
    // The first three go through commands, which can drop the tokens themselves. The last one
    // writes to the table directly, so the token has to be found invalid when it is next used.
    const Case cases[] = {
        {"deactivated by command",
         [this](std::int64_t id) {
             ok("update_user", fmt::format(R"({{"id":{},"input":{{"username":"victim","is_active":false}}}})", id));
         }},
        {"new password by command",
         [this](std::int64_t id) { ok("set_user_password", fmt::format(R"({{"id":{},"password":"x"}})", id)); }},
        {"deleted by command", [this](std::int64_t id) { ok("delete_user", fmt::format(R"({{"id":{}}})", id)); }},
        {"deactivated behind the application's back",
         [this](std::int64_t id) {
             auto db = lock_db(state());
             ASSERT_TRUE(db->execute("UPDATE users SET is_active = 0 WHERE id = ?1", id));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::int64_t victim = make_user("victim", "victim-pw");
        std::string token = token_for("victim", "victim-pw");
        // Without this a token that had failed from the start would look as if the change had
        // ended it.
        ASSERT_EQ(rest("GET", "/api/auth/me", token).status, 200);
        // The changes made by command run in the desktop session, so the owner is signed in for
        // them.
        sign_in("owner", kOwnerPassword);
        c.change(victim);
        auto r = rest("GET", "/api/auth/me", token);
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(error_of(r), "требуется авторизация: недействительный или истёкший токен");
        // Signing out with an ended token is refused like any other request and doesn't get the
        // usual 204.
        EXPECT_EQ(rest("POST", "/api/auth/logout", token).status, 401);
        for (const auto& [t, user] : *state().tokens->lock()) EXPECT_NE(user, victim) << "the token is forgotten";
        auto db = lock_db(state());
        // Frees the name for the next round. After the round that deletes the account there may be
        // nothing left to remove, and the statement still succeeds.
        ASSERT_TRUE(db->execute("DELETE FROM users WHERE username = 'victim'"));
    }
}

// Both changes are combined with all six commands, twelve rounds in all, since any of the six may
// be the first to meet a session whose account is gone. The changes bypass the commands, so the
// session isn't told of them.
TEST_F(Session, TheDesktopSessionEndsWithItsAccount) {
    std::int64_t boss = owner();
    std::int64_t shop = make_shop("north");
    struct Change {
        const char* what;
        std::function<void(std::int64_t)> apply;
    };
    const Change changes[] = {
        {"deleted",
         [&](std::int64_t id) {
             auto db = lock_db(state());
             ASSERT_TRUE(users::remove_user(*db, id, boss));
         }},
        {"deactivated",
         [&](std::int64_t id) {
             auto db = lock_db(state());
             ASSERT_TRUE(db->execute("UPDATE users SET is_active = 0 WHERE id = ?1", id));
         }},
    };
    struct First {
        std::string command, args;
        const char* signed_out_answer;  // the answer for nobody; nullptr: refused as unauthenticated
    };
    // current_user is the one command here that answers for nobody, with null; the others are
    // refused. create_client is the one that would write, which is why the clients are counted
    // after each round.
    const First firsts[] = {
        {"current_user", "{}", "null"},
        {"check_permission", R"({"codename":"order:view"})", nullptr},
        {"my_permissions", "{}", nullptr},
        {"create_client", fmt::format(R"({{"input":{{"full_name":"Пётр","phone":"1","shop_id":{}}}}})", shop), nullptr},
        {"list_users", "{}", nullptr},
        {"list_roles", "{}", nullptr},
    };
    int n = 0;
    for (const auto& change : changes)
        for (const auto& first : firsts) {
            SCOPED_TRACE(fmt::format("{}, then {}", change.what, first.command));
            // A deactivated account keeps its row and its name, so the counter gives each round a
            // new one, victim0 to victim11.
            std::string name = fmt::format("victim{}", n++);
            std::int64_t victim = make_user(name, "victim-pw");
            sign_in(name, "victim-pw");
            ASSERT_EQ(ok("current_user"), victim);
            // No other command may come between this and the next call, because it could end the
            // session first and the command under test would no longer be the one to discover it.
            change.apply(victim);
            auto r = call(first.command, first.args);
            if (first.signed_out_answer) {
                EXPECT_TRUE(r.ok);
                EXPECT_EQ(r.value.dump(), first.signed_out_answer);
            } else {
                EXPECT_FALSE(r.ok);
                EXPECT_EQ(r.message(), "требуется авторизация: требуется вход в систему");
            }
            // Looks at the session itself before asking current_user, which could end it too and
            // so hide that the first command had left it standing.
            EXPECT_FALSE(state().session->lock()->has_value()) << "signed out";
            EXPECT_TRUE(ok("current_user").is_null());
            EXPECT_EQ(count("SELECT COUNT(*) FROM clients"), 0) << "nothing written in its name";
        }
}

// Set-up, sign-in and sign-out ask nothing of the session, so an account that went away while
// signed in does not stand in their way.
TEST_F(Session, SetUpSignInAndSignOutAnswerOnceTheSessionAccountIsGone) {
    std::int64_t boss = owner();
    struct Step {
        const char* command;
        const char* args;
        std::string current_after;
    };
    // current_after is compared with the answer as JSON text, so the owner's id is written as
    // plain digits. After setup_status the answer is null because the account is inactive, after
    // logout because the session was ended.
    const Step steps[] = {
        {"setup_status", "{}", "null"},
        {"login", R"({"username":"owner","password":"owner-secret"})", std::to_string(boss)},
        {"logout", "{}", "null"},
    };
    int n = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.command);
        std::string name = fmt::format("gone{}", n++);
        std::int64_t gone = make_user(name, "gone-pw");
        sign_in(name, "gone-pw");
        {
            auto db = lock_db(state());
            ASSERT_TRUE(db->execute("UPDATE users SET is_active = 0 WHERE id = ?1", gone));
        }
        auto r = call(step.command, step.args);
        EXPECT_TRUE(r.ok) << r.value.dump();
        EXPECT_EQ(ok("current_user").dump(), step.current_after);
    }
}

}  // namespace
