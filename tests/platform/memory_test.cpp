// A reply written in many small appends keeps every byte as its buffer moves to larger,
// huge-page-backed blocks.
#include <gtest/gtest.h>

#include <string>

#include "platform/memory.h"

using namespace tarvik;

TEST(ReplyBuffer, GrowsInDoublingsAndKeepsWhatWasWritten) {
    std::string out = "[";
    std::string plain = "[";
    std::size_t grew = 0, last_capacity = out.capacity();
    for (int i = 0; out.size() < (24u << 20); ++i) {
        platform::reserve_reply(out, 64u << 10);
        ASSERT_GE(out.capacity() - out.size(), 64u << 10);
        if (out.capacity() != last_capacity) {
            ++grew;
            last_capacity = out.capacity();
        }
        std::string row = "{\"n\":" + std::to_string(i) + ",\"text\":\"" + std::string(i % 700, 'x') + "\"},";
        out += row;
        plain += row;
    }
    EXPECT_TRUE(out == plain);
    EXPECT_LE(grew, 12u);  // doublings from 64 KiB to 32 MiB, not one per row
    platform::trim_after_large_reply(out.size());
}
