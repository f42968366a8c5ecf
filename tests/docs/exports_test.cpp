/*
 * File name stamps and the saving of exports are tested here without the app fixture. The stamp
 * cases pass fixed times built by at(), while the save cases work on real temporary folders. There
 * the database path only tells save_export where to put its exports folder; no database file is
 * created.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "docs/exports.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace tarvik;

namespace {

SysTime at(int h, int m, int s, long nanos) {
    using namespace std::chrono;
    return SysTime(sys_days(year{2025} / 3 / 7)) + hours(h) + minutes(m) + seconds(s) + nanoseconds(nanos);
}

}  // namespace

TEST(ExportStamp, FractionAsFewDigitsAsTheTimeNeeds) {
    // The fraction has nine, six, three or no digits: 120000000 ns gives .120, not .12, and zero
    // drops the point too. The offset +00:00 appears as -00-00.
    struct Case { long nanos; const char* want; } cases[] = {
        {123456700, "2025-03-07T09-05-03.123456700-00-00"},
        {120000000, "2025-03-07T09-05-03.120-00-00"},
        {123456000, "2025-03-07T09-05-03.123456-00-00"},
        {0, "2025-03-07T09-05-03-00-00"},
    };
    for (const auto& c : cases) EXPECT_EQ(docs::export_file_stamp(at(9, 5, 3, c.nanos)), c.want);
    const std::string now = docs::export_file_stamp();
    EXPECT_EQ(now.find_first_of(":+"), std::string::npos);
    EXPECT_TRUE(now.ends_with("-00-00"));
}

TEST(SaveExport, WritesPrivatelyBesideTheDatabaseAndReplaces) {
    test::OpenUmask umask;
    test::TempDir dir;
    // The folder "deep" doesn't exist yet, so the save has to create it as well as exports.
    const fs::path db = dir.path() / "deep" / "tarvik.db";
    auto first = docs::save_export(db, "order_1_order_blank.pdf", "one");
    ASSERT_TRUE(first) << first.error().display();
    // The returned path is resolved, so the expected one is too; they would differ if the
    // temporary folder lay behind a symlink.
    EXPECT_EQ(fs::path(*first), fs::weakly_canonical(dir.path() / "deep" / "exports" / "order_1_order_blank.pdf"));
    auto second = docs::save_export(db, "order_1_order_blank.pdf", "two");
    ASSERT_TRUE(second);
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(test::read_file(*second), "two");
    struct stat st {};
    ASSERT_EQ(::stat(second->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir.path() / "deep" / "exports").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SaveExport, RefusesNamesThatLeaveTheFolder) {
    test::TempDir dir;
    const fs::path db = dir.path() / "tarvik.db";
    // The explicit length 3 keeps the NUL inside the last name; as a plain literal it would end at
    // "a", an ordinary name.
    const std::string names[] = {"", ".", "..", "../x.pdf", "a/b.pdf", "a\\b.pdf", std::string("a\0b", 3)};
    for (const std::string& name : names) {
        auto saved = docs::save_export(db, name, "x");
        EXPECT_FALSE(saved) << name;
    }
    EXPECT_FALSE(fs::exists(dir.path() / "x.pdf"));
}

TEST(SaveExport, ADatabaseWithoutAFolderSavesInTheCurrentOne) {
    test::TempDir dir;
    const fs::path old = fs::current_path();
    fs::current_path(dir.path());
    auto saved = docs::save_export("tarvik.db", "r.pdf", "x");
    // The current folder belongs to the whole process, so it is restored before the ASSERT, which
    // could return early.
    fs::current_path(old);
    ASSERT_TRUE(saved);
    EXPECT_TRUE(fs::exists(dir.path() / "exports" / "r.pdf"));
}
