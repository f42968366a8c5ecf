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
