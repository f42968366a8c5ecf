/*
 * Checks that RFC 3339 text has zero, three, six or nine fraction digits, whichever is the fewest
 * that loses nothing, and that UTC is written as +00:00.
 */
#include <gtest/gtest.h>

#include <regex>

#include "core/time.h"

using namespace tarvik;
using namespace std::chrono;

TEST(Time, Rfc3339FractionHasTheFewestDigitsThatShowIt) {
    SysTime base = sys_days{2026y / 3 / 9} + 14h + 5min + 7s;
    struct Case {
        nanoseconds sub;
        const char* text;
    };
    const Case cases[] = {
        {0ns, "2026-03-09T14:05:07+00:00"},
        {500ms, "2026-03-09T14:05:07.500+00:00"},
        {123456us, "2026-03-09T14:05:07.123456+00:00"},
        {123456700ns, "2026-03-09T14:05:07.123456700+00:00"},
        {1ns, "2026-03-09T14:05:07.000000001+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_rfc3339(base + c.sub), c.text);
}

TEST(Time, NowIsUtcWithOffsetNeverZ) {
    std::string now = now_rfc3339();
    // The clock may stand at any fraction of a second, so the pattern accepts all four widths.
    EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")))
        << now;
}

