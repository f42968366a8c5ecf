// Copies of the database through the real commands on a real file: a copy made while rows are
// being written is whole and holds every row committed before it began, names and pruning,
// the list, the daily check, the path checks, the rights, and the daily task.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "core/ui_settings.h"
#include "exchange/backups.h"
#include "exchange/restore.h"
#include "users/users_app.h"

using namespace tarvik;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Masks off the file type bits, so a folder compares as plain 0700 and a file as 0600. When stat
// fails the expectation is recorded and the zeroed struct makes the result 0, so the caller's
// comparison fails too.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

void touch(const fs::path& p, std::string_view text = "x") { test::write_file(p, std::string(text)); }

// The error_code form of the iterator turns a missing folder into an empty list instead of an
// exception. Directory order is unspecified, hence the sort; it goes by bytes, where '-' comes
// before '.', so "x-1.db" stands ahead of "x.db".
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class Backups : public test::UsersApp {
protected:
    void SetUp() override {
        UsersApp::SetUp();
        owner();
        shop_ = make_shop("Центр");
    }
    fs::path folder() { return exchange::backups_dir(state().db_path); }
    // Holds the database lock for a single insert that commits by itself, so a backup on another
    // thread can get in between two calls. The same text goes into record_uid and full_name, which
    // lets the tests find a row's number again in its name.
    void add_client(int n) {
        auto db = lock_db(state());
        auto r = db->execute(
            "INSERT INTO clients (record_uid, updated_utc, device_id, full_name, phone, shop_id, created_at, updated_at) "
            "VALUES (?1, 't', 'd', ?1, '+7 900 000-00-00', ?2, 't', 't')",
            fmt::format("client-{}", n), shop_);
        ASSERT_TRUE(r) << r.error().display();
    }
    std::int64_t shop_ = 0;
};

TEST_F(Backups, ACopyTakenDuringWritesIsWholeAndHoldsEveryRowCommittedBeforeIt) {
    std::atomic<int> committed{0};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // The counter is raised after add_client returns, so it may lag behind the database by a
        // row but doesn't run ahead of it. That makes it a lower bound for what a copy must hold.
        for (int i = 1; !stop; ++i) {
            add_client(i);
            committed = i;
        }
    });
    while (committed < 200) std::this_thread::sleep_for(1ms);
    // Read before the command starts: these rows were committed earlier, so the copy has to
    // contain them. Rows added between this line and the start of the copy may appear too, which
    // is why the check below is >= and not ==.
    int before = committed;
    auto reply = ok("backup_db", R"({"manual":true})");
    // The writer is stopped and joined before the first ASSERT. An ASSERT that fails returns from
    // the test, and destroying a thread that is still joinable would end the whole process.
    stop = true;
    writer.join();

    fs::path copy = reply.get<std::string>();
    EXPECT_EQ(copy.parent_path(), folder());
    EXPECT_TRUE(std::regex_match(copy.filename().string(), std::regex(R"(tarvik_\d{8}_\d{6}\.db)"))) << copy;
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_EQ(mode_of(copy), 0600u);
    // A file alone: no log beside it, and it does not ask for one.
    EXPECT_EQ(names_in(folder()), std::vector<std::string>{copy.filename().string()});
    // Opened through the same check that a copy is meant to pass, and kept open for the queries
    // below, so that the later look at the folder also shows whether opening it left files beside
    // it.
    auto db = exchange::open_checked_copy(copy);
    ASSERT_TRUE(db) << db.error().display();
    EXPECT_EQ(*db->scalar_int("SELECT COUNT(*) FROM clients WHERE full_name LIKE 'client-%'") >= before, true);
    // The rows are the writer's first ones in order, none missing in between.
    EXPECT_EQ(*db->scalar_int("SELECT MAX(CAST(substr(full_name, 8) AS INTEGER)) FROM clients WHERE full_name LIKE 'client-%'"),
              *db->scalar_int("SELECT COUNT(*) FROM clients WHERE full_name LIKE 'client-%'"));
    // In "delete" mode SQLite needs no -wal or -shm file next to the database, so a copy can be
    // moved or read as one file. The count of names after this query confirms that reading made
    // none.
    auto mode = db->query("PRAGMA journal_mode");
    ASSERT_TRUE(mode && *mode->step());
    EXPECT_EQ(mode->col_text(0), "delete");
    EXPECT_EQ(names_in(folder()).size(), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'backup' AND action = 'create' "
                    "AND changes = '{\"manual\":true}'"),
              1);
}

TEST_F(Backups, NamesInOneSecondTakeSuffixesAndPruningKeepsTheNewestOfEachKind) {
    fs::create_directories(folder());
    touch(folder() / "a.db");
    // The suffix goes before the extension and counts up until a name is free: a.db is taken, so
    // a-1.db, then a-2.db. A name without an extension gets ".db" along with its suffix.
    EXPECT_EQ(exchange::unique_backup_path(folder(), "a.db"), folder() / "a-1.db");
    touch(folder() / "a-1.db");
    EXPECT_EQ(exchange::unique_backup_path(folder(), "a.db"), folder() / "a-2.db");
    touch(folder() / "noext");
    EXPECT_EQ(exchange::unique_backup_path(folder(), "noext"), folder() / "noext-1.db");
    // The three helper files are taken away so that the folder holds just the names set up for
    // pruning, and the expected list below can be complete.
    fs::remove(folder() / "a.db");
    fs::remove(folder() / "a-1.db");
    fs::remove(folder() / "noext");

    // Eleven copies of one second and two of the next: the -1 copy sorts before its plain one.
    for (int d = 1; d <= 10; ++d) touch(folder() / fmt::format("tarvik_20250101_0000{:02}.db", d));
    touch(folder() / "tarvik_20250101_000010-1.db");
    touch(folder() / "tarvik_20250101_000011.db");
    // Safety copies are counted apart from the ordinary ones and three are kept: of 01 to 05, the
    // first two go. Neither kind uses up the places of the other.
    for (int d = 1; d <= 5; ++d) touch(folder() / fmt::format("restore_safety_20250101_0000{:02}.db", d));
    // A foreign name and one with an upper-case extension belong to neither kind, so pruning must
    // leave both where they are.
    touch(folder() / "other.db");
    touch(folder() / "tarvik_upper.DB");
    exchange::prune_backups(folder());

    auto left = names_in(folder());
    std::vector<std::string> expected{"other.db"};
    for (int d = 3; d <= 5; ++d) expected.push_back(fmt::format("restore_safety_20250101_0000{:02}.db", d));
    for (int d = 3; d <= 9; ++d) expected.push_back(fmt::format("tarvik_20250101_0000{:02}.db", d));
    expected.push_back("tarvik_20250101_000010-1.db");
    expected.push_back("tarvik_20250101_000010.db");
    expected.push_back("tarvik_20250101_000011.db");
    expected.push_back("tarvik_upper.DB");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);

    // A new copy prunes as well: still ten of ours.
    ok("backup_db", R"({"manual":false})");
    int ours = 0;
    // The test of the name is added as 0 or 1. tarvik_upper.DB does not count, since ends_with
    // minds the case. The new copy makes eleven for a moment, and the oldest makes way for it.
    for (const auto& n : names_in(folder())) ours += n.starts_with("tarvik_") && n.ends_with(".db");
    EXPECT_EQ(ours, 10);
}

TEST_F(Backups, TheListShowsEveryDbFileNewestFirstAndCreatesNothing) {
    // Asked before any copy exists: the answer is an empty array rather than an error, and reading
    // the list must not create the folder.
    EXPECT_EQ(ok("list_backups"), json::Json::array());
    EXPECT_FALSE(fs::exists(folder()));

    // A folder whose name ends in .db. With the upper-case extension and the unfinished .part file
    // below it makes three entries that the list has to pass over, leaving old.db, the safety copy
    // and the one made by the command.
    fs::create_directories(folder() / "sub.db");
    touch(folder() / "old.db");
    // Set two days back so that its place is certain: the list goes by the time of the file, and
    // old.db must come last.
    fs::last_write_time(folder() / "old.db", fs::file_time_type::clock::now() - 48h);
    touch(folder() / "restore_safety_20250101_000000.db");
    touch(folder() / "shout.DB");
    touch(folder() / "tarvik_x.db.part");
    auto made = ok("backup_db", R"({"manual":true})").get<std::string>();
    auto list = ok("list_backups");
    ASSERT_EQ(list.size(), 3u) << list.dump();
    EXPECT_EQ(list[2]["path"], (folder() / "old.db").string());
    for (const auto& e : list) {
        EXPECT_EQ(e.size(), 3u);
        EXPECT_TRUE(std::regex_match(e["created_at"].get<std::string>(),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d)")))
            << e.dump();
    }
    // Equal times are allowed, because the two newer files are made moments apart and nothing here
    // says which of them comes first.
    EXPECT_EQ(list[0]["created_at"] >= list[1]["created_at"], true);
    bool listed = false;
    for (const auto& e : list) listed = listed || (e["path"] == made && e["size_bytes"].get<std::int64_t>() == static_cast<std::int64_t>(fs::file_size(made)));
    EXPECT_TRUE(listed);
}

TEST_F(Backups, TheDailyCopyIsDueADayAfterTheNewestOfOurs) {
    // Taken once and used for both the file times and the question, so the border of 24 hours is
    // exact and does not move with the speed of the test.
    auto now = fs::file_time_type::clock::now();
    fs::create_directories(folder());
    EXPECT_TRUE(exchange::daily_backup_due(folder(), now));
    touch(folder() / "restore_safety_20250101_000000.db");
    touch(folder() / "mine.db");
    EXPECT_TRUE(exchange::daily_backup_due(folder(), now)) << "neither counts";
    fs::path copy = folder() / "tarvik_20250101_000000.db";
    touch(copy);
    // A minute short of a day is not due, exactly a day is. A negative age is a file dated ten
    // minutes ahead, as after the clock was set back; it counts as fresh.
    struct Case {
        std::chrono::minutes age;
        bool due;
    } cases[] = {{23h + 59min, false}, {24h, true}, {-10min, false}, {72h, true}};
    for (const auto& c : cases) {
        fs::last_write_time(copy, now - c.age);
        EXPECT_EQ(exchange::daily_backup_due(folder(), now), c.due) << c.age.count();
    }
    EXPECT_TRUE(exchange::daily_backup_due(folder() / "missing", now));
}

TEST_F(Backups, PathsOutsideTheFolderAreRefusedWhateverTheRoad) {
    ok("backup_db", R"({"manual":true})");
    fs::path inside = folder() / "keep.db";
    touch(inside);
    fs::create_directories(folder() / "sub");
    touch(folder() / "sub" / "deep.db");
    fs::path outside = state().db_path.parent_path() / "outside.db";
    touch(outside);
    // By its name this link lies in the folder, but it leads to a file outside. Its refusal below
    // shows that the target decides, not the place of the link.
    fs::create_symlink(outside, folder() / "link.db");
    fs::create_symlink(inside, folder() / "samelink.db");

    const std::string forbidden = "доступ запрещён: недопустимый путь: разрешены только файлы из каталога резервных копий";
    // Only files directly in the folder pass: one in a subfolder is refused like one outside. A
    // missing file in the right place gets a message of its own, so the two answers can be told
    // apart.
    struct Case {
        std::string path, message;
    } refused[] = {
        {outside.string(), forbidden},
        {(folder() / ".." / "outside.db").string(), forbidden},
        {(folder() / "sub" / "deep.db").string(), forbidden},
        {(folder() / "link.db").string(), forbidden},
        {state().db_path.string(), forbidden},
        {(folder() / "missing.db").string(), "не найдено: файл копии не найден: " + (folder() / "missing.db").string()},
    };
    for (const auto& c : refused) {
        for (std::string_view cmd : {"delete_backup", "restore_backup"}) {
            auto r = call_job(cmd, json::Json{{"path", c.path}}.dump());
            EXPECT_FALSE(r.ok) << cmd << " " << c.path;
            EXPECT_EQ(r.message(), c.message) << cmd << " " << c.path;
        }
    }
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(folder() / "sub" / "deep.db"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'backup' AND action <> 'create'"), 0);

    // A path with parent parts that ends inside is the file itself.
    std::string roundabout = (folder() / "sub" / ".." / "keep.db").string();
    EXPECT_TRUE(call("delete_backup", json::Json{{"path", roundabout}}.dump()).ok);
    EXPECT_FALSE(fs::exists(inside));
    // The log keeps the path as the caller wrote it, parent parts included, not the resolved one.
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'backup' AND action = 'delete' "
                                "AND entity_id = '{}'",
                                roundabout)),
              1);

    // No folder at all.
    fs::remove_all(folder());
    // The path lies outside, yet the answer is about the folder: whether the folder can be reached
    // is settled before the path is compared with it.
    auto r = call("delete_backup", json::Json{{"path", outside.string()}}.dump());
    EXPECT_EQ(r.message(), "не найдено: каталог копий недоступен: " + folder().string());
}

TEST_F(Backups, EveryCommandOfTheCopiesNeedsTheSettingsRightAndArgumentsAreReadFirst) {
    auto copy = ok("backup_db", R"({"manual":true})").get<std::string>();
    std::int64_t clerk = make_user("clerk", "pw");
    // A right that has nothing to do with settings, so that the refusals below come from the
    // missing right and not from an account without any role.
    assign(clerk, make_role("Продавец", {"order:export"}));
    ok("logout");
    sign_in("clerk", "pw");

    // A copy pushes the oldest out and holds every row: making and listing them are settings too.
    for (std::string_view cmd : {"list_backups", "backup_db", "delete_backup", "restore_backup"}) {
        auto r = call(cmd, json::Json{{"path", copy}, {"manual", true}}.dump());
        EXPECT_FALSE(r.ok) << cmd;
        EXPECT_NE(r.message().find("admin:settings"), std::string::npos) << r.message();
    }
    EXPECT_TRUE(fs::exists(copy));

    // Still signed in as the clerk, who may not make copies. The message speaks of the argument
    // and not of the right, so arguments are read first. Text and the number 1 are not taken for a
    // boolean.
    for (std::string_view args : {"{}", R"({"manual":"yes"})", R"({"manual":1})"}) {
        auto r = call("backup_db", args);
        EXPECT_FALSE(r.ok) << args;
        EXPECT_NE(r.message().find("manual"), std::string::npos) << r.message();
    }
    EXPECT_EQ(names_in(folder()).size(), 1u);

    ok("logout");
    for (std::string_view cmd : {"backup_db", "list_backups", "delete_backup", "restore_backup"})
        EXPECT_FALSE(call(cmd, json::Json{{"path", copy}, {"manual", true}}.dump()).ok) << cmd;
}

TEST_F(Backups, TheDailyTaskCopiesWhenSwitchedOnAndDueOnly) {
    auto ui = ui_settings_path(state().config_path);
    ASSERT_TRUE(ui);
    UiSettings off;
    off.auto_backup = false;
    ASSERT_TRUE(save_ui_settings(off, *ui));
    {
        // The block bounds the life of the task, so it is gone before the settings file is
        // rewritten below. At 20 ms between checks, the wait leaves room for about ten of them.
        auto task = exchange::start_auto_backup(state(), 20ms);
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_FALSE(fs::exists(folder()));

    // Settings that cannot be parsed must not switch the copies off: the task goes on as if they
    // were on.
    test::write_file(*ui, "{ not json");
    {
        auto task = exchange::start_auto_backup(state(), 20ms);
        // Waits up to five seconds for the folder, then a little longer, so that several more
        // checks run while a fresh copy is there.
        for (int i = 0; i < 500 && !fs::exists(folder()); ++i) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(200ms);
    }
    // One copy: the next checks find it fresh.
    ASSERT_TRUE(fs::exists(folder()));
    EXPECT_EQ(names_in(folder()).size(), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'backup' AND changes = '{\"manual\":false}'"), 1);
}

}  // namespace

namespace {

class DamagedBackups : public Backups {
protected:
    // Two thousand rows spread the table over many pages. The checkpoint then moves them from the
    // log into the main file and empties the log; otherwise SQLite could read sound pages from the
    // log and the damage would go unseen. The lock is given back before the file is touched.
    void damage_live_file() {
        {
            auto db = lock_db(state());
            ASSERT_TRUE(db->exec_batch(fmt::format(
                "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 2000) "
                "INSERT INTO clients (record_uid, updated_utc, device_id, full_name, phone, shop_id, created_at, "
                "updated_at) SELECT 'bulk-' || n, 't', 'd', 'Клиент ' || n, '+7 900 000-00-00', {}, 't', 't' FROM c",
                shop_)));
            ASSERT_TRUE(db->exec_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
        }
        test::damage_a_page(state().db_path, "clients");
    }
};

// A damaged database is copied page by page as it is; the copy is read whole before it is
// kept, so it is refused, never listed, and the good copies before it are not pruned away.
TEST_F(DamagedBackups, ACopyOfADamagedDatabaseIsRefusedAndTheGoodCopiesStay) {
    // Fills the folder to the limit. One more copy kept would push the oldest out, so the
    // unchanged names after the three failed attempts prove that a refused copy prunes nothing.
    for (int i = 0; i < static_cast<int>(exchange::kKeptBackups); ++i) ok("backup_db", R"({"manual":true})");
    auto good = names_in(folder());
    ASSERT_EQ(good.size(), exchange::kKeptBackups);
    EXPECT_FALSE(ok("database_health")["damaged"].get<bool>());

    damage_live_file();
    for (int i = 0; i < 3; ++i) {
        auto r = call("backup_db", R"({"manual":true})");
        ASSERT_FALSE(r.ok);
        EXPECT_NE(r.message().find("база данных повреждена"), std::string::npos) << r.message();
    }
    EXPECT_EQ(names_in(folder()), good);
    EXPECT_EQ(ok("list_backups").size(), good.size());
    // The failed attempts leave a trace: health now reports the damage and names the backup as
    // what found it.
    auto health = ok("database_health");
    EXPECT_TRUE(health["damaged"].get<bool>()) << health.dump();
    EXPECT_EQ(health["found_by"], "backup");
    EXPECT_FALSE(health["detail"].get<std::string>().empty());

    // The newest good copy puts a whole file back, and copies are kept again.
    auto restored = call_job("restore_backup", json::Json{{"path", (folder() / good.back()).string()}}.dump());
    ASSERT_TRUE(restored.ok) << restored.message();
    EXPECT_FALSE(ok("database_health")["damaged"].get<bool>());
    ok("backup_db", R"({"manual":true})");
}

}  // namespace
