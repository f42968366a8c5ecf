// Restoring a copy while the program runs, on real files: the copy comes back and its safety
// copy undoes it, unusable copies change nothing, an older schema is migrated, the device
// goes on numbering its changes above what it handed out and pulls everything again, and a
// kill at any moment of a restore leaves one whole database.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "db/change_tracking.h"
#include "db/migrations.h"
#include "exchange/backups.h"
#include "exchange/restore.h"
#include "users/users_app.h"

using namespace tarvik;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A folder that does not exist gives an empty list, because the error goes into ec and is not
// thrown. The names are sorted since the order of a directory listing is not defined.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Both ends of the name are checked, so a side file such as one ending in .db-wal is not counted
// as a copy.
int safety_copies(const fs::path& folder) {
    int n = 0;
    for (const auto& name : names_in(folder)) n += name.starts_with("restore_safety_") && name.ends_with(".db");
    return n;
}

// Fixture with an owner and one shop, on a real database file. Tests tell rows written before a
// backup from later ones by a mark: add_clients stores it as the name and clients counts it.
class Restore : public test::UsersApp {
protected:
    void SetUp() override {
        UsersApp::SetUp();
        owner();
        shop_ = make_shop("Центр");
    }
    fs::path folder() { return exchange::backups_dir(state().db_path); }
    void add_clients(int n, std::string_view mark) {
        auto db = lock_db(state());
        for (int i = 0; i < n; ++i) {
            auto r = db->execute(
                "INSERT INTO clients (record_uid, updated_utc, device_id, full_name, phone, shop_id, created_at, "
                "updated_at) VALUES (?1, 't', 'd', ?2, '+7 900 000-00-00', ?3, 't', 't')",
                fmt::format("{}-{}-{}", mark, i, next_++), std::string(mark), shop_);
            ASSERT_TRUE(r) << r.error().display();
        }
    }
    std::int64_t clients(std::string_view mark) {
        return count(fmt::format("SELECT COUNT(*) FROM clients WHERE full_name = '{}'", mark));
    }
    std::string backup() { return ok("backup_db", R"({"manual":true})").get<std::string>(); }
    test::CommandReply restore(const fs::path& p) { return call_job("restore_backup", json::Json{{"path", p.string()}}.dump()); }

    std::int64_t shop_ = 0;
    int next_ = 0;
};

TEST_F(Restore, TheCopyComesBackAndItsSafetyCopyUndoesIt) {
    add_clients(3, "early");
    std::string copy = backup();
    add_clients(2, "late");

    auto r = restore(copy);
    ASSERT_TRUE(r.ok) << r.message();
    EXPECT_TRUE(r.value.is_null());
    EXPECT_EQ(clients("early"), 3);
    EXPECT_EQ(clients("late"), 0);
    // Read after the restore, so the entry must have been written into the restored file; one made
    // only in the old file would be gone with it. The changes column is compared as text, so it
    // has to be the exact JSON dump.
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'backup' AND action = 'restore' "
                                "AND entity_id = '{}' AND changes = '{}'",
                                copy, json::Json{{"source", copy}}.dump())),
              1);
    ASSERT_EQ(safety_copies(folder()), 1);
    EXPECT_FALSE(fs::exists(state().db_path.string() + ".restoring"));
    // The copy is written on like the old file was, readers included.
    add_clients(1, "after");
    EXPECT_EQ(clients("after"), 1);

    // The safety copy is looked up through list_backups, so it must also be offered to the user
    // there. Only one exists at this point, so the loop has one match.
    auto list = ok("list_backups");
    std::string safety;
    for (const auto& e : list)
        if (e["path"].get<std::string>().find("restore_safety_") != std::string::npos) safety = e["path"];
    ASSERT_FALSE(safety.empty()) << list.dump();
    auto back = restore(safety);
    ASSERT_TRUE(back.ok) << back.message();
    EXPECT_EQ(clients("early"), 3);
    // The safety copy was taken just before the first restore: it has the two "late" rows but not
    // "after", which was written later. Undoing is itself a restore and leaves a second safety
    // copy.
    EXPECT_EQ(clients("late"), 2);
    EXPECT_EQ(clients("after"), 0);
    EXPECT_EQ(safety_copies(folder()), 2);
}

// The restored file does not open: the old one is put back, and the user is told whether that
// worked, never that the old database is safe when putting it back failed.
TEST_F(Restore, AFailedOpeningIsRolledBackAndAFailedRollBackIsSaid) {
    struct Case {
        const char* faults;
        const char* said;
        bool old_in_place;
    };
    // The first setting makes only the reopening fail, the second makes the roll back fail as
    // well, so in that round the copy is what stays in place.
    const Case cases[] = {
        {"swap.reopen:fail", "прежняя база возвращена на место", true},
        {"swap.reopen:fail,restore.roll_back:fail", "вернуть прежнюю базу не удалось", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        // The mark includes the fault text, so a row left by the first round is not counted in the
        // second.
        const std::string mark = fmt::format("late {}", c.faults);
        add_clients(1, "early");
        std::string copy = backup();
        add_clients(1, mark);
        // The lambda limits the fault to the restore itself. The checks and writes after it run
        // without the variable.
        test::CommandReply r = [&] {
            test::ScopedEnv fault("TARVIK_FAULT_AT", c.faults);
            return restore(copy);
        }();
        ASSERT_FALSE(r.ok);
        EXPECT_NE(r.message().find(c.said), std::string::npos) << r.message();
        EXPECT_NE(r.message().find("restore_safety_"), std::string::npos) << r.message();
        EXPECT_FALSE(fs::exists(state().db_path.string() + ".restoring"));
        // Whichever file is in place is open and written on.
        EXPECT_EQ(clients(mark), c.old_in_place ? 1 : 0);
        add_clients(1, "after");
    }
}

TEST_F(Restore, AfterARestoreTheDevicePullsEverythingAgainAndNumbersAboveWhatItHandedOut) {
    {
        auto db = lock_db(state());
        // Stored before the backup, so the copy contains it and the zero below can only come from
        // the restore clearing the table.
        ASSERT_TRUE(db->execute("INSERT INTO sync_watermarks (peer_id, table_name, last_utc) VALUES ('peer', 'clients', '7')"));
    }
    add_clients(2, "early");
    std::string copy = backup();
    // These rows push the change counter well past the value in the copy. If numbering went on
    // from the copy's value, a new row would get a number already handed out, and a peer that had
    // read beyond it would not ask for it.
    add_clients(50, "late");
    std::int64_t handed_out = 0;
    {
        auto db = lock_db(state());
        handed_out = *db::last_change_seq(*db);
    }
    ASSERT_TRUE(restore(copy).ok);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_watermarks"), 0);
    add_clients(1, "new");
    EXPECT_GT(count("SELECT sync_seq FROM clients WHERE full_name = 'new'"), handed_out);
}

TEST_F(Restore, AnUnusableCopyChangesNothing) {
    // Enough rows to make the file longer than six blocks of 4096 bytes, so that the damage below
    // falls inside it.
    add_clients(300, "live");
    std::string good = backup();
    std::string bytes = test::read_file(good);
    ASSERT_GT(bytes.size(), 6u * 4096);

    auto put = [&](const std::string& name, const std::string& content) {
        test::write_file(folder() / name, content);
        return folder() / name;
    };
    std::string scribbled = bytes;
    // Overwrites bytes 12388 to 20479. The header at the start stays whole, so the file still
    // looks like a database and only a check of its content finds the damage.
    for (std::size_t i = 3 * 4096 + 100; i < 5 * 4096; ++i) scribbled[i] = static_cast<char>(0x5A);
    fs::path foreign = folder() / "foreign.db";
    {
        // A sound database without our tables. The block closes it before it is offered for
        // restoring.
        auto db = db::Db::open_raw(foreign.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec_batch("CREATE TABLE notes (x); INSERT INTO notes VALUES (1)"));
    }
    fs::path newer = folder() / "newer.db";
    // A good copy in everything but its version number, so the refusal can only come from that
    // number.
    fs::copy_file(good, newer);
    {
        auto db = db::Db::open_raw(newer.string(), SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec_batch("PRAGMA user_version = 99"));
    }
    // An empty file is a valid empty database to SQLite, hence "not ours" and not "damaged" for
    // empty.db.
    struct Case {
        fs::path file;
        std::string says;
        std::string code;
    } cases[] = {
        {put("text.db", "это не база данных\n"), "file is not a database", "restore.copy_damaged"},
        {put("half.db", bytes.substr(0, bytes.size() / 2)), "копия повреждена", "restore.copy_damaged"},
        {put("scribbled.db", scribbled), "копия повреждена", "restore.copy_damaged"},
        {foreign, "не является резервной копией", "restore.not_ours"},
        {newer, "более новой версией программы (схема 99)", "restore.copy_newer"},
        {put("empty.db", ""), "не является резервной копией", "restore.not_ours"},
    };
    for (const auto& c : cases) {
        auto r = restore(c.file);
        EXPECT_FALSE(r.ok) << c.file;
        EXPECT_NE(r.message().find(c.says), std::string::npos) << c.file << ": " << r.message();
        EXPECT_EQ(r.value.value("code", ""), c.code) << c.file << ": " << r.value.dump();
        EXPECT_EQ(clients("live"), 300) << c.file;
        // No safety copy may appear, so the file has to be judged before the live database is
        // copied or touched.
        EXPECT_EQ(safety_copies(folder()), 0) << c.file;
        EXPECT_FALSE(fs::exists(state().db_path.string() + ".restoring")) << c.file;
    }
    add_clients(1, "still");
    EXPECT_EQ(clients("still"), 1);
}

TEST_F(Restore, ACopyOfAnOlderSchemaIsMigrated) {
    // No backup was made in this test, so the folder may not exist yet.
    fs::create_directories(folder());
    fs::path old = folder() / "tarvik_20200101_000000.db";
    {
        auto db = db::Db::open_raw(old.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(db);
        ASSERT_TRUE(db::register_sql_functions(*db));
        // Stops at schema 5, which gives a real file of the older layout to put rows into.
        ASSERT_TRUE(db::run_migrations(*db, 5));
        ASSERT_TRUE(db->execute("INSERT INTO shops (record_uid, updated_utc, device_id, name, created_at, updated_at) "
                                "VALUES ('s', 't', 'd', 'Старая', 't', 't')"));
        ASSERT_TRUE(db->execute("INSERT INTO sync_watermarks (peer_id, table_name, last_utc) VALUES ('p', 'shops', '3')"));
    }
    auto r = restore(old);
    ASSERT_TRUE(r.ok) << r.message();
    // The lock is held to the end of the test, so the queries go through db and not through
    // count().
    auto db = lock_db(state());
    EXPECT_EQ(*db::schema_version(*db), db::kSchemaVersion);
    EXPECT_EQ(*db->scalar_int("SELECT COUNT(*) FROM shops WHERE name = 'Старая'"), 1);
    EXPECT_EQ(*db->scalar_int("SELECT COUNT(*) FROM sync_watermarks"), 0);
    // Numbered for the peers like any row of this version.
    EXPECT_GT(*db->scalar_int("SELECT sync_seq FROM shops WHERE name = 'Старая'"), 0);
}

void make_database(const fs::path& path, int rows, const std::string& mark) {
    test::make_clients_database(path, rows, mark);
}

// A child process restores two copies in turn without pause and is killed after a random time; the
// parent then opens what is left. The three databases differ in mark and in size, so a mixture or
// a partial copy shows.
TEST(RestoreKilled, AKillAtAnyMomentLeavesOneWholeDatabase) {
    test::TempDir dir;
    fs::path live = dir.path() / "tarvik.db";
    fs::path folder = exchange::backups_dir(live);
    make_database(live, 3000, "live");
    fs::create_directories(folder);
    const std::pair<std::string, int> sources[] = {{"one", 2000}, {"two", 4000}};
    for (const auto& [mark, rows] : sources) {
        fs::path tmp = dir.path() / (mark + ".db");
        make_database(tmp, rows, mark);
        auto db = db::open_reader(tmp.string());
        ASSERT_TRUE(db);
        ASSERT_TRUE(exchange::copy_database(*db, folder / ("tarvik_" + mark + ".db")));
    }
    const std::map<std::string, int> whole = {{"live", 3000}, {"one", 2000}, {"two", 4000}};

    // The fixed seed repeats the same delays in each run; where exactly a kill lands still depends
    // on the machine.
    std::mt19937 rng(27);
    std::set<std::string> seen;
    for (int round = 0; round < 12; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto db = db::open_database(live.string());
            // _exit ends the child without running the exit handlers and buffers it inherited from
            // the test process.
            if (!db) ::_exit(2);
            AppState s = build_app_state(std::move(*db), SyncConfig::json_defaults(), dir.path() / "config.json", live);
            // Runs until the kill: even rounds restore "two", odd ones "one", so each restore
            // changes the content.
            for (int i = 0;; ++i)
                (void)exchange::restore_database(s, (folder / (i % 2 ? "tarvik_one.db" : "tarvik_two.db")).string());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 1200)(rng)));
        ::kill(child, SIGKILL);
        // The child is waited for before the file is opened, so its locks are gone by then. The
        // connection opened below is closed at the end of the round and is not carried into the
        // next fork.
        int status = 0;
        ::waitpid(child, &status, 0);

        auto db = db::open_database(live.string());
        ASSERT_TRUE(db) << "round " << round << ": " << db.error().display();
        auto check = db->query("PRAGMA integrity_check");
        ASSERT_TRUE(check && *check->step());
        EXPECT_EQ(check->col_text(0), "ok") << "round " << round;
        auto st = db->query("SELECT full_name, COUNT(*) FROM clients GROUP BY full_name");
        ASSERT_TRUE(st);
        std::vector<std::pair<std::string, int>> found;
        while (*st->step()) found.emplace_back(st->col_text(0), static_cast<int>(st->col_int(1)));
        // One name means that all rows stem from one database; the count after it shows that none
        // of them is missing, for example 2000 for "one".
        ASSERT_EQ(found.size(), 1u) << "round " << round;
        ASSERT_TRUE(whole.contains(found[0].first));
        EXPECT_EQ(found[0].second, whole.at(found[0].first)) << "round " << round;
        seen.insert(found[0].first);
    }
    // Had each kill come before the first swap, only "live" would be seen and the rounds would
    // have tested nothing.
    EXPECT_GE(seen.size(), 2u) << "the kills never fell after a restore";
    // A kill between a safety copy and the pruning after it leaves one more until the next restore.
    EXPECT_LE(safety_copies(folder), 4);
}

}  // namespace
