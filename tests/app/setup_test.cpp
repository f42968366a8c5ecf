#include <gtest/gtest.h>

#include <set>

#include "app/setup.h"
#include "core/app_meta.h"
#include "db/migrations.h"
#include "support/test_support.h"

using namespace tarvik;
namespace fs = std::filesystem;

TEST(Setup, FirstStartPreparesTheDataFolder) {
    test::TempDir dir;
    test::ScopedEnv xdg("XDG_DATA_HOME", dir.path().c_str());
    auto st = app::setup_app(dir.path() / "install");
    ASSERT_TRUE(st) << st.error().display();
    fs::path data = dir.path() / "com.tarvik.crm";
    EXPECT_EQ(st->data_dir, data);
    EXPECT_TRUE(fs::exists(data / "tarvik.db"));
    EXPECT_TRUE(fs::exists(data / "config.json"));
    EXPECT_FALSE(fs::exists(data / "ui.json"));
    {
        auto conn = lock_db(st->state);
        EXPECT_EQ(*db::schema_version(*conn), 12);
        EXPECT_EQ(*conn->scalar_int("SELECT COUNT(*) FROM users WHERE is_superuser = 1"), 1);
        EXPECT_FALSE(*get_app_meta(*conn, meta_keys::kImportDone));
    }
    std::string device = st->state.config->read()->device_id;
    // A second start keeps the identity.
    auto again = app::setup_app(dir.path() / "install");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->state.config->read()->device_id, device);
}

TEST(Setup, DataFolderThatCannotBeMadeEndsTheStart) {
    test::TempDir dir;
    test::write_file(dir.path() / "blocker", "a file where the folder should be");
    test::ScopedEnv xdg("XDG_DATA_HOME", (dir.path() / "blocker").c_str());
    auto st = app::setup_app(dir.path());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, ErrorKind::Io);
}

TEST(Setup, QrFilesAreCopiedOnceAndChosenByName) {
    test::TempDir dir;
    fs::path src = dir.path() / "install" / "resources" / "qr";
    fs::create_directories(src);
    for (const char* name : {"qr_map.json", "a.png", "b.PNG", "c.jpeg", "QR_MAP.JSON", "notes.txt"})
        test::write_file(src / name, std::string("v1 ") + name);
    fs::create_directories(src / "sub.png");
    fs::path data = dir.path() / "data";
    app::copy_qr_resources(dir.path() / "install", data);
    std::set<std::string> copied;
    for (const auto& e : fs::directory_iterator(data / "qr")) copied.insert(e.path().filename().string());
    EXPECT_EQ(copied, (std::set<std::string>{"qr_map.json", "a.png", "b.PNG", "c.jpeg"}));

    // A newer installation never overwrites what was copied.
    test::write_file(src / "a.png", "v2");
    app::copy_qr_resources(dir.path() / "install", data);
    EXPECT_EQ(test::read_file(data / "qr" / "a.png"), "v1 a.png");
}

TEST(Setup, BusinessDataCountsDeletedRows) {
    test::TempDir dir;
    auto db = *db::open_database(dir.file("tarvik.db"));
    EXPECT_FALSE(*app::database_has_data(db));
    ASSERT_TRUE(db.execute("INSERT INTO clients (record_uid, updated_utc, device_id, deleted, full_name, phone, shop_id, "
                           "created_at, updated_at) VALUES ('u', 't', 'd', 1, 'n', 'p', 1, 'c', 'c')"));
    EXPECT_TRUE(*app::database_has_data(db));
}
