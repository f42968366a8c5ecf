/*
 * Runs the schema migrations on real database files and checks the version, the settings and the
 * rows they leave. Three of the four tests prepare a file through a plain connection that migrates
 * nothing by itself, store a version in it or stop a step half-way, and then let the normal open
 * carry on from there. The stored version shows how far the steps got, and an order item inserted
 * at step 3 shows that no data was lost. A preparing connection is closed by its block before the
 * file is opened again.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "db/migrations.h"
#include "db/migrations_internal.h"
#include "support/test_support.h"

using namespace tarvik;

namespace {
db::Db raw_open(const std::string& path) {
    auto db = db::Db::open_raw(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(db);
    // WAL mode is recorded in the file, while foreign_keys belongs to the connection and has to be
    // switched on at each open.
    EXPECT_TRUE(db->exec_batch("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;"));
    EXPECT_TRUE(db::register_sql_functions(*db));
    return std::move(*db);
}

std::int64_t count(db::Db& db, const char* sql) { return *db.scalar_int(sql); }
}  // namespace

TEST(Migrations, NewFileReachesCurrentVersionWithPragmas) {
    test::TempDir dir;
    auto db = db::open_database(dir.file("tarvik.db"));
    ASSERT_TRUE(db) << db.error().display();
    EXPECT_EQ(*db::schema_version(*db), db::kSchemaVersion);
    auto mode = db->query("PRAGMA journal_mode");
    ASSERT_TRUE(*mode->step());
    EXPECT_EQ(mode->col_text(0), "wal");
    EXPECT_EQ(count(*db, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(count(*db, "PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(count(*db, "PRAGMA synchronous"), 1);  // NORMAL
    EXPECT_TRUE(*db::table_exists(*db, "notification_log"));
    EXPECT_FALSE(*db::table_exists(*db, "nope"));
}

TEST(Migrations, VersionOutsideTheStepsIsHandled) {
    // -1 starts from step 1; the current version and the next run nothing (a newer build's file is
    // left as it is).
    struct Case {
        int stored;
        int after;
        // Whether `users` exists after the open. The prepared file holds only a version number, so
        // finding the table proves that steps ran.
        bool has_schema;
    };
    constexpr int now = db::kSchemaVersion;
    for (const Case c : {Case{-1, now, true}, Case{now, now, false}, Case{now + 1, now + 1, false}}) {
        test::TempDir dir;
        {
            auto db = raw_open(dir.file("tarvik.db"));
            ASSERT_TRUE(db.exec_batch("PRAGMA user_version = " + std::to_string(c.stored)));
        }
        auto db = db::open_database(dir.file("tarvik.db"));
        ASSERT_TRUE(db) << db.error().display();
        EXPECT_EQ(*db::schema_version(*db), c.after);
        EXPECT_EQ(*db::table_exists(*db, "users"), c.has_schema) << c.stored;
    }
}

TEST(Migrations, FailedStepIsRolledBackWholeAndRunsAgainAtNextOpen) {
    test::TempDir dir;
    {
        auto db = raw_open(dir.file("tarvik.db"));
        ASSERT_TRUE(db::run_migrations(db, 3));
        ASSERT_TRUE(db.exec_batch("INSERT INTO order_items (record_uid, updated_utc, device_id, quantity, order_id, "
                                  "product_id) VALUES ('u1', 't', 'd', 2, 1, 5)"));
        // Break step 5 part-way: its first column is added, then the next statement fails.
        ASSERT_TRUE(db.exec_batch("ALTER TABLE orders ADD COLUMN payment_method TEXT"));
        auto r = db::run_migrations(db, db::kSchemaVersion);
        ASSERT_FALSE(r);
        EXPECT_EQ(*db::schema_version(db), 4) << "step 4 committed, step 5 did not";
        // The part of step 5 that ran before the failure was rolled back with it.
        ASSERT_TRUE(db.exec_batch("ALTER TABLE orders DROP COLUMN payment_method"));
        // receipt_number is added by step 5 ahead of payment_method; had it stayed, the next open
        // would stop on a duplicate column.
        auto cols = db.scalar_int("SELECT COUNT(*) FROM pragma_table_info('orders') WHERE name = 'receipt_number'");
        EXPECT_EQ(*cols, 0);
    }
    auto db = db::open_database(dir.file("tarvik.db"));
    ASSERT_TRUE(db) << db.error().display();
    EXPECT_EQ(*db::schema_version(*db), db::kSchemaVersion);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM order_items WHERE record_uid = 'u1' AND product_id = 5"), 1);
}

TEST(Migrations, CrashInsideAStepLeavesAFileThatOpens) {
    test::TempDir dir;
    const std::string path = dir.file("tarvik.db");
    {
        auto db = raw_open(path);
        ASSERT_TRUE(db::run_migrations(db, 3));
        ASSERT_TRUE(db.exec_batch("INSERT INTO order_items (record_uid, updated_utc, device_id, quantity, order_id, "
                                  "product_id) VALUES ('u1', 't', 'd', 2, 1, 5)"));
    }
    // The block above has closed its connection: an SQLite connection must not be carried across
    // fork, so the child opens its own.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto db = raw_open(path);
        // The process dies after step 4 dropped and renamed order_items, before its commit.
        (void)db::run_migrations_hooked(db, db::kSchemaVersion, [](int step) {
            // _exit skips destructors, so nothing rolls back or closes the connection, and the
            // uncommitted work is left for the next open to discard.
            if (step == 4) _exit(3);
        });
        // Reached if the hook did not stop the process at step 4; the parent then gets 0 instead
        // of 3 and fails.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 3);

    auto db = db::open_database(path);
    ASSERT_TRUE(db) << db.error().display();
    EXPECT_EQ(*db::schema_version(*db), db::kSchemaVersion);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM order_items WHERE record_uid = 'u1' AND product_id = 5"), 1);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'order_items_new'"), 0);
}
