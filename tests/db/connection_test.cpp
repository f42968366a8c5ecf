// Statements a connection keeps for reuse: the same text is prepared once, comes back with no
// bindings and no half-read rows, and a nested use of the same text gets a statement of its own.
#include <gtest/gtest.h>

#include "db/migrations.h"
#include "support/test_support.h"

using namespace tarvik;

TEST(CachedStatements, ReuseStartsCleanAndNestedUseGetsItsOwn) {
    test::TempDir dir;
    auto db = *db::Db::open_raw(dir.file("c.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db.exec_batch("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3)"));
    constexpr std::string_view kSql = "SELECT v FROM t WHERE v >= ?1 ORDER BY v";
    sqlite3_stmt* first = nullptr;
    {
        auto st = *db.prepare_cached(kSql);
        first = st.raw();
        st.bind(1, std::int64_t{2});
        ASSERT_TRUE(*st.step());  // left with a row unread
        auto nested = *db.prepare_cached(kSql);
        EXPECT_NE(nested.raw(), first);
        nested.bind(1, std::int64_t{1});
        ASSERT_TRUE(*nested.step());
        EXPECT_EQ(nested.col_int(0), 1);
    }
    auto again = *db.prepare_cached(kSql);
    ASSERT_NE(again.raw(), nullptr);
    // No binding survives: ?1 is NULL, so no row matches.
    EXPECT_FALSE(*again.step());
    ASSERT_TRUE(again.reset());
    again.bind(1, std::int64_t{3});
    ASSERT_TRUE(*again.step());
    EXPECT_EQ(again.col_int(0), 3);
}

// A snapshot on a reader keeps one state of the file while the writer commits beside it, ends
// with itself, and inside a caller's transaction leaves that transaction to the caller.
TEST(ReadSnapshot, ReadsOneStateAndEndsWithItself) {
    test::TempDir dir;
    auto writer = *db::open_database(dir.file("s.db"));
    auto reader = *db::open_reader(dir.file("s.db"));
    ASSERT_TRUE(writer.exec_batch("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1)"));
    {
        auto snapshot = *db::ReadSnapshot::begin(reader);
        EXPECT_EQ(*reader.scalar_int("SELECT COUNT(*) FROM t"), 1);
        ASSERT_TRUE(writer.exec_batch("INSERT INTO t VALUES (2)"));
        EXPECT_EQ(*reader.scalar_int("SELECT COUNT(*) FROM t"), 1) << "the write falls outside the snapshot";
        auto moved = std::move(snapshot);
        EXPECT_TRUE(reader.in_transaction());
    }
    EXPECT_FALSE(reader.in_transaction());
    EXPECT_EQ(*reader.scalar_int("SELECT COUNT(*) FROM t"), 2);

    auto tx = *db::Transaction::begin(writer);
    { auto inner = *db::ReadSnapshot::begin(writer); }
    EXPECT_TRUE(writer.in_transaction()) << "the caller's transaction stays open";
    ASSERT_TRUE(tx.commit());
}
