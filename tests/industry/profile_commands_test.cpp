// The profile commands through the real dispatcher, on a store over temporary folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "app/commands.h"
#include "core/config.h"
#include "db/migrations.h"
#include "profiles/store.h"
#include "shell/dispatcher.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Runs the profile commands by name with JSON arguments and checks the reply, the selection held
// in memory and the bytes of profile.json against each other. A call goes through the dispatcher
// to the command table, which works on the AppState that the fixture shares with it. Profiles come
// from two folders, the bundled one and an overlay that tests write into and that wins for the
// same id. A change of folders or of the json path takes effect only at the next restart, which
// builds a new store.
struct Reply {
    bool ok = false;
    json::Json value;
    std::string message() const { return value.is_object() ? value.value("message", "") : value.dump(); }
};

// The members depend on their order: the paths are derived from tmp_, which therefore comes first,
// and dispatcher_ and state_ come last, so they are destroyed while the folder object still
// exists.
class ProfileCommands : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = db::open_database(tmp_.file("tarvik.db"));
        ASSERT_TRUE(db) << db.error().display();
        state_ = std::make_shared<AppState>(build_app_state(std::move(*db), SyncConfig::json_defaults(),
                                                            tmp_.path() / "config.json", tmp_.path() / "tarvik.db"));
        // Both executors run the work at once on the calling thread. call relies on this: the
        // reply is written into its local variable by reference, so it must have arrived before
        // dispatch returns.
        auto inline_exec = [](std::function<void()> f) { f(); };
        dispatcher_ = std::make_unique<shell::Dispatcher>(state_, app::command_table(), inline_exec,
                                                          inline_exec);
        restart();
        // Changing the profile needs somebody signed in: the owner, who holds every right.
        ok("register_owner", R"({"input":{"username":"owner","password":"owner-secret"}})");
    }
    // A new store over the same folders, as a new start of the program builds it.
    void restart(bool has_data = false) {
        auto store = profiles::init_profiles_store(dirs_, json_, has_data);
        ASSERT_TRUE(store) << store.error().display();
        // Only the profiles store is replaced. The database and the signed-in owner stay, so a
        // test can go on calling commands without signing in again.
        state_->profiles = *store;
    }
    void put(const fs::path& dir, const std::string& id, const std::string& text) {
        fs::path p = dir / (id + ".json");
        // The id brings a folder of its own, as in "retail/zzz", which becomes retail/zzz.json, so
        // that folder may have to be made first.
        fs::create_directories(p.parent_path());
        test::write_file(p, text);
    }
    Reply call(std::string_view name, std::string_view args = "{}") {
        auto parsed = json::parse_strict(args);
        EXPECT_TRUE(parsed) << args;
        Reply out;
        shell::Call c{std::string(name), parsed ? std::optional<json::Json>(*parsed) : std::nullopt, "main",
                      [&out](bool ok, json::Json v) { out = {ok, std::move(v)}; }};
        EXPECT_TRUE(dispatcher_->dispatch(std::move(c))) << name;
        return out;
    }
    json::Json ok(std::string_view name, std::string_view args = "{}") {
        auto r = call(name, args);
        EXPECT_TRUE(r.ok) << name << " " << args << ": " << r.value.dump();
        return r.value;
    }

    test::TempDir tmp_;
    fs::path data_ = tmp_.path() / "data";
    fs::path overlay_ = data_ / "profiles";
    fs::path json_ = data_ / "profile.json";
    profiles::ProfileDirs dirs_{test::source_profiles_dir(), overlay_};
    std::shared_ptr<AppState> state_;
    std::unique_ptr<shell::Dispatcher> dispatcher_;
};

TEST_F(ProfileCommands, ListsTheBundledPresetsById) {
    json::Json list = ok("list_profiles");
    ASSERT_EQ(list.size(), 25u);
    EXPECT_EQ(list[0].dump(),
              R"({"id":"beauty/barber","cluster":"beauty","subtype":"barber","name":"Парикмахерская",)"
              R"("description":"Парикмахерские и барбершопы: записи клиентов, услуги и мастера","is_default":false})");
    int defaults = 0;
    // Starting at 1 lets each entry be compared with the one before it; a strict less-than rules
    // out duplicate ids as well as a wrong order. Entry 0 is left out of the count of defaults,
    // but its is_default is already fixed as false by the text above.
    for (std::size_t i = 1; i < list.size(); ++i) {
        EXPECT_LT(list[i - 1]["id"].get<std::string>(), list[i]["id"].get<std::string>());
        if (list[i]["is_default"].get<bool>()) {
            ++defaults;
            EXPECT_EQ(list[i]["id"], "retail/shop");
        }
    }
    EXPECT_EQ(defaults, 1);
    // An overlay profile replaces the bundled one and a new one joins the list.
    put(overlay_, "retail/shop", R"({"name": "Новый магазин"})");
    put(overlay_, "retail/zzz", R"({"name": "z"})");
    list = ok("list_profiles");
    // 25 bundled and one new: retail/shop takes the place of the bundled entry and adds nothing.
    ASSERT_EQ(list.size(), 26u);
    auto shop = std::ranges::find_if(list, [](const json::Json& d) { return d["id"] == "retail/shop"; });
    ASSERT_NE(shop, list.end());
    EXPECT_EQ((*shop)["name"], "Новый магазин");
    // The overlay file gives only a name, and the flag of the bundled profile is not carried over:
    // a profile is replaced whole, not merged.
    EXPECT_EQ((*shop)["is_default"], false);

    // Neither folder exists; that must give an empty list, not an error.
    dirs_ = {tmp_.path() / "none", tmp_.path() / "none2"};
    restart();
    EXPECT_EQ(ok("list_profiles").dump(), "[]");
}

TEST_F(ProfileCommands, ApplyingSelectsAndSurvivesARestart) {
    EXPECT_EQ(ok("profile_status").dump(), R"({"selected":null,"meta":null})");
    // A null id asks for the selected profile, and there is none yet. Asking must not create
    // profile.json either.
    Reply none = call("get_profile", R"({"id": null})");
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.message(), "не найдено: профиль не выбран");
    EXPECT_FALSE(fs::exists(json_));

    json::Json applied = ok("apply_profile", R"({"id": "beauty/salon"})");
    EXPECT_EQ(applied["id"], "beauty/salon");
    EXPECT_EQ(applied["labels"]["entity"]["client"], "Гость");
    // The file is compared byte for byte, so its indent, key order and missing final newline are
    // fixed here too.
    EXPECT_EQ(test::read_file(json_),
              "{\n  \"selected\": \"beauty/salon\",\n  \"installed_version\": \"1.0.0\",\n  \"last_check_at\": null\n}");

    restart(true);
    json::Json status = ok("profile_status");
    EXPECT_EQ(status.dump(),
              R"({"selected":"beauty/salon","meta":{"id":"beauty/salon","cluster":"beauty","subtype":"salon",)"
              R"("name":"Салон красоты","description":"Визиты гостей, услуги и мастера салона красоты","is_default":false}})");
    EXPECT_EQ(ok("get_profile").dump(), applied.dump());
    // Another profile by id, the selection untouched.
    EXPECT_EQ(ok("get_profile", R"({"id": "services/tire"})")["name"], "Шиномонтаж");
    EXPECT_EQ(ok("profile_status")["selected"], "beauty/salon");
    Reply bad_id = call("get_profile", R"({"id": "../x"})");
    EXPECT_EQ(bad_id.message(), "небезопасный id профиля: «../x»");
}

TEST_F(ProfileCommands, ApplyKeepsTheLastCheckAndTakesTheOverlayVersion) {
    // The time is set in memory only. Applying has to keep it there and also carry it into the
    // file, which is why both are compared below.
    state_->profiles->selection.write()->last_check_at = "2026-02-01T10:00:00+00:00";
    put(overlay_, "retail/only", R"({"profile_version": "2.5.0", "name": "o"})");
    ok("apply_profile", R"({"id": "retail/only"})");
    EXPECT_EQ(*state_->profiles->selection.read(),
              (profiles::StoredSelection{"retail/only", "2.5.0", "2026-02-01T10:00:00+00:00"}));
    EXPECT_EQ(*profiles::read_selection_file(json_), *state_->profiles->selection.read());
}

TEST_F(ProfileCommands, ApplyRefusals) {
    ok("apply_profile", R"({"id": "retail/shop"})");
    std::string before = test::read_file(json_);
    // This profile exists but cannot be parsed, so it must be reported as a configuration error
    // and not as missing.
    put(overlay_, "retail/broken", "{");
    struct Case {
        const char* args;
        const char* message_start;
    };
    const Case cases[] = {
        {R"({"id": ""})", "не найдено: профиль «» не найден"},
        {R"({"id": "Retail/shop"})", "не найдено: профиль «Retail/shop» не найден"},
        {R"({"id": "a/b/c"})", "не найдено: профиль «a/b/c» не найден"},
        {R"({"id": "retail/none"})", "не найдено: профиль «retail/none» не найден"},
        {R"({"id": "retail/broken"})", "конфигурация: не удалось разобрать профиль "},
    };
    for (const Case& c : cases) {
        Reply r = call("apply_profile", c.args);
        EXPECT_FALSE(r.ok) << c.args;
        EXPECT_TRUE(r.message().starts_with(c.message_start)) << r.message();
    }
    // Without an id get_profile falls back to the selected profile; apply_profile has nothing to
    // fall back to and must refuse.
    EXPECT_FALSE(call("apply_profile", "{}").ok);
    EXPECT_EQ(test::read_file(json_), before);
    EXPECT_EQ(ok("profile_status")["selected"], "retail/shop");
}

TEST_F(ProfileCommands, AFailedWriteLeavesTheSelection) {
    // A file where the folder of profile.json should be: no one can write there.
    fs::path blocker = tmp_.path() / "blocker";
    test::write_file(blocker, "");
    json_ = blocker / "profile.json";
    restart();
    // Set directly, since no command could store a selection under this path. If the new choice
    // reached memory although the write had failed, the status below would show beauty/spa.
    state_->profiles->selection.write()->selected = "retail/shop";
    Reply r = call("apply_profile", R"({"id": "beauty/spa"})");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.message().starts_with("ввод/вывод: ")) << r.message();
    EXPECT_EQ(ok("profile_status")["selected"], "retail/shop");
}

TEST_F(ProfileCommands, StatusReportsAProfileRemovedWhileRunning) {
    put(overlay_, "retail/temp", R"({"name": "t"})");
    ok("apply_profile", R"({"id": "retail/temp"})");
    fs::remove(overlay_ / "retail" / "temp.json");
    // The selection still names the profile, but its file is gone: the status must fail with the
    // id and not answer with an empty meta.
    Reply r = call("profile_status");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message(), "не найдено: профиль «retail/temp» не найден");
}

}  // namespace
}  // namespace tarvik
