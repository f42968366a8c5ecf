/*
 * Pins down with fixed pairs how text is folded for comparison and how stamps and dates are read.
 * Text that is no whole, valid stamp must come back trimmed but otherwise unchanged, not as an
 * error. Stamps without an offset count as UTC unless the local zone is asked for. That zone is
 * state of the whole process, so the test that needs one sets it through ZoneScope, which restores
 * it on leaving.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "exchange/normalize.h"

using namespace tarvik::exchange;

namespace {

// Sets the zone for one test and puts the old one back.
struct ZoneScope {
    std::string old;
    // Tells an unset TZ from one set to an empty string, which the C library treats differently.
    bool had = false;
    explicit ZoneScope(const char* tz) {
        if (const char* v = std::getenv("TZ")) {
            // Copied, because setenv below may invalidate the pointer that getenv gave.
            old = v;
            had = true;
        }
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ZoneScope() {
        if (had)
            setenv("TZ", old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

}  // namespace

TEST(Normalize, TextFoldsSpacesAndCase) {
    EXPECT_EQ(normalize_text("  ИТОГО:  "), "итого:");
    EXPECT_EQ(normalize_text("Иванов   Иван"), "иванов иван");
    EXPECT_EQ(normalize_text("Стул\u00a0\tБелый\n"), "стул белый");
    EXPECT_EQ(normalize_text(" \u3000 "), "");
}

TEST(Normalize, LooksLikeTimestamp) {
    EXPECT_TRUE(looks_like_timestamp("2024-03-05 00:00:00"));
    EXPECT_TRUE(looks_like_timestamp("  2024-03-05T10:30:00+03:00 "));
    EXPECT_FALSE(looks_like_timestamp("2024-03-05"));
    EXPECT_FALSE(looks_like_timestamp("вчера вечером в десять часов"));
}

TEST(Normalize, TimestampTextInUtc) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"2024-03-05 00:00:00", "2024-03-05T00:00:00+00:00"},
        {" 2024-03-05 10:30:00.250 ", "2024-03-05T10:30:00.250+00:00"},
        {"2024-03-05T10:30:00+03:00", "2024-03-05T07:30:00+00:00"},
        {"2024-03-05t10:30:00Z", "2024-03-05T10:30:00+00:00"},
        {"2024-03-05 10:30:00+03:00", "2024-03-05T07:30:00+00:00"},
        {"2024-02-30 10:00:00", "2024-02-30 10:00:00"},
        {"2024-03-05 09:00 позвонить клиенту", "2024-03-05 09:00 позвонить клиенту"},
        {"вчера", "вчера"},
        {"  ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_timestamp_text(c.in), c.out) << c.in;
}

TEST(Normalize, LocalStampsBecomeUtc) {
    ZoneScope zone("Europe/Moscow");
    // Moscow is three hours ahead of UTC, so 10:30 becomes 07:30.
    EXPECT_EQ(normalize_timestamp_text("2024-03-05 10:30:00", NaiveZone::Local), "2024-03-05T07:30:00+00:00");
    // An explicit offset wins over the zone.
    EXPECT_EQ(normalize_timestamp_text("2024-03-05T10:30:00+00:00", NaiveZone::Local), "2024-03-05T10:30:00+00:00");
}

TEST(Normalize, CivilFormatsReadTheWholeText) {
    auto t = parse_civil("05.03.24", "%d.%m.%y");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->year, 2024);
    EXPECT_TRUE(parse_civil("5.3.2024", "%d.%m.%Y"));
    EXPECT_FALSE(parse_civil("05.03.2024x", "%d.%m.%Y"));
    EXPECT_FALSE(parse_civil("31.02.2024", "%d.%m.%Y"));
    // %Y does not take a two-digit year, so 24 cannot slip in as the year 24.
    EXPECT_FALSE(parse_civil("05.03.24", "%d.%m.%Y"));
}
