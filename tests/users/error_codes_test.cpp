// The errors a user meets while signing in and working carry their code, params and kind on
// both roads alike, beside the Russian text they always had.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/files.h"

#include "users/users_app.h"

namespace tarvik::test {
namespace {

using json::Json;

class ErrorCodes : public UsersApp {};

// Both roads get the same values one after the other, and code, params, kind and text must agree;
// the HTTP status is checked on the REST road alone.
TEST_F(ErrorCodes, EachErrorCarriesItsCodeParamsAndKindByCommandAndByRest) {
    owner();
    make_user("anna", "anna-pw");
    make_user("sleepy", "right", false, /*active=*/false);
    make_user("plain", "plain-pw");
    const std::string plain_token = token_for("plain", "plain-pw");
    const std::string owner_token = token_for("owner", kOwnerPassword);
    // One character over the limit of 1000 that the refusal reports as max.
    const std::string long_name(1001, 'x');

    struct Case {
        const char* what;
        const char* command;
        Json args;               // the command's arguments
        const char* target;      // the route, with the same values as its body
        Json body;
        // Points at a string of the test body, which has to outlive the table; the login rows
        // point at an empty one, as that route needs no token.
        const std::string* token;
        const char* desktop;     // who is signed in on the desktop for the command
        int status;
        const char* code;
        Json params;
        const char* kind;
    };
    const std::string none;
    // The command wraps the new user's fields in input, the REST body takes them bare. The status
    // follows the kind: forbidden gives 403, not_found 404 and other 400. A username of one space
    // counts as missing, and ANNA collides with anna because the check ignores case.
    const Case cases[] = {
        {"wrong password", "login", {{"username", "anna"}, {"password", "wrong"}}, "/api/auth/login",
         {{"username", "anna"}, {"password", "wrong"}}, &none, "owner", 400, "auth.wrong_password", Json::object(), "other"},
        {"unknown user", "login", {{"username", "nobody"}, {"password", "x"}}, "/api/auth/login",
         {{"username", "nobody"}, {"password", "x"}}, &none, "owner", 404, "auth.unknown_user", Json::object(), "not_found"},
        {"inactive", "login", {{"username", "sleepy"}, {"password", "right"}}, "/api/auth/login",
         {{"username", "sleepy"}, {"password", "right"}}, &none, "owner", 400, "auth.user_inactive", Json::object(), "other"},
        {"refused", "create_user", {{"input", {{"username", "x"}, {"password", "p"}}}}, "/api/users",
         {{"username", "x"}, {"password", "p"}}, &plain_token, "plain", 403, "access.denied",
         {{"permission", "admin:users"}}, "forbidden"},
        {"required", "create_user", {{"input", {{"username", " "}, {"password", "p"}}}}, "/api/users",
         {{"username", " "}, {"password", "p"}}, &owner_token, "owner", 400, "field.required", {{"field", "username"}}, "other"},
        {"too long", "create_user", {{"input", {{"username", "y"}, {"password", "p"}, {"full_name", long_name}}}},
         "/api/users", {{"username", "y"}, {"password", "p"}, {"full_name", long_name}}, &owner_token, "owner", 400,
         "field.too_long", {{"field", "full_name"}, {"max", 1000}}, "other"},
        {"taken", "create_user", {{"input", {{"username", "ANNA"}, {"password", "p"}}}}, "/api/users",
         {{"username", "ANNA"}, {"password", "p"}}, &owner_token, "owner", 400, "auth.user_exists", Json::object(), "other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A row that names a desktop user other than owner or plain needs that user's password
        // added here. The name is wrapped in std::string because comparing two char pointers would
        // compare addresses.
        sign_in(c.desktop, std::string(c.desktop) == "owner" ? kOwnerPassword : "plain-pw");
        auto page = call(c.command, c.args.dump());
        ASSERT_FALSE(page.ok);
        // Reading with a default turns an absent key into an empty string, so a missing code shows
        // as a failed comparison and not as an exception.
        EXPECT_EQ(page.value.value("code", ""), c.code) << page.value.dump();
        EXPECT_EQ(page.value["params"], c.params);
        EXPECT_EQ(page.value.value("kind", ""), c.kind);
        EXPECT_FALSE(page.message().empty());

        auto http = rest("POST", c.target, *c.token, c.body.dump());
        EXPECT_EQ(http.status, c.status) << http.body;
        Json rest_body = body_of(http);
        EXPECT_EQ(rest_body.value("code", ""), c.code) << http.body;
        EXPECT_EQ(rest_body["params"], c.params);
        EXPECT_EQ(rest_body.value("kind", ""), c.kind);
        // The text stays as it was, the same on both roads.
        EXPECT_EQ(rest_body.value("error", ""), page.message());
    }
}

TEST_F(ErrorCodes, SignedOutLockedAndTheRoadsOwnRefusals) {
    owner();
    make_user("anna", "anna-pw");
    // Nobody signed in: the page is asked to sign in, REST for its token.
    ok("logout");
    // The same lack of a user has two codes: the page gets auth.sign_in_required and REST gets
    // auth.token_required, since what the caller has to supply differs.
    auto page = call("create_user", R"({"input":{"username":"x","password":"p"}})");
    EXPECT_EQ(page.value.value("code", ""), "auth.sign_in_required") << page.value.dump();
    EXPECT_EQ(page.value.value("kind", ""), "unauthorized");
    auto http = rest("POST", "/api/users", {}, R"({"username":"x","password":"p"})");
    EXPECT_EQ(http.status, 401);
    EXPECT_EQ(body_of(http).value("code", ""), "auth.token_required") << http.body;

    // Locked after the tenth wrong password, with the minutes to wait.
    const Json wrong = {{"username", "anna"}, {"password", "wrong"}};
    CommandReply last;
    // Eleven calls: the first ten use up the attempts, and the reply to the eleventh, the one kept
    // in last, reports the lock.
    for (int i = 0; i < 11; ++i) last = call("login", wrong.dump());
    EXPECT_EQ(last.value.value("code", ""), "auth.locked") << last.value.dump();
    EXPECT_EQ(last.value["params"], (Json{{"minutes", 15}}));
    EXPECT_EQ(last.message(), "Слишком много неудачных попыток входа. Повторите через 15 мин.");
    // The attempts above were all commands, yet REST refuses too, so the lock is shared by both
    // roads.
    auto locked = rest("POST", "/api/auth/login", {}, wrong.dump());
    EXPECT_EQ(body_of(locked).value("code", ""), "auth.locked") << locked.body;
}

// A record gone meanwhile names its kind, on both roads; the database refusing writes and a
// file that cannot be written say so by code, the system's words kept as the text.
TEST_F(ErrorCodes, GoneRecordsTheDatabaseAndFiles) {
    owner();
    const std::string owner_token = token_for("owner", kOwnerPassword);
    sign_in("owner", kOwnerPassword);
    auto page = call("delete_client", R"({"id":987})");
    ASSERT_FALSE(page.ok);
    EXPECT_EQ(page.value.value("code", ""), "record.not_found") << page.value.dump();
    EXPECT_EQ(page.value["params"], (Json{{"record", "clients"}, {"id", 987}}));
    EXPECT_EQ(page.value.value("kind", ""), "not_found");
    auto http = rest("DELETE", "/api/clients/987", owner_token);
    EXPECT_EQ(http.status, 404) << http.body;
    EXPECT_EQ(body_of(http)["params"], (Json{{"record", "clients"}, {"id", 987}})) << http.body;
    EXPECT_EQ(body_of(http).value("error", ""), page.message());

    {
        auto db = lock_db(state());
        // SQLite then refuses writes on this connection while reads go on, so the command can
        // still read what it needs before its insert fails with db.read_only.
        ASSERT_TRUE(db->exec_batch("PRAGMA query_only = ON"));
    }
    auto refused = call("create_shop", R"({"input":{"name":"North"}})");
    {
        auto db = lock_db(state());
        // Writing is restored before the assertions, as a failed ASSERT leaves the function at
        // once and would skip it.
        ASSERT_TRUE(db->exec_batch("PRAGMA query_only = OFF"));
    }
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value.value("code", ""), "db.read_only") << refused.value.dump();
    EXPECT_EQ(refused.value.value("kind", ""), "db");

    // The parent folder does not exist, so the write fails before any content is stored.
    const auto nowhere = state().db_path.parent_path() / "no-such-folder" / "notes.json";
    auto written = write_file_atomic(nowhere, "{}");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, "file.cannot_write");
    // The params carry the bare file name, without the folders leading to it.
    EXPECT_EQ(error_params_json(written.error()), R"({"path":"notes.json"})");
    // The system's error number picks the code, and the direction decides where the number alone
    // does not: EIO becomes file.cannot_open for a read and file.cannot_write for a write. A spent
    // quota, EDQUOT, counts as a full disk.
    struct Errno {
        int err;
        bool writing;
        std::string_view code;
    } by_errno[] = {{ENOSPC, true, "file.disk_full"}, {EDQUOT, true, "file.disk_full"}, {EACCES, false, "file.no_access"},
                    {EROFS, true, "file.no_access"}, {EIO, false, "file.cannot_open"}, {EIO, true, "file.cannot_write"}};
    for (const auto& c : by_errno) EXPECT_EQ(file_error("x", nowhere, c.err, c.writing).code, c.code) << c.err;
}

}  // namespace
}  // namespace tarvik::test
