#include <gtest/gtest.h>

#include "db/migrations.h"
#include "support/test_support.h"

using namespace tarvik;

namespace {
struct FunctionsTest : ::testing::Test {
    test::TempDir dir;
    db::Db db = *db::Db::open_raw(dir.file("f.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    void SetUp() override { ASSERT_TRUE(db::register_sql_functions(db)); }

    std::string call(const char* fn, std::string_view arg) {
        auto st = db.query(std::string("SELECT ") + fn + "(?1)", arg);
        EXPECT_TRUE(st);
        EXPECT_TRUE(*st->step());
        return st->col_text(0);
    }
};
}  // namespace

TEST_F(FunctionsTest, FoldLowerIsUnicodeLowerCasing) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"Иванов ИВАН Ёлкин", "иванов иван ёлкин"},
        {"ΟΔΟΣ", "οδος"},             // final sigma at the end of the word
        {"ΣΑΣ ΣΟΣ", "σας σος"},       // final sigma per word, small sigma inside
        {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},  // U+0130 becomes i + combining dot above
        {"Straße STRASSE", "straße strasse"},      // lower-casing, not folding
        {"ABC xyz 123", "abc xyz 123"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(call("fold_lower", c.in), c.out) << c.in;
}

TEST_F(FunctionsTest, DigitsOnlyKeepsAsciiDigits) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"+7 (8) 1-2", "7812"},
        {"", ""},
        {"нет цифр", ""},
        {"\xD9\xA1\xD9\xA2 12", "12"},  // Arabic-Indic digits are dropped
    };
    for (const auto& c : cases) EXPECT_EQ(call("digits_only", c.in), c.out) << c.in;
}

TEST_F(FunctionsTest, NonTextArgumentFailsTheStatement) {
    for (const char* sql : {"SELECT digits_only(NULL)", "SELECT fold_lower(NULL)", "SELECT fold_lower(5)",
                            "SELECT digits_only(1.5)", "SELECT fold_lower(x'00')"}) {
        auto st = db.prepare(sql);
        ASSERT_TRUE(st);
        EXPECT_FALSE(st->step()) << sql;
    }
}
