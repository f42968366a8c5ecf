/*
 * Two tables drive one parser: an accepted text is compared as a double, and a refused text must
 * come back unchanged inside the error message.
 */
#include <gtest/gtest.h>

#include "exchange/import_common.h"

using namespace tarvik;

TEST(ParseAmount, ReadsNumbersAsSpreadsheetsWriteThem) {
    struct Case { const char* text; double want; } ok[] = {
        {"1500", 1500},       {"1 500,50", 1500.5},  {"1\u00a0500,50", 1500.5}, {" -12.5 ", -12.5},
        {"+3", 3},            {"1e3", 1000},         {"2,5E-1", 0.25},           {"0", 0},
        {"\t7\u202f000 ", 7000}, {".5", 0.5},
    };
    for (const auto& c : ok) {
        auto v = exchange::parse_amount(c.text);
        ASSERT_TRUE(v) << c.text;
        EXPECT_DOUBLE_EQ(*v, c.want) << c.text;
    }
    // A point together with a comma, or several commas, is refused rather than guessed at; 1e999
    // fails because no double holds it.
    const char* bad[] = {"1.500,50", "", "abc", "12р", "1e", "+", "-", "inf", "nan", "1e999", "0x10", "1,2,3"};
    for (const char* text : bad) {
        auto v = exchange::parse_amount(text);
        ASSERT_FALSE(v) << text;
        EXPECT_EQ(v.error().message, std::string("не число: «") + text + "»");
    }
}
