/*
 * Drives shell commands through a Bridge and checks the replies a page would get, from argument
 * reading and scheduling to settings, window permissions and opening files. For each DispatchTest
 * case the fixture builds a new database, AppState, Dispatcher and Bridge in a temporary
 * directory, with a table joining the built-in commands to small test ones. A request leaves
 * through call or call_text, and its reply comes back through a callback as an Answer. The hanging
 * commands wait on one shared future, which a test has to set before issuing them. The last test
 * checks the window definitions without the fixture.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "core/config.h"
#include "db/migrations.h"
#include "net/runtime.h"
#include "ops/operation.h"
#include "shell/app_context.h"
#include "shell/bridge.h"
#include "shell/builtin_commands.h"
#include "shell/dispatcher.h"
#include "support/test_support.h"
#include "users/gate.h"

using namespace tarvik;
using namespace tarvik::shell;
using json::Json;

namespace {

// One reply as the bridge's callback delivers it. When ok is false, value holds the rejection,
// which is a bare string in some refusals and an object with a message in others.
struct Answer {
    bool ok;
    Json value;
};

// An argument read as the page's command reads it, handed to the work as a JSON value.
template <class F>
struct Reads {
    using Value = Json;
    F read;
    Result<Json> command(const Args& a) const { return read(a); }
    // These commands are exercised through the bridge alone, so the REST side only has to exist
    // and yields null.
    Result<Json> rest(const ops::RestRequest&) const { return Json(); }
};
// Deduces the lambda's type, which a caller could not spell when naming Reads directly.
template <class F>
Reads<F> reads(F f) {
    return {f};
}

// Released by a test to end the commands that hang until then.
std::shared_future<void>& hang_release() {
    // One static slot shared by the commands and the test. It starts without a state to wait on,
    // so a test must assign it before test_hang or test_long_list can run. A shared future lets
    // many commands wait for the same release.
    static std::shared_future<void> release;
    return release;
}

// The row type of test_long_list. The field name given here becomes the JSON key, so a row with n
// = 1 is replied as {"n":1}.
struct Tick {
    std::int64_t n = 0;
    static constexpr auto fields() { return rec::fields(rec::field("n", &Tick::n)); }
};

// Members are destroyed in reverse order, so the fixture lets go of bridge, dispatcher and state
// before the runtime whose executors they use, and the directory holding the database goes last.
struct DispatchTest : ::testing::Test {
    test::TempDir dir;
    net::Runtime rt{2};
    std::shared_ptr<AppState> state;
    std::shared_ptr<Dispatcher> dispatcher;
    std::shared_ptr<Bridge> bridge;

    // The shell's own commands, test commands over every argument kind, and one still to come.
    static std::shared_ptr<const CommandTable> table() {
        auto reg = std::make_shared<ops::Registry>(users::make_gate());
        register_builtin_commands(*reg);
        // With these flags the test commands answer with nobody signed in, which ArgumentKinds
        // depends on.
        constexpr unsigned kAnybody = ops::Open | ops::NoDb | ops::NoCheck;
        // Returns what the reader produced, so the reply shows exactly how the arguments were
        // understood.
        auto echo = [](ops::Ctx&, const Json& v) -> Result<Json> { return v; };
        reg->add({.name = "test_integer", .access = kAnybody}, echo, reads([](const Args& a) -> Result<Json> {
                     auto shop = TRY(a.opt_integer("shopId"));
                     // A missing key and an explicit null both give an empty optional, reported as
                     // "all" so that it cannot be mistaken for a number; {"shopId":3} replies 3.
                     return shop ? Json(*shop) : Json("all");
                 }));
        reg->add({.name = "test_count", .access = kAnybody}, echo,
                 reads([](const Args& a) -> Result<Json> {
                     const auto limit = TRY(a.count("limit"));
                     return Json{{"limit", limit}};
                 }));
        // Replies with the number of bytes read, so [0,1,255] gives 3.
        reg->add({.name = "test_bytes", .access = kAnybody}, echo,
                 reads([](const Args& a) -> Result<Json> { return Json(TRY(a.bytes("bytes")).size()); }));
        reg->add({.name = "test_record", .access = kAnybody}, echo, reads([](const Args& a) -> Result<Json> {
                     // The id is read before the record, and TRY returns at the first failure.
                     // {"input":"bad"} is therefore refused for the missing id, not for the
                     // malformed input.
                     auto id = TRY(a.integer("id"));
                     auto cfg = TRY(a.record<SyncConfig>("input"));
                     return Json{{"id", id}, {"port", cfg.api_port}};
                 }));
        reg->add({.name = "test_text_map", .access = kAnybody}, echo,
                 reads([](const Args& a) -> Result<Json> { return Json(TRY(a.text_map("values")).size()); }));
        reg->add({.name = "test_slow", .access = kAnybody, .mode = ops::Mode::Slow}, [](ops::Ctx&) -> Result<std::string> {
            // Long enough for a quick command issued afterwards to finish first, which the test of
            // slow commands relies on.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return "later";
        });
        // Takes its argument through the ordinary ops::arg reader instead of Reads, so a missing
        // url is found on the path of a slow command.
        reg->add({.name = "test_slow_text", .access = kAnybody, .mode = ops::Mode::Slow},
                 [](ops::Ctx&, const std::string& url) -> Result<std::string> { return url; }, ops::arg<std::string>("url"));
        // A wait that hangs (a silent server, a print) and a long list, both until released.
        reg->add({.name = "test_hang", .access = kAnybody, .mode = ops::Mode::Wait}, [](ops::Ctx&) -> Result<std::string> {
            hang_release().wait();
            return "released";
        });
        // Leaves out NoDb and adds ReadOnly, unlike the other test commands, because the point is
        // a list that occupies a database reader while it hangs.
        reg->add({.name = "test_long_list", .access = ops::Open | ops::NoCheck | ops::ReadOnly},
                 [](ops::Ctx&) -> Result<db::RowStream<Tick>> {
                     // The result tells whether a row was produced. The first call fills n = 1 and
                     // returns true, as exchange yields the old value; the second returns false
                     // and ends the list, leaving one row.
                     return db::RowStream<Tick>{[first = true](Tick& t) mutable -> Result<bool> {
                         hang_release().wait();
                         t.n = 1;
                         return std::exchange(first, false);
                     }};
                 });
        return std::make_shared<const CommandTable>(reg);
    }

    // Order matters: the state takes over the opened database, the dispatcher needs the state, and
    // the bridge needs the dispatcher. A failed open ends SetUp, and the test body is then
    // skipped.
    void SetUp() override {
        auto db = db::open_database(dir.file("tarvik.db"));
        ASSERT_TRUE(db);
        state = std::make_shared<AppState>(build_app_state(std::move(*db), SyncConfig::json_defaults(),
                                                           dir.path() / "config.json", dir.path() / "tarvik.db"));
        dispatcher = std::make_shared<Dispatcher>(state, table(), rt.serial_executor(), rt.pool_executor());
        // The opener callbacks are left empty here; OpenerScopes replaces the bridge with one that
        // records what would be opened.
        bridge = std::make_shared<Bridge>(dispatcher, dir.path(), OpenerOps{});
    }

    // Signs in by writing the user's id straight into the session, with no password step. A failed
    // assertion leaves only this helper, so the calling test goes on unsigned and fails at its own
    // checks.
    void sign_in_admin() {
        auto db = lock_db(*state);
        auto admin = db->scalar_int("SELECT id FROM users WHERE username = 'admin'");
        ASSERT_TRUE(admin && *admin > 0);
        *state->session->lock() = *admin;
    }

    // Turns the callback into a blocking call. The lambda refers to a promise on this stack frame,
    // which works because get waits for the reply. A command that never replies would block here
    // forever, and a second reply would throw from set_value. An empty args stands for a request
    // whose body is raw bytes.
    Answer call(const std::string& name, std::optional<Json> args, const std::string& window = "main") {
        std::promise<Answer> p;
        auto f = p.get_future();
        bridge->call(name, std::move(args), window, [&p](bool ok, Json v) { p.set_value({ok, std::move(v)}); });
        return f.get();
    }
    Answer call_text(const std::string& name, std::string_view args_json) {
        auto j = json::parse_strict(args_json);
        // EXPECT is used because ASSERT cannot return from a function with a result. The text must
        // parse here even with duplicate keys, since those refusals are expected from the command
        // itself.
        EXPECT_TRUE(j) << args_json;
        return call(name, *j);
    }
};

}  // namespace

TEST_F(DispatchTest, ArgumentKinds) {
    struct Case {
        const char* command;
        const char* args;
        bool ok;
        // The complete JSON text of the reply when ok is true, otherwise a fragment that the error
        // has to contain.
        const char* reply_or_error_part;
    };
    // The numbers sit on type limits. 9223372036854775808 is one above the largest signed 64-bit
    // integer and is refused, while 18446744073709551615 is the largest unsigned one and passes as
    // a count. 1.0 and 1e3 are whole values but written as floating point, so they fail. Port
    // 70000 does not fit in 16 bits. Null means absent for the optional shopId but is an error for
    // the required limit.
    const Case cases[] = {
        {"test_integer", "{}", true, "\"all\""},
        {"test_integer", R"({"shopId":null})", true, "\"all\""},
        {"test_integer", R"({"shopId":3,"extra":true})", true, "3"},
        {"test_integer", R"({"shopId":"3"})", false, "key shopId"},
        {"test_integer", R"({"shopId":1.0})", false, "floating point"},
        {"test_integer", R"({"shopId":1e3})", false, "floating point"},
        {"test_integer", R"({"shopId":9223372036854775808})", false, "key shopId"},
        {"test_integer", R"({"shopId":1,"shopId":2})", false, "duplicate"},
        {"test_count", R"({"limit":-1})", false, "key limit"},
        {"test_count", R"({"limit":18446744073709551615})", true, R"({"limit":18446744073709551615})"},
        {"test_count", R"({"limit":null})", false, "key limit"},
        {"test_count", "{}", false, "missing required key limit"},
        {"test_bytes", R"({"bytes":[0,1,255]})", true, "3"},
        {"test_bytes", R"({"bytes":[256]})", false, "key bytes"},
        {"test_bytes", R"({"bytes":"AAE="})", false, "key bytes"},
        {"test_record", R"({"input":"bad"})", false, "missing required key id"},
        {"test_record", R"({"id":7,"input":{"api_port":9}})", true, R"({"id":7,"port":9})"},
        {"test_record", R"({"id":7,"input":{"api_port":70000}})", false, "key input"},
        {"test_record", R"({"id":7,"input":{"api_port":1,"api_port":2}})", false, "duplicate field `api_port`"},
        {"test_text_map", R"({"values":{"a":"x","b":"y"}})", true, "2"},
        {"test_text_map", R"({"values":{"a":1}})", false, "key values"},
        {"health", R"({"anything":[1,2]})", true, "\"tarvik-desktop 0.5.0\""},
        {"health", "[]", true, "\"tarvik-desktop 0.5.0\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        Answer a = call_text(c.command, c.args);
        EXPECT_EQ(a.ok, c.ok) << a.value.dump();
        if (c.ok) {
            EXPECT_EQ(a.value.dump(), c.reply_or_error_part);
        } else {
            // The shell's own refusals are bare text naming the command.
            ASSERT_TRUE(a.value.is_string()) << a.value.dump();
            EXPECT_NE(a.value.get<std::string>().find(c.reply_or_error_part), std::string::npos) << a.value.dump();
            EXPECT_NE(a.value.get<std::string>().find(c.command), std::string::npos);
        }
    }
}

TEST_F(DispatchTest, RawBytesFailEveryArgumentRead) {
    // No JSON at all is passed, so the reader fails even though shopId is optional and an empty
    // object would have been accepted.
    Answer a = call("test_integer", std::nullopt);
    ASSERT_FALSE(a.ok);
    EXPECT_NE(a.value.get<std::string>().find("raw bytes"), std::string::npos);
    EXPECT_TRUE(call("health", std::nullopt).ok) << "a command without arguments reads none";
}

TEST_F(DispatchTest, NamesMatchExactly) {
    // Near misses in letter case, trailing space and length, to show that names are neither
    // normalised nor matched by prefix.
    for (const char* name : {"Health", "health ", "healt", "plugin_app", ""}) {
        Answer a = call(name, Json::object());
        ASSERT_FALSE(a.ok) << name;
        EXPECT_EQ(a.value, Json(std::string("Command ") + name + " not found"));
    }
}

TEST_F(DispatchTest, SlowCommandsAnswerLaterWithoutHoldingUpOthers) {
    // test_slow sleeps on the pool; a synchronous call made after it still answers first.
    std::promise<Answer> slow;
    // The future is taken before the call, and the promise outlives the command because
    // slow_f.get() below waits for its reply.
    auto slow_f = slow.get_future();
    bridge->call("test_slow", Json::object(), "main", [&](bool ok, Json v) { slow.set_value({ok, v}); });
    Answer fast = call("health", Json::object());
    EXPECT_TRUE(fast.ok);
    // A wait of zero seconds only polls. Timeout means the slow reply was still pending when
    // health had already answered.
    EXPECT_EQ(slow_f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    Answer later = slow_f.get();
    EXPECT_TRUE(later.ok);
    EXPECT_EQ(later.value, "later");
    // The argument error of a slow command arrives as a rejection after dispatch returned.
    Answer bad = call("test_slow_text", Json::object());
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.value.get<std::string>().find("missing required key url"), std::string::npos);
}

TEST_F(DispatchTest, HangingWaitsAndALongListLeaveTheOtherCommandsAnswering) {
    // Wired as the program wires it: more hanging waits than the pool for waits has threads
    // (the rest queue there), and a long list on a reader connection.
    auto page = std::make_shared<Bridge>(
        std::make_shared<Dispatcher>(state, table(),
                                     Executors{rt.serial_executor(), rt.pool_executor(), rt.pool_executor(), rt.wait_executor()}),
        dir.path(), OpenerOps{});
    std::promise<void> release;
    // Has to come before the first call below, since a hanging command may start waiting as soon
    // as it is dispatched.
    hang_release() = release.get_future().share();
    // Released on every way out, so a failed check does not leave the pools hanging.
    struct Release {
        std::promise<void>& p;
        bool done = false;
        void now() {
            // Setting a promise twice throws, so the flag makes a second call do nothing. The
            // destructor always calls this, also after the explicit release further down.
            if (!std::exchange(done, true)) p.set_value();
        }
        ~Release() { now(); }
    } released{release};
    // Two more than there are wait threads: with 4 threads, 6 commands are issued, 4 block and 2
    // stay queued.
    const std::size_t hanging = rt.sizes().waits + 2;
    // One promise per hanging command plus a last slot, at index hanging, for the list. The
    // callbacks refer to the elements, so the vector must not be resized after this.
    std::vector<std::promise<Answer>> answers(hanging + 1);
    for (std::size_t i = 0; i < hanging; ++i)
        page->call("test_hang", Json::object(), "main", [&, i](bool ok, Json v) { answers[i].set_value({ok, v}); });
    page->call("test_long_list", Json::object(), "main", [&](bool ok, Json v) { answers[hanging].set_value({ok, v}); });
    // Covers a built-in command, a test command with an argument reader and a slow one on the
    // pool, while the waits and the list are still stuck.
    for (const char* command : {"health", "test_integer", "test_slow"}) {
        std::promise<Answer> p;
        auto f = p.get_future();
        page->call(command, Json::object(), "main", [&p](bool ok, Json v) { p.set_value({ok, std::move(v)}); });
        // A bounded wait makes a blocked command a failed check instead of a test that never ends.
        ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << command << " waited";
        EXPECT_TRUE(f.get().ok) << command;
    }
    // Must precede the reads below: until the release no hanging command can answer, and get would
    // block forever.
    released.now();
    for (std::size_t i = 0; i < hanging; ++i) EXPECT_EQ(answers[i].get_future().get().value, "released");
    // The stream arrives as one JSON array, here with the single row it produced.
    EXPECT_EQ(answers[hanging].get_future().get().value, Json::parse(R"([{"n":1}])"));
}

TEST_F(DispatchTest, ConfigCommandsKeepIdentityAndWriteFileFirst) {
    std::string id = state->config->read()->device_id;
    // Read from the state itself, because get_config replies with an empty psk and could not show
    // whether the key survived.
    std::string psk = state->config->read()->psk;
    // Changing the settings needs a user who may set up synchronisation: the initial superuser.
    Answer refused = call_text("set_config", R"({"config":{"device_name":"Касса 1"}})");
    ASSERT_FALSE(refused.ok);
    // A refusal by the operation is an object with a message for the user, unlike the bare text of
    // argument errors.
    EXPECT_EQ(refused.value["message"], "требуется авторизация: требуется вход в систему");
    sign_in_admin();
    Answer a = call_text("set_config", R"({"config":{"device_name":"Касса 1","api_port":19000}})");
    ASSERT_TRUE(a.ok) << a.value.dump();
    Answer got = call("get_config", Json::object());
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.value["device_name"], "Касса 1");
    EXPECT_EQ(got.value["api_port"], 19000);
    EXPECT_EQ(got.value["listen_port"], 7654) << "missing fields take their defaults";
    EXPECT_EQ(got.value["device_id"], id) << "a record without the identity keeps it";
    EXPECT_EQ(got.value["psk"], "") << "the key is never shown";
    EXPECT_EQ(state->config->read()->psk, psk);
    // Loads the file afresh, so the new name is proved to be on disk and not just in memory.
    auto file = load_sync_config(dir.path() / "config.json");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->device_name, "Касса 1");

    // A failed write leaves memory as it was and says why.
    state->config_path = dir.path() / "missing-folder" / "config.json";
    Answer fail_set = call_text("set_config", R"({"config":{"device_name":"другое"}})");
    ASSERT_FALSE(fail_set.ok);
    EXPECT_TRUE(fail_set.value["message"].get<std::string>().starts_with(
        "конфигурация: не удалось сохранить конфигурацию: ввод/вывод: "))
        << fail_set.value.dump();
    EXPECT_EQ(call("get_config", Json::object()).value["device_name"], "Касса 1");
}

TEST_F(DispatchTest, UiSettingsRoundTrip) {
    sign_in_admin();
    Answer defaults = call("get_ui_settings", Json::object());
    ASSERT_TRUE(defaults.ok);
    // Compares the whole text, so a changed default, a new field or a different field order also
    // fails.
    EXPECT_EQ(defaults.value.dump(),
              R"({"theme":null,"logo":null,"background":null,"auto_backup":true,"print_after_create":true,)"
              R"("theme_mode":"light","accent_color":null,"compact_mode":false,"skin":null})");
    // Reading the settings gives defaults without creating the file; the first successful set
    // writes it.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "ui.json"));
    Answer set = call_text("set_ui_settings", R"({"settings":{"theme_mode":"dark","accent_color":" #AbC123 "}})");
    ASSERT_TRUE(set.ok) << set.value.dump();
    EXPECT_TRUE(set.value.is_null());
    Answer got = call("get_ui_settings", Json::object());
    EXPECT_EQ(got.value["theme_mode"], "dark");
    // The colour is stored trimmed and in lower case: " #AbC123 " becomes "#abc123".
    EXPECT_EQ(got.value["accent_color"], "#abc123");
    Answer bad = call_text("set_ui_settings", R"({"settings":{"auto_backup":null}})");
    EXPECT_FALSE(bad.ok);
    // Null for a boolean already fails while the argument is read, hence a bare string. The
    // refusals below pass that stage and come back as objects.
    EXPECT_TRUE(bad.value.is_string());

    // A value the file could not keep is refused by its field, and what was saved stays.
    const std::string saved = test::read_file(dir.path() / "ui.json");
    // Each pair is a settings object and the field its refusal must name. "#12345" has five digits
    // and fails, where the six of "#abc123" were accepted.
    const std::pair<const char*, const char*> refused[] = {
        {R"({"accent_color":"red"})", "accent_color"},
        {R"({"accent_color":"#12345"})", "accent_color"},
        {R"({"theme_mode":"sepia"})", "theme_mode"},
        {R"({"theme":"neon"})", "theme"},
        {R"({"logo":"https://example.org/logo.png"})", "logo"},
    };
    for (const auto& [settings, field] : refused) {
        SCOPED_TRACE(settings);
        Answer r = call_text("set_ui_settings", std::string(R"({"settings":)") + settings + "}");
        EXPECT_FALSE(r.ok);
        ASSERT_TRUE(r.value.is_object()) << r.value.dump();
        EXPECT_NE(r.value.value("message", "").find(std::string("поле ") + field), std::string::npos) << r.value.dump();
    }
    EXPECT_EQ(test::read_file(dir.path() / "ui.json"), saved);
}

TEST_F(DispatchTest, ShellFacilitiesOnlyForTheMainWindow) {
    EXPECT_EQ(call("plugin:app|version", Json::object()).value, "0.5.0");
    // The same command as above, refused purely because of the window label passed with it.
    Answer splash = call("plugin:app|version", Json::object(), "splashscreen");
    EXPECT_FALSE(splash.ok);
    EXPECT_EQ(splash.value, "Command plugin:app|version not allowed by ACL");
    EXPECT_TRUE(call("health", Json::object(), "splashscreen").ok) << "application commands from any window";
    // Being the main window is not enough: this plugin command is refused there as well.
    EXPECT_EQ(call("plugin:window|close", Json::object()).value, "Command plugin:window|close not allowed by ACL");
    Answer l1 = call_text("plugin:event|listen", R"({"event":"sync://updated","target":{"kind":"Any"},"handler":1})");
    Answer l2 = call_text("plugin:event|listen", R"({"event":"sync://updated","target":{"kind":"Any"},"handler":2})");
    ASSERT_TRUE(l1.ok && l2.ok);
    // Two listeners on the same event need different ids, or the page could not tell one from the
    // other.
    EXPECT_NE(l1.value, l2.value);
}

TEST_F(DispatchTest, OpenerScopes) {
    std::vector<std::string> opened;
    bridge = std::make_shared<Bridge>(
        dispatcher, dir.path(),
        OpenerOps{[&](const std::filesystem::path& p) -> Status {
                      opened.push_back(p.string());
                      return {};
                  },
                  [&](const std::string& u) -> Status {
                      opened.push_back(u);
                      return {};
                  },
                  [&](const std::filesystem::path& p) -> Status {
                      opened.push_back("reveal:" + p.string());
                      return {};
                  }});
    std::filesystem::create_directories(dir.path() / "exports");
    test::write_file(dir.path() / "exports" / "a.pdf", "%PDF");
    const std::string data = dir.path().string();
    struct Case {
        std::string command;
        Json args;
        bool ok;
    };
    // exports and attachments are the allowed folders. exportsX shares only the leading characters
    // of a permitted name, and exports/../config.json starts inside but resolves outside, so both
    // are refused. Opening accepts the attachment although the test never creates it, whereas
    // revealing requires the item to exist.
    const Case cases[] = {
        {"plugin:opener|open_path", {{"path", data + "/exports/a.pdf"}}, true},
        {"plugin:opener|open_path", {{"path", data + "/exports"}}, true},
        {"plugin:opener|open_path", {{"path", data + "/attachments/client/x.png"}}, true},
        {"plugin:opener|open_path", {{"path", data + "/exports/../config.json"}}, false},
        {"plugin:opener|open_path", {{"path", data + "/exportsX/a.pdf"}}, false},
        {"plugin:opener|open_path", {{"path", "/etc/passwd"}}, false},
        {"plugin:opener|open_url", {{"url", "https://example.org/help"}}, true},
        {"plugin:opener|open_url", {{"url", "mailto:shop@example.org"}}, true},
        {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}}, false},
        {"plugin:opener|reveal_item_in_dir", {{"paths", Json::array({data + "/exports/missing.pdf"})}}, false},
        {"plugin:opener|reveal_item_in_dir", {{"paths", Json::array({data + "/exports/a.pdf"})}}, true},
        {"plugin:opener|reveal_item_in_dir", {{"paths", Json::array({data + "/exports"})}}, true},
        {"plugin:opener|reveal_item_in_dir", {{"paths", Json::array({data + "/exports/../exports/a.pdf"})}}, true},
    };
    for (const auto& c : cases) {
        Answer a = call(c.command, c.args);
        EXPECT_EQ(a.ok, c.ok) << c.command << " " << c.args.dump() << " -> " << a.value.dump();
    }
    Answer refused = call("plugin:opener|open_url", Json{{"url", "file:///x"}});
    EXPECT_EQ(refused.value, "Not allowed to open url file:///x");
    Answer missing = call("plugin:opener|reveal_item_in_dir", Json{{"paths", Json::array({data + "/exports/nope"})}});
    // Inside a permitted folder a missing item gets its own message, distinct from the refusal for
    // paths outside.
    EXPECT_EQ(missing.value, "path doesn't exist");

    // Revealing keeps to the same two folders, judged on the resolved path; what exists
    // elsewhere is refused without being shown.
    std::filesystem::create_directory_symlink("/etc", dir.path() / "exports" / "etc");
    // Drops what the accepted cases above recorded, so that the emptiness check below speaks for
    // these refusals alone.
    opened.clear();
    // Besides absolute paths outside the folders, the list holds the relative exports/a.pdf, which
    // is refused too. The message repeats the path as it was sent, not as resolved.
    for (const std::string& outside : {data + "/tarvik.db", data + "/exports/../tarvik.db", std::string("/etc/passwd"),
                                       data + "/exports/etc/passwd", std::string("exports/a.pdf")}) {
        Answer refused_reveal = call("plugin:opener|reveal_item_in_dir", Json{{"paths", Json::array({outside})}});
        EXPECT_FALSE(refused_reveal.ok) << outside;
        EXPECT_EQ(refused_reveal.value, "Not allowed to reveal path " + outside);
    }
    EXPECT_TRUE(opened.empty());
    Json roundabout = {{"paths", Json::array({data + "/exports/../exports/a.pdf"})}};
    ASSERT_TRUE(call("plugin:opener|reveal_item_in_dir", roundabout).ok);
    // The callback receives the resolved path: exports/../exports/a.pdf arrives as exports/a.pdf.
    EXPECT_EQ(opened, std::vector<std::string>{"reveal:" + data + "/exports/a.pdf"});
}

// Checks the generated window list by position, so the order of the two entries matters. Their
// labels are the same names the bridge tests pass as the calling window.
TEST(AppContext, TwoWindowsSplashFirst) {
    auto c = generate_app_context_on_start_thread();
    EXPECT_EQ(c.identifier, "com.tarvik.crm");
    EXPECT_EQ(c.version, "0.5.0");
    ASSERT_EQ(c.windows.size(), 2u);
    const auto& splash = c.windows[0];
    const auto& main = c.windows[1];
    EXPECT_EQ(splash.label, "splashscreen");
    EXPECT_TRUE(splash.visible && splash.always_on_top && splash.skip_taskbar && !splash.decorated && !splash.resizable);
    EXPECT_EQ(main.label, "main");
    // The main window starts hidden, while the splash screen is visible from the start.
    EXPECT_FALSE(main.visible);
    EXPECT_EQ(main.min_size, (std::pair{1024, 700}));
    EXPECT_EQ(main.page, "index.html");
}
