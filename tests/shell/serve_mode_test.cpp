/*
 * Starts a server on a loopback port and sends it HTTP requests, checking who is let in, what a
 * refusal costs, and what pages, calls and saved files answer. The fixture builds the chain from
 * database to state, dispatcher, bridge and server, then takes the started server's token as the
 * key header. Server and tests share one state, so a test signs a user in by writing the session
 * directly, before the request that needs it. Command failures come back as JSON with ok false
 * under status 200, while a refused request gets an HTTP error status.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "app/commands.h"
#include "core/config.h"
#include "db/migrations.h"
#include "docs/exports.h"
#include "net/runtime.h"
#include "shell/assets.h"
#include "shell/serve_mode.h"
#include "support/http_client.h"
#include "support/test_support.h"

using namespace tarvik;
using test::HttpClient;

namespace {
// Members are destroyed in reverse order, so the server goes before the runtime it was started on,
// and the directory holding the database file goes last.
struct ServeModeTest : ::testing::Test {
    test::TempDir dir;
    net::Runtime rt{2};
    std::shared_ptr<AppState> state;
    std::unique_ptr<shell::ServeMode> serve;
    test::Headers key;  // what the page sends with every call

    void SetUp() override {
        auto db = db::open_database(dir.file("tarvik.db"));
        ASSERT_TRUE(db);
        state = std::make_shared<AppState>(build_app_state(std::move(*db), SyncConfig::json_defaults(),
                                                           dir.path() / "config.json", dir.path() / "tarvik.db"));
        auto dispatcher = std::make_shared<shell::Dispatcher>(state, app::command_table(),
                                                              rt.serial_executor(), rt.pool_executor());
        auto bridge = std::make_shared<shell::Bridge>(dispatcher, dir.path(), shell::OpenerOps{});
        auto sm = shell::ServeMode::start(rt, bridge, std::make_shared<shell::EventHub>(), 0);
        ASSERT_TRUE(sm) << sm.error().display();
        serve = std::move(*sm);
        key = {{std::string(shell::ServeMode::kKeyHeader), serve->token()}};
    }
    // Each call makes a new client, which a test needs after a refusal, because the server then
    // closes the connection.
    HttpClient client() { return HttpClient(serve->port()); }
};
}  // namespace

TEST_F(ServeModeTest, PrintedAddressServesTheFrameAndSetsNoCookie) {
    EXPECT_EQ(serve->url(), "http://127.0.0.1:" + std::to_string(serve->port()) + "/?token=" + serve->token());
    auto c = client();
    auto r = c.get("/?token=" + serve->token());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Set-Cookie"), nullptr);
    EXPECT_EQ(r.body.find(serve->token()), std::string::npos);
    // The address carries the token, and this policy keeps the browser from passing that address
    // on in a Referer header.
    EXPECT_EQ(*r.header("Referrer-Policy"), "no-referrer");
}

// The interface's files load without the key; the page's calls and its events need it in the
// header, and every request names the loopback host.
TEST_F(ServeModeTest, RefusesWithoutTheKeyOrFromAnotherHost) {
    const std::string port = std::to_string(serve->port());
    const std::string token = serve->token();
    std::string wrong = token;
    // Changes just the last character, so the wrong key has the right length: a token ending in 0
    // then ends in 1, and one ending in anything else ends in 0.
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    // What a call needs apart from the key; with these present, a 401 below can be put down to the
    // key alone.
    const test::Headers call{{"Content-Type", "application/json"}, {"X-Tarvik-Bridge", "1"}};
    auto with = [](test::Headers a, const test::Headers& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* what;
        std::string method, target;
        test::Headers headers;
        int status;
    };
    const Case cases[] = {
        {"a file, no key", "GET", "/index.html", {}, 200},
        {"a file, another host", "GET", "/index.html", {{"Host", "evil.example:" + port}}, 403},
        {"a file, another port", "GET", "/index.html", {{"Host", "127.0.0.1:1"}}, 403},
        {"a file posted", "POST", "/index.html", {}, 405},
        {"a call, no key", "POST", "/ipc", call, 401},
        {"a call, a wrong key", "POST", "/ipc", with(call, {{"X-Tarvik-Key", wrong}}), 401},
        {"a call, the key as a cookie", "POST", "/ipc", with(call, {{"Cookie", "tarvik_token=" + token}}), 401},
        {"a call, the key in the address", "POST", "/ipc?token=" + token, call, 401},
        {"a call, another host", "POST", "/ipc", with(with(call, key), {{"Host", "evil.example:" + port}}), 403},
        {"a call", "POST", "/ipc", with(call, key), 200},
        {"a call, localhost", "POST", "/ipc", with(with(call, key), {{"Host", "localhost:" + port}}), 200},
        {"the events, no key", "GET", "/events", {}, 401},
    };
    for (const auto& c : cases) {
        auto cl = client();
        auto r = cl.request(c.method, c.target, c.headers, c.method == "POST" ? R"({"cmd":"health"})" : "");
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.header("Set-Cookie"), nullptr) << c.what;
        if (c.status >= 400) {
            EXPECT_TRUE(cl.closed_by_peer()) << c.what;
        }
    }
}

// A request without the key is answered from its head: the 64 MiB it announces are not read.
TEST_F(ServeModeTest, ABodyWithoutTheKeyIsNotRead) {
    const std::size_t body = 64 * 1024 * 1024;
    auto c = client();
    std::string request = fmt::format(
        "POST /ipc HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nX-Tarvik-Bridge: 1\r\n"
        "Content-Length: {}\r\n\r\n",
        serve->port(), body);
    request.append(body, '{');
    // The count returned is held against a quarter of the body, 16,777,216 bytes, which leaves
    // room for what the system buffers on its own while the server reads nothing.
    const std::size_t taken = c.send_raw(request);
    EXPECT_EQ(c.read_reply().status, 401);
    // What the sockets' buffers held, not the body.
    EXPECT_LT(taken, body / 4);
}

// Sockets that never show the key close each other to make room, so the page's call is
// answered while 520 of them are open.
TEST_F(ServeModeTest, IdleSocketsLeaveThePagesCallsTheirPlaces) {
    std::vector<std::unique_ptr<HttpClient>> idle;
    // The vector holds the clients to the end of the test, so a socket found closed was closed by
    // the server and not by this side.
    for (int i = 0; i < 520; ++i) idle.push_back(std::make_unique<HttpClient>(serve->port()));
    test::Headers h = key;
    h.insert(h.end(), {{"Content-Type", "application/json"}, {"X-Tarvik-Bridge", "1"}});
    auto c = client();
    auto r = c.request("POST", "/ipc", h, R"({"cmd":"health","args":{}})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true,"value":"tarvik-desktop 0.5.0"})");
    EXPECT_TRUE(idle.front()->closed_by_peer());
}

TEST_F(ServeModeTest, ServesTheEmbeddedInterface) {
    auto c = client();
    auto index = c.get("/", key);
    ASSERT_EQ(index.status, 200);
    EXPECT_EQ(*index.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(index.body.find("id=\"view\""), std::string::npos);
    EXPECT_NE(index.header("Content-Security-Policy")->find("script-src 'self'"), std::string::npos);
    EXPECT_EQ(c.get("/settings", key).body, index.body) << "unknown paths show the frame";
    auto js = c.get("/js/bridge.js", key);
    EXPECT_EQ(*js.header("Content-Type"), "text/javascript; charset=utf-8");
    // Compared with the embedded bytes themselves, so the script must arrive unchanged, and an
    // edit of the asset needs no change here.
    EXPECT_EQ(js.body, std::string(shell::find_asset("/js/bridge.js")->bytes));
}

TEST_F(ServeModeTest, BridgeCallsReachTheDispatcher) {
    auto c = client();
    auto call = [&](std::string_view body, test::Headers extra = {}) {
        test::Headers h{key.front(), {"Content-Type", "application/json"}, {"X-Tarvik-Bridge", "1"}};
        for (auto& e : extra) h.push_back(e);
        return c.request("POST", "/ipc", h, body);
    };
    auto ok = call(R"({"cmd":"health","args":{}})");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, R"({"ok":true,"value":"tarvik-desktop 0.5.0"})");
    // An unknown command gets a plain string as its error, while the refusal of a known one, as
    // list_orders below, is an object with a message.
    EXPECT_EQ(call(R"({"cmd":"nope"})").body, R"({"ok":false,"error":"Command nope not found"})");
    EXPECT_EQ(call(R"({"cmd":"plugin:app|version"})").body, R"({"ok":true,"value":"0.5.0"})");
    auto rejected = call(R"({"cmd":"list_orders","args":{}})");
    EXPECT_NE(rejected.body.find(R"("ok":false,"error":{"message":)"), std::string::npos) << rejected.body;

    // A call must carry the bridge marker and the JSON type.
    test::Headers form{key.front(), {"Content-Type", "text/plain"}};
    EXPECT_EQ(c.request("POST", "/ipc", form, R"({"cmd":"health"})").status, 400);
}

TEST_F(ServeModeTest, BridgeCallsWeighNoMoreThanARestBodyExceptFilesAndPictures) {
    // Signed in as the initial superuser, so the commands read what they are sent.
    {
        // The lock is held for this block only: the commands called later run on the server's side
        // and need the same database.
        auto db = lock_db(*state);
        auto admin = db->scalar_int("SELECT id FROM users WHERE username = 'admin'");
        ASSERT_TRUE(admin);
        *state->session->lock() = *admin;
    }
    auto c = client();
    auto call = [&](const std::string& body) {
        test::Headers h{key.front(), {"Content-Type", "application/json"}, {"X-Tarvik-Bridge", "1"}};
        return c.request("POST", "/ipc", h, body);
    };
    // {"cmd":"<cmd>","args":{"pad":"…"}} of exactly `size` bytes.
    auto padded = [](const std::string& cmd, std::size_t size) {
        // The frame is the body with an empty pad, and the pad fills the rest: for health the
        // frame is 34 bytes, so a body of 2,097,152 bytes gets 2,097,118 letters. The size must
        // not be below the frame's, or the unsigned subtraction wraps around.
        std::string frame = R"({"cmd":")" + cmd + R"(","args":{"pad":""}})";
        return R"({"cmd":")" + cmd + R"(","args":{"pad":")" + std::string(size - frame.size(), 'a') + R"("}})";
    };
    const std::size_t limit = 2 * 1024 * 1024;
    auto refusal = [](std::size_t size, std::size_t most) {
        // Doubled braces come out of fmt::format as single ones, and the x delimiter is needed
        // because the text itself holds a parenthesis followed by a quote.
        return fmt::format(R"x({{"ok":false,"error":{{"message":"запрос слишком большой ({} байт, максимум {} байт)",)x"
                           R"x("kind":"other","code":"request.too_large","params":{{"bytes":{},"max":{}}}}}}})x",
                           size, most, size, most);
    };
    EXPECT_EQ(call(padded("health", limit)).body, R"({"ok":true,"value":"tarvik-desktop 0.5.0"})");
    EXPECT_EQ(call(padded("health", limit + 1)).body, refusal(limit + 1, limit));

    // A lead comment of twenty million characters never reaches the command.
    std::string lead = R"({"cmd":"create_lead","args":{"input":{"full_name":"Лид","phone":"+7 900","comment":")" +
                       std::string(20'000'000, 'x') + R"("}}})";
    auto huge = call(lead);
    EXPECT_EQ(huge.status, 200);
    // The size counts bytes, not characters, so each Cyrillic letter in the name adds two.
    EXPECT_EQ(huge.body, refusal(lead.size(), limit));

    // Within the size, the comment is still a note of at most 100,000 characters.
    std::string long_comment = R"({"cmd":"create_lead","args":{"input":{"full_name":"Лид","phone":"+7 900","comment":")" +
                               std::string(200'000, 'x') + R"("}}})";
    EXPECT_EQ(call(long_comment).body,
              R"({"ok":false,"error":{"message":"поле comment слишком длинное: нужно не больше 100000 символов",)"
              R"("kind":"other","code":"field.too_long","params":{"field":"comment","max":100000}}})");

    // A file's Base64 may weigh more; it is refused for what it says, not for its size.
    auto attachment = call(padded("add_attachment_bytes", 3 * limit));
    EXPECT_EQ(attachment.body.find("запрос слишком большой"), std::string::npos) << attachment.body.substr(0, 200);
    EXPECT_NE(attachment.body.find(R"("ok":false)"), std::string::npos);
    // But not more than the largest attachment.
    const std::size_t most = (26214400 + 2) / 3 * 4 + 64 * 1024;
    // Base64 turns each group of 3 bytes, the last one rounded up, into 4 characters: 26,214,400
    // bytes make 8,738,134 groups and 34,952,536 characters. With 65,536 more for the JSON around
    // them the limit is 35,018,072, and one byte above it is refused.
    EXPECT_EQ(call(padded("add_attachment_bytes", most + 1)).body, refusal(most + 1, most));
}

// A saved file reaches the page as a download, with its name, only for the signed-in user who
// made it and only by its bare name among the files the program wrote for that user.
TEST_F(ServeModeTest, ASavedFileIsDownloadedOnlyByTheUserWhoMadeIt) {
    auto c = client();
    auto call = [&](const std::string& body) {
        test::Headers h{key.front(), {"Content-Type", "application/json"}, {"X-Tarvik-Bridge", "1"}};
        return c.request("POST", "/ipc", h, body);
    };
    std::int64_t admin = 0;
    {
        auto db = lock_db(*state);
        admin = *db->scalar_int("SELECT id FROM users WHERE username = 'admin'");
    }
    *state->session->lock() = admin;
    auto made = call(R"({"cmd":"create_user","args":{"input":{"username":"clerk","full_name":"","email":"","password":"Secret-123"}}})");
    ASSERT_NE(made.body.find(R"("ok":true)"), std::string::npos) << made.body;
    std::int64_t clerk = 0;
    {
        auto db = lock_db(*state);
        clerk = *db->scalar_int("SELECT id FROM users WHERE username = 'clerk'");
    }
    const std::string name = "Отчёт 1.pdf";
    ASSERT_TRUE(docs::save_user_export(*state, admin, name, "%PDF-1.4 bytes"));
    ASSERT_TRUE(docs::save_user_export(*state, clerk, "clerk.csv", "a;b\n"));
    const auto exports = dir.path() / "exports";
    // This file is on the disk but has no entry in export_makers, so being in the folder is not
    // enough.
    test::write_file(exports / "unlisted.pdf", "%PDF-1.4 put there by hand");
    std::filesystem::create_symlink(dir.path() / "tarvik.db", exports / "link.pdf");
    // With the admin entered as its maker, the link passes for the admin's own file, and the 404
    // below has to come from the link itself.
    state->export_makers->lock()->emplace("link.pdf", admin);
    const std::string quoted = "/exports/%D0%9E%D1%82%D1%87%D1%91%D1%82%201.pdf";

    auto got = c.get(quoted, key);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.body, "%PDF-1.4 bytes");
    EXPECT_EQ(*got.header("Content-Type"), "application/pdf");
    // The plain filename puts an underscore for each of the five Cyrillic letters and the space,
    // six in all; filename* carries the real name in percent-encoded UTF-8, where the space is
    // %20.
    EXPECT_EQ(*got.header("Content-Disposition"),
              "attachment; filename=\"______1.pdf\"; filename*=UTF-8''%D0%9E%D1%82%D1%87%D1%91%D1%82%201.pdf");
    EXPECT_EQ(*got.header("Cache-Control"), "no-store");

    // Each row sets who is signed in and whether the key is sent. Without a key or a user the
    // answer is 401; a file that is not the user's own gets the same 404 as a path that names
    // none, so the status does not tell that it exists.
    const struct {
        const char* what;
        std::string target;
        bool keyed;
        std::optional<std::int64_t> user;
        int status;
    } refused[] = {
        {"no key", quoted, false, admin, 401},
        {"nobody signed in", quoted, true, std::nullopt, 401},
        {"another user", quoted, true, clerk, 404},
        {"a file of another user", "/exports/clerk.csv", true, admin, 404},
        {"a file nobody made here", "/exports/unlisted.pdf", true, admin, 404},
        {"a link out of the folder", "/exports/link.pdf", true, admin, 404},
        {"a way up", "/exports/../tarvik.db", true, admin, 404},
        {"a way up, encoded", "/exports/..%2Ftarvik.db", true, admin, 404},
        {"a path", "/exports/%2Fetc%2Fpasswd", true, admin, 404},
        {"the folder", "/exports/", true, admin, 404},
    };
    for (const auto& r : refused) {
        *state->session->lock() = r.user;
        auto reply = client().get(r.target, r.keyed ? key : test::Headers{});
        EXPECT_EQ(reply.status, r.status) << r.what << ": " << reply.body;
        // A SQLite database file begins with the word SQLite, so this catches a reply that leaks
        // tarvik.db through the link or a path upward.
        EXPECT_EQ(reply.body.find("SQLite"), std::string::npos) << r.what;
    }
    // The clerk has his own file.
    *state->session->lock() = clerk;
    auto own = client().get("/exports/clerk.csv", key);
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(own.body, "a;b\n");
    EXPECT_EQ(*own.header("Content-Type"), "text/csv; charset=utf-8");
}
