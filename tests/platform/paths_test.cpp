/*
 * Checks the application data folder under different environment values and the form of random
 * version 4 UUIDs.
 */
#include <gtest/gtest.h>

#include "platform/paths.h"
#include "core/random.h"
#include "support/test_support.h"

using namespace tarvik;

TEST(Paths, AppDataDirFollowsXdgDataHome) {
    {
        test::ScopedEnv xdg("XDG_DATA_HOME", "/tmp/xdg-test");
        EXPECT_EQ(*platform::app_data_dir(), "/tmp/xdg-test/com.tarvik.crm");
    }
    // An unset, empty or relative XDG_DATA_HOME counts as absent, and the path is built from HOME.
    for (const char* value : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
        test::ScopedEnv xdg("XDG_DATA_HOME", value);
        test::ScopedEnv home("HOME", "/home/someone");
        EXPECT_EQ(*platform::app_data_dir(), "/home/someone/.local/share/com.tarvik.crm");
    }
}

TEST(Random, UuidV4Form) {
    std::string u = uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(u[i], '-');
    EXPECT_EQ(u[14], '4');
    // The variant bits are binary 10, so this digit can only be 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    EXPECT_NE(u, uuid_v4());
    EXPECT_EQ(uuid_v4_hex().size(), 32u);
}
