/*
 * Runs application start-up against throwaway folders and checks what lands on disk: the database,
 * the config, the QR images and their permission bits. Tests that start the application set
 * XDG_DATA_HOME first, since the data folder is resolved beneath it during setup_app. The two
 * tests on permissions share expect_private, which must run while the returned state is alive,
 * because SQLite's side files go away with the last connection. The failure cases check the error
 * instead: its kind, or the path it shows.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>

#include "app/setup.h"
#include "clients/attachments.h"
#include "db/app_meta.h"
#include "db/migrations.h"
#include "support/test_support.h"

using namespace tarvik;
namespace fs = std::filesystem;

namespace {

using test::OpenUmask;

// The mask drops the set-id and sticky bits, so results compare directly with values such as 0700.
// A missing path does not throw here but reads as 0777, which is why callers check existence
// separately.
fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;
// 0600 plus the two read bits gives 0644.
constexpr fs::perms kReadableByAll = kOwnerOnly | fs::perms::group_read | fs::perms::others_read;

// The modes a started installation has, with its connection still open.
void expect_private(const fs::path& data) {
    EXPECT_EQ(mode_of(data), fs::perms::owner_all);
    // The -wal and -shm files exist while a WAL connection is open; SQLite removes them on the
    // last clean close.
    for (const char* file : {"tarvik.db", "tarvik.db-wal", "tarvik.db-shm", "config.json"}) {
        // A fatal assertion leaves this helper alone; the calling test carries on after it.
        ASSERT_TRUE(fs::exists(data / file)) << file;
        EXPECT_EQ(mode_of(data / file), kOwnerOnly) << file;
    }
    // A copy added now, in a folder made now.
    clients::AttachmentBytesInput in{"lead", 1, "a.txt", "YQ==", false};
    auto staged = clients::stage_attachment_bytes(data, in);
    ASSERT_TRUE(staged) << staged.error().display();
    // Both levels are checked because the parent folder is made by the same call as the one for
    // "lead".
    for (const fs::path& dir : {data / "attachments", data / "attachments" / "lead"})
        EXPECT_EQ(mode_of(dir), fs::perms::owner_all) << dir;
    EXPECT_EQ(mode_of(staged->copy.path()), kOwnerOnly);
}

}  // namespace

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
        // The block ends the life of conn before the second start below opens the same database.
        auto conn = lock_db(st->state);
        EXPECT_EQ(*db::schema_version(*conn), db::kSchemaVersion);
        EXPECT_EQ(*conn->scalar_int("SELECT COUNT(*) FROM users WHERE is_superuser = 1"), 1);
        EXPECT_FALSE(*get_app_meta(*conn, meta_keys::kImportDone));
    }
    // Copied into a string, so the comparison does not depend on the first state's config.
    std::string device = st->state.config->read()->device_id;
    // A second start keeps the identity.
    auto again = app::setup_app(dir.path() / "install");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->state.config->read()->device_id, device);
}

TEST(Setup, DataFolderThatCannotBeMadeEndsTheStart) {
    test::TempDir dir;
    test::write_file(dir.path() / "blocker", "a file where the folder should be");
    // The variable names a regular file, so no folder can be created beneath it.
    test::ScopedEnv xdg("XDG_DATA_HOME", (dir.path() / "blocker").c_str());
    auto st = app::setup_app(dir.path());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, ErrorKind::Io);
}

TEST(Setup, QrFilesAreCopiedOnceAndChosenByName) {
    test::TempDir dir;
    fs::path src = dir.path() / "install" / "resources" / "qr";
    fs::create_directories(src);
    // The image extension matches in either case (b.PNG is copied), while the map's name must
    // match exactly (QR_MAP.JSON is not). The two spellings need a case-sensitive file system to
    // be separate files.
    for (const char* name : {"qr_map.json", "a.png", "b.PNG", "c.jpeg", "QR_MAP.JSON", "notes.txt"})
        test::write_file(src / name, std::string("v1 ") + name);
    // A folder with an image's name must be skipped, so the test is on the kind of entry as well
    // as on the extension.
    fs::create_directories(src / "sub.png");
    fs::path data = dir.path() / "data";
    app::copy_qr_resources(dir.path() / "install", data);
    std::set<std::string> copied;
    // Directory order is unspecified, hence the set.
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
    // The row is marked deleted = 1 and is the sole client, so the answer flips to true on a
    // deleted row alone.
    ASSERT_TRUE(db.execute("INSERT INTO clients (record_uid, updated_utc, device_id, deleted, full_name, phone, shop_id, "
                           "created_at, updated_at) VALUES ('u', 't', 'd', 1, 'n', 'p', 1, 'c', 'c')"));
    EXPECT_TRUE(*app::database_has_data(db));
}

TEST(Setup, AFirstStartMakesEverythingTheOwnersAlone) {
    // Comes before anything is created: under a umask such as 077 the system itself would strip
    // the group and other bits, and the mode checks would prove nothing about setup.
    OpenUmask umask;
    test::TempDir dir;
    test::ScopedEnv xdg("XDG_DATA_HOME", dir.path().c_str());
    auto st = app::setup_app(dir.path() / "install");
    ASSERT_TRUE(st) << st.error().display();
    expect_private(st->data_dir);
}

TEST(Setup, WhatAnEarlierVersionLeftReadableIsTightened) {
    OpenUmask umask;
    test::TempDir dir;
    test::ScopedEnv xdg("XDG_DATA_HOME", dir.path().c_str());
    const fs::path data = dir.path() / "com.tarvik.crm";
    const fs::path copies = data / "attachments" / "client";
    fs::create_directories(copies);
    // The connection is a temporary that closes at once, so setup_app below opens an existing
    // database.
    ASSERT_TRUE(db::open_database((data / "tarvik.db").string()));
    test::write_file(data / "config.json", R"({"device_id":"d","psk":"k"})");
    test::write_file(data / "ui.json", R"({"theme":"dark"})");
    test::write_file(copies / "old.png", "png");
    // Folders get 0755 and files 0644, set explicitly because fs::permissions is not subject to
    // the umask.
    for (const fs::path& d : {data, data / "attachments", copies})
        fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    for (const fs::path& f : {data / "tarvik.db", data / "config.json", data / "ui.json", copies / "old.png"})
        fs::permissions(f, kReadableByAll);

    auto st = app::setup_app(dir.path() / "install");
    ASSERT_TRUE(st) << st.error().display();
    expect_private(data);
    EXPECT_EQ(mode_of(copies), fs::perms::owner_all);
    EXPECT_EQ(mode_of(copies / "old.png"), kOwnerOnly);
    EXPECT_EQ(mode_of(data / "ui.json"), kOwnerOnly);
    // Tightening the mode must leave the content as it was, byte for byte.
    EXPECT_EQ(test::read_file(data / "config.json"), R"({"device_id":"d","psk":"k"})");
}

TEST(Setup, AStartThatFailsNamesTheFile) {
    struct Case {
        const char* name;
        const char* file;  // in the data folder; empty for the folder itself
        std::function<void(const fs::path& data)> make;
    };
    const Case cases[] = {
        {"data folder is a file", "", [](const fs::path& d) { test::write_file(d, "a file"); }},
        {"database is a folder", "tarvik.db", [](const fs::path& d) { fs::create_directories(d / "tarvik.db"); }},
        {"config is a folder", "config.json", [](const fs::path& d) { fs::create_directories(d / "config.json"); }},
        {"config is a FIFO", "config.json",
         [](const fs::path& d) {
             fs::create_directories(d);
             // ASSERT_EQ returns from the lambda only, which is why the lambda must return void.
             ASSERT_EQ(::mkfifo((d / "config.json").c_str(), 0600), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::ScopedEnv xdg("XDG_DATA_HOME", dir.path().c_str());
        const fs::path data = dir.path() / "com.tarvik.crm";
        // Appending an empty name would add a trailing slash, and the search for the path plus ":"
        // would then miss.
        const fs::path file = *c.file ? data / c.file : data;
        c.make(data);
        // A start that waits on the FIFO is let go by opening its other end, so it fails here
        // instead of hanging.
        auto done = std::async(std::launch::async, [&] { return app::setup_app(dir.path() / "install"); });
        if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the start waits on " << file;
            // A reader blocked in open() on a FIFO wakes when a writer appears. O_NONBLOCK makes
            // this open fail instead of blocking when no reader is there, and the close gives the
            // reader end of file.
            int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
        auto st = done.get();
        ASSERT_FALSE(st);
        const std::string shown = st.error().display();
        // The colon pins the whole path: for the folder case, a message about a file inside the
        // folder would not match.
        EXPECT_NE(shown.find(file.string() + ":"), std::string::npos) << shown;
    }
}
