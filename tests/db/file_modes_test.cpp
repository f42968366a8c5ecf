// The database file and its -wal and -shm companions are readable by their owner alone,
// whatever the umask and whatever an earlier version left behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "db/migrations.h"
#include "support/test_support.h"

using namespace tarvik;
namespace fs = std::filesystem;

namespace {

using test::OpenUmask;

fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

}  // namespace

TEST(DatabaseFiles, NewFilesAreTheOwnersAlone) {
    OpenUmask umask;
    test::TempDir dir;
    const std::string path = dir.file("tarvik.db");
    auto db = db::open_database(path);
    ASSERT_TRUE(db) << db.error().display();
    ASSERT_TRUE(db->exec_batch("CREATE TABLE t (x); INSERT INTO t VALUES (1)"));
    for (const char* suffix : {"", "-wal", "-shm"}) {
        ASSERT_TRUE(fs::exists(path + suffix)) << suffix;
        EXPECT_EQ(mode_of(path + suffix), kOwnerOnly) << suffix;
    }
}

TEST(DatabaseFiles, OpenTightensWhatAnEarlierStartLeftReadable) {
    OpenUmask umask;
    test::TempDir dir;
    const std::string path = dir.file("tarvik.db");
    // One connection keeps the -wal and -shm files there while the next one opens.
    auto first = db::open_database(path);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->exec_batch("CREATE TABLE t (x); INSERT INTO t VALUES (1)"));
    for (const char* suffix : {"", "-wal", "-shm"})
        fs::permissions(path + suffix, kOwnerOnly | fs::perms::group_read | fs::perms::others_read);

    auto second = db::open_database(path);
    ASSERT_TRUE(second) << second.error().display();
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(path + suffix), kOwnerOnly) << suffix;
    EXPECT_EQ(*second->scalar_int("SELECT x FROM t"), 1);
}

// Opening a second connection must not touch the locks the first one holds: another process
// still finds the database busy while the first connection writes.
TEST(DatabaseFiles, ASecondOpenKeepsTheLocksOfTheFirst) {
    test::TempDir dir;
    const std::string path = dir.file("tarvik.db");
    auto writer = db::open_database(path);
    ASSERT_TRUE(writer) << writer.error().display();
    ASSERT_TRUE(writer->exec_batch("BEGIN IMMEDIATE; INSERT INTO app_meta (key, value) VALUES ('k', 'v')"));
    auto second = db::open_database(path);
    ASSERT_TRUE(second) << second.error().display();

    // A process of its own (the sqlite3 shell), so nothing of this one's state is shared.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execlp("sqlite3", "sqlite3", path.c_str(), "PRAGMA busy_timeout = 0; BEGIN IMMEDIATE; ROLLBACK;",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 127) << "sqlite3 shell not found";
    // Busy (a failure) is what a held write lock gives; success means the lock was lost.
    EXPECT_NE(WEXITSTATUS(status), 0) << "another process could write while this one held the write lock";
    ASSERT_TRUE(writer->exec_batch("COMMIT"));
}
