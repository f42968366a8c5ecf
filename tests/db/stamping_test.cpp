/*
 * Checks two small write helpers against a real database file: marking a row deleted with a new
 * stamp, and storing key-value settings. Each test writes through the helper, then reads the row
 * back by SQL or by the matching getter. Refusals are told apart by status, kind and text.
 */
#include <gtest/gtest.h>

#include "db/app_meta.h"
#include "db/migrations.h"
#include "db/stamping.h"
#include "support/test_support.h"

using namespace tarvik;

TEST(SoftDelete, MarksOnceThenNotFound) {
    test::TempDir dir;
    auto db = *db::open_database(dir.file("tarvik.db"));
    ASSERT_TRUE(db.execute("INSERT INTO clients (record_uid, updated_utc, revision, device_id, full_name, phone, shop_id, "
                           "created_at, updated_at) VALUES ('u', 'old', 3, 'dev-a', 'n', 'p', 1, 'c', 'c')"));
    std::int64_t id = db.last_insert_rowid();
    ASSERT_TRUE(db::soft_delete(db, "clients", id, "dev-b"));
    // Reads the row afresh at each call, so the same lambda serves before and after the second
    // delete.
    auto row = [&] {
        auto st = *db.query("SELECT deleted, revision, device_id, updated_utc FROM clients WHERE id = ?1", id);
        EXPECT_TRUE(*st.step());
        return std::make_tuple(st.col_int(0), st.col_int(1), st.col_text(2), st.col_text(3));
    };
    auto [deleted, revision, device, stamp] = row();
    EXPECT_EQ(deleted, 1);
    // The insert stored 3, and one deletion raises it by one.
    EXPECT_EQ(revision, 4);
    EXPECT_EQ(device, "dev-b");
    EXPECT_TRUE(stamp.ends_with("+00:00"));

    auto again = db::soft_delete(db, "clients", id, "dev-c");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().http_status(), 404);
    EXPECT_EQ(again.error().display(), "не найдено: запись в clients не найдена: " + std::to_string(id));
    EXPECT_EQ(std::get<1>(row()), 4) << "a second delete leaves the row as it was";
    EXPECT_EQ(std::get<2>(row()), "dev-b");

    auto missing = db::soft_delete(db, "orders", 999, "dev");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "не найдено: запись в orders не найдена: 999");

    // The name is refused as an unknown table before any SQL could run with it, so users is still
    // there.
    auto refused = db::soft_delete(db, "clients; DROP TABLE users", id, "dev");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Other);
    EXPECT_TRUE(*db::table_exists(db, "users"));
}

TEST(AppMeta, SetReplacesAndEmptyIsAValue) {
    test::TempDir dir;
    auto db = *db::open_database(dir.file("tarvik.db"));
    // The outer result succeeds while the inner optional is empty: a missing key is no error.
    EXPECT_FALSE(*get_app_meta(db, "never"));
    ASSERT_TRUE(set_app_meta(db, "k", "one"));
    ASSERT_TRUE(set_app_meta(db, "k", "two"));
    EXPECT_EQ(*get_app_meta(db, "k"), "two");
    EXPECT_EQ(*db.scalar_int("SELECT COUNT(*) FROM app_meta WHERE key = 'k'"), 1);
    ASSERT_TRUE(set_app_meta(db, "empty", ""));
    EXPECT_EQ(*get_app_meta(db, "empty"), "");
}
