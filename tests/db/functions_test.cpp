#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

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

// The day a stamp falls on where the program runs: date(stamp, 'localtime') for every stamp
// form the program or an import writes, except that a fraction of a second never rounds into
// the next day; any other text has no day.
TEST_F(FunctionsTest, LocalDayIsTheStampsLocalDateWithItsFractionCut) {
    const char* was = std::getenv("TZ");
    const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
    const char* stamps[] = {"2025-03-14T20:59:59+00:00", "2025-03-14T21:00:00Z",  "2025-03-14 23:30:00-05:30",
                            "2025-03-14T23:59",          "2025-03-14",            "2024-02-30T12:00:00+00:00",
                            "2025-12-31T22:15:07.25+00:00", "2000-01-01 00:00:00", "2025-06-30T23:59:59+14:00"};
    for (const char* zone : {"UTC", "Europe/Moscow", "America/New_York", "Pacific/Kiritimati", "Asia/Kolkata"}) {
        setenv("TZ", zone, 1);
        tzset();
        for (const char* s : stamps) {
            auto st = db.query("SELECT local_day(?1), date(?1, 'localtime')", std::string_view(s));
            ASSERT_TRUE(st && *st->step());
            EXPECT_EQ(st->col_text(0), st->col_text(1)) << zone << " " << s;
        }
        // 20:59:59.9999 UTC is 23:59:59 in Moscow: SQLite's own reading rounds it to the next day.
        const std::pair<const char*, const char*> cut[] = {
            {"2025-03-14T20:59:59.999999+00:00", "2025-03-14T20:59:59+00:00"},
            {"2025-03-14 20:59:59.9999999Z", "2025-03-14 20:59:59Z"},
            {"2025-03-14T23:59:59.999999+03:00", "2025-03-14T23:59:59+03:00"}};
        for (const auto& [with_fraction, without] : cut) {
            auto st = db.query("SELECT local_day(?1), date(?2, 'localtime')", std::string_view(with_fraction),
                               std::string_view(without));
            ASSERT_TRUE(st && *st->step());
            EXPECT_EQ(st->col_text(0), st->col_text(1)) << zone << " " << with_fraction;
        }
    }
    if (saved) setenv("TZ", saved->c_str(), 1);
    else unsetenv("TZ");
    tzset();
    for (const char* bad : {"", "вчера", "2025-13-01", "2025-03-14T25:00", "2025-03-14T10:00:00+0300", "2025-03-14x",
                            "2025-03-14T10:00:00.", "2025-3-14"}) {
        auto st = db.query("SELECT local_day(?1) IS NULL", std::string_view(bad));
        ASSERT_TRUE(st && *st->step());
        EXPECT_EQ(st->col_int(0), 1) << bad;
    }
}
