#include <gtest/gtest.h>

#include <string>

#include "core/base64.h"
#include "core/text.h"

using namespace tarvik;

namespace {
const std::string kBad = "\xEF\xBF\xBD";  // U+FFFD
}

TEST(Text, RepairReplacesEachMaximalIllFormedPartOnce) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"д\xD0\xB9 ✓ 😀", "д\xD0\xB9 ✓ 😀"},               // valid text is kept as it is
        {"a\xFF", "a" + kBad},                               // a byte no sequence starts with
        {"\xC3(", kBad + "("},                               // a lead byte without its tail
        {"\xE2\x82", kBad},                                  // a truncated sequence is one part
        {"\xE2\x82" "A", kBad + "A"},
        {"\xF0\x9F\x98", kBad},
        {"\xC0\xAF", kBad + kBad},                           // overlong: both bytes ill-formed
        {"\xED\xA0\x80", kBad + kBad + kBad},                // a surrogate
        {"\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},     // past U+10FFFF
        {"\x80\x80", kBad + kBad},                           // lone continuation bytes
        {"A\xE0\xA0" "B\xFF", "A" + kBad + "B" + kBad},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(repair_utf8(c.in), c.out) << c.in;
        EXPECT_TRUE(is_valid_utf8(repair_utf8(c.in))) << c.in;
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
    }
}

TEST(Text, UnicodeWhiteSpaceAndCounts) {
    struct Case {
        std::string in, trimmed;
        std::size_t chars;
    };
    const Case cases[] = {
        {"", "", 0},
        {" \t\r\n", "", 4},
        {"\xC2\xA0Анна\xE3\x80\x80", "Анна", 6},  // no-break and ideographic spaces
        {"\xE2\x80\x8A a b \xE2\x80\xA8", "a b", 7},
        {"x\xC2\xA0", "x", 2},
        {"\xE2\x80\x8B", "\xE2\x80\x8B", 1},  // a zero-width space is not white space
        {"\xFF ", "\xFF", 2},               // a broken byte is kept
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_white(c.in), c.trimmed) << c.in;
        EXPECT_EQ(is_blank(c.in), c.trimmed.empty()) << c.in;
        EXPECT_EQ(char_count(c.in), c.chars) << c.in;
    }
}

TEST(Text, AsciiCaseAndLineBreaks) {
    EXPECT_EQ(ascii_lower("SMTP.Example.COM"), "smtp.example.com");
    EXPECT_EQ(ascii_lower("ПОЧТА-Z"), "ПОЧТА-z");  // bytes past ASCII are left alone
    EXPECT_EQ(ascii_lower('Q'), 'q');
    EXPECT_EQ(ascii_lower('['), '[');
    EXPECT_FALSE(has_line_break("тема письма"));
    EXPECT_TRUE(has_line_break("тема\r"));
    EXPECT_TRUE(has_line_break("\nBcc: x"));
}

TEST(Text, UnicodeCaseMapping) {
    struct Case {
        std::string text, lower, upper;
    };
    const Case cases[] = {
        {"Grete JÄGER", "grete jäger", "GRETE JÄGER"},
        {"Schloßstraße", "schloßstraße", "SCHLOSSSTRASSE"},
        {"ИВАНОВ Пётр", "иванов пётр", "ИВАНОВ ПЁТР"},
        {"ΟΔΟΣ", "οδος", "ΟΔΟΣ"},
        {"İstanbul", "i̇stanbul", "İSTANBUL"},  // no Turkish rules: the dot stays as a mark
        {"", "", ""},
        {"\xff Ab", "\xff ab", "\xff AB"},  // ill-formed: the ASCII letters only
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unicode_lower(c.text), c.lower) << c.text;
        EXPECT_EQ(unicode_upper(c.text), c.upper) << c.text;
    }
}

TEST(Base64, EncodesAndDecodesOnlyTheCanonicalForm) {
    struct Case {
        std::string bytes, text;
    };
    const Case round_trips[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {std::string("\0\xFF\xFE", 3), "AP/+"},
        {"Добрый день", "0JTQvtCx0YDRi9C5INC00LXQvdGM"},
    };
    for (const auto& c : round_trips) {
        EXPECT_EQ(base64_encode(c.bytes), c.text);
        auto back = base64_decode(c.text);
        ASSERT_TRUE(back) << c.text;
        EXPECT_EQ(*back, c.bytes);
    }
    struct Refusal {
        const char* text;
        const char* error;
    };
    const Refusal refusals[] = {
        {"Zg=", "Invalid input length 3"},
        {"Zg==\n", "Invalid input length 5"},
        {"Z g=", "Invalid symbol 32, offset 1."},
        {"Zh==", "Invalid last symbol 104, offset 1."},  // bits after the last byte
        {"Zm9-", "Invalid symbol 45, offset 3."},
    };
    for (const auto& r : refusals) {
        auto d = base64_decode(r.text);
        ASSERT_FALSE(d) << r.text;
        EXPECT_EQ(d.error().message, r.error) << r.text;
    }
    // A text large enough to be read a part per thread: the same bytes back, and a bad symbol
    // deep in it named at its place.
    std::string bytes;
    for (int i = 0; i < 1'000'000; ++i) bytes += static_cast<char>(i * 7 % 251);
    const std::string text = base64_encode(bytes);
    auto back = base64_decode(text);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == bytes);
    std::string broken = text;
    broken[1'000'001] = '-';
    auto refused = base64_decode(broken);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Invalid symbol 45, offset 1000001.");
}
