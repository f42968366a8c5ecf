// The write-ahead log is checkpointed by the task, never by a commit: while the task is held the
// log only grows, and once it runs the log is reset (by the task); a writer of many parts that
// keeps up with it keeps the log short.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/migrations.h"
#include "state/checkpoints.h"
#include "state/db_swap.h"
#include "support/test_support.h"

using namespace tarvik;
using namespace std::chrono_literals;

namespace {

// The log's checkpoint sequence number (big-endian at byte 12 of its header): it goes up each
// time a writer resets the log after a checkpoint copied all of it back.
std::uint32_t log_sequence(const std::string& db_path) {
    std::ifstream in(db_path + "-wal", std::ios::binary);
    unsigned char h[16] = {};
    in.read(reinterpret_cast<char*>(h), sizeof h);
    return (std::uint32_t{h[12]} << 24) | (std::uint32_t{h[13]} << 16) | (std::uint32_t{h[14]} << 8) | h[15];
}

// Writes `commits` commits of about 100 pages each.
void write_pages(const AppState& s, int commits) {
    for (int i = 0; i < commits; ++i) {
        auto db = lock_db(s);
        ASSERT_TRUE(db->execute("INSERT INTO blobs (b) WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 "
                                "FROM c WHERE n < 100) SELECT randomblob(4000) FROM c"))
            << "commit " << i;
    }
}

// A state on a file of its own, with a table to fill the log with.
AppState blob_state(const test::TempDir& dir, const std::string& path) {
    auto conn = db::open_database(path).value();
    EXPECT_TRUE(conn.execute("CREATE TABLE blobs (b BLOB)"));
    return build_app_state(std::move(conn), SyncConfig::json_defaults(), dir.path() / "config.json", path);
}

struct LogFile {
    test::TempDir dir;
    std::string path = dir.file("tarvik.db");
    AppState s = blob_state(dir, path);
};

}  // namespace

TEST(Checkpoints, CommitsLeaveTheLogToTheTaskWhichCheckpointsItAlsoAfterASwap) {
    LogFile f;
    const std::string& path = f.path;
    AppState& s = f.s;
    ASSERT_TRUE(s.checkpoints);
    auto running = start_checkpoints(s);

    auto reset_after = [&](std::uint32_t before) {
        for (int i = 0; i < 500 && log_sequence(path) == before; ++i) {
            write_pages(s, 1);
            std::this_thread::sleep_for(10ms);
        }
        return log_sequence(path) != before;
    };

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first file" : "after a swap");
        std::uint32_t before = 0;
        {
            auto held = s.checkpoints->pause();
            write_pages(s, 1);
            before = log_sequence(path);
            write_pages(s, 25);
            // 2,500 pages, past the 1,000 at which a commit would have checkpointed the log itself.
            EXPECT_EQ(log_sequence(path), before);
            EXPECT_GT(std::filesystem::file_size(path + "-wal"), std::uintmax_t{2000} * 4096);
        }
        if (round == 0) {
            // Checkpointed whole, the log is reset by the task itself, with no commit to do it.
            for (int i = 0; i < 500 && log_sequence(path) == before; ++i) std::this_thread::sleep_for(10ms);
            EXPECT_NE(log_sequence(path), before);
        }
        EXPECT_TRUE(reset_after(before));
        if (round == 0) {
            ASSERT_TRUE(swap_database(s, [](const std::filesystem::path&) -> Status { return {}; }));
        }
    }
}

TEST(Checkpoints, AWriterThatKeepsUpIsHeldUntilTheLogIsCheckpointedAndFindsItReset) {
    LogFile f;
    const std::string& path = f.path;
    AppState& s = f.s;
    auto running = start_checkpoints(s);

    // Past the mark while the task is held: keep_up waits for the whole log to be checkpointed, and
    // the log is reset before this writer's next commit, off its lock.
    std::uint32_t before = 0;
    {
        auto held = s.checkpoints->pause();
        write_pages(s, 1);
        before = log_sequence(path);
        write_pages(s, Checkpoints::kBehind / 100 + 5);
    }
    // keep_up gives up after two seconds; a slow disk may need a second call, and still no commit.
    for (int i = 0; i < 3 && log_sequence(path) == before; ++i) s.checkpoints->keep_up();
    EXPECT_NE(log_sequence(path), before);

    // A writer without pause, 100 MB in all: the log stays near the mark instead of growing
    // with it, as it does when nothing holds the writer.
    for (int i = 0; i < 250; ++i) {
        s.checkpoints->keep_up();
        write_pages(s, 1);
    }
    EXPECT_LT(std::filesystem::file_size(path + "-wal"), std::uintmax_t{2} * Checkpoints::kBehind * 4096);
}

TEST(Checkpoints, AWriterOfPartsFindsALogCheckpointedByAnotherResetBeforeItTakesTheDatabase) {
    LogFile f;
    auto running = start_checkpoints(f.s);
    write_pages(f.s, 1);
    const std::uint32_t before = log_sequence(f.path);
    // Checkpointed whole by a connection other than the task's, which resets nothing.
    {
        auto other = db::Db::open_raw(f.path, SQLITE_OPEN_READWRITE).value();
        ASSERT_TRUE(other.exec_batch("PRAGMA schema_version"));  // finds the log
        int log = -1, copied = -1;
        ASSERT_EQ(sqlite3_wal_checkpoint_v2(other.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied), SQLITE_OK);
        ASSERT_GT(log, 0);
        ASSERT_EQ(copied, log);
    }
    EXPECT_EQ(log_sequence(f.path), before);
    auto db = f.s.checkpoints->lock_part(f.s);
    EXPECT_NE(log_sequence(f.path), before);
}

// The log's index in shared memory is read only while it looks as this program knows it: with
// another version, or with its two header copies apart (as while SQLite writes them), the writer
// of parts leaves the log as it is and the database stays whole.
TEST(Checkpoints, AnIndexOfAnotherVersionOrWithHeaderCopiesApartIsNotTrusted) {
    struct Case {
        const char* what;
        std::vector<std::pair<off_t, std::uint32_t>> writes;  // offset in the -shm file, value
    };
    const Case cases[] = {
        {"another version", {{0, 3007001}, {48, 3007001}}},
        {"header copies apart", {{48 + 8, 0xdeadbeef}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogFile f;
        auto running = start_checkpoints(f.s);
        write_pages(f.s, 1);
        const std::uint32_t before = log_sequence(f.path);
        {
            auto other = db::Db::open_raw(f.path, SQLITE_OPEN_READWRITE).value();
            ASSERT_TRUE(other.exec_batch("PRAGMA schema_version"));
            int log = -1, copied = -1;
            ASSERT_EQ(sqlite3_wal_checkpoint_v2(other.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied),
                      SQLITE_OK);
            ASSERT_EQ(copied, log);
        }
        {
            std::fstream shm(f.path + "-shm", std::ios::binary | std::ios::in | std::ios::out);
            ASSERT_TRUE(shm);
            for (const auto& [at, value] : c.writes) {
                shm.seekp(at);
                shm.write(reinterpret_cast<const char*>(&value), sizeof value);
            }
        }
        {
            auto db = f.s.checkpoints->lock_part(f.s);
            EXPECT_EQ(log_sequence(f.path), before);
            EXPECT_TRUE(db->execute("INSERT INTO blobs (b) VALUES (randomblob(100))"));
            auto check = db->query("PRAGMA integrity_check");
            EXPECT_TRUE(check && *check->step() && check->col_text(0) == "ok");
        }
    }
}
