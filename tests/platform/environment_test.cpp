// A secret handed over in the environment: taken out whole, the bytes where it lay zeroed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/environment.h"
#include "support/test_support.h"

using namespace tarvik;

TEST(EnvironmentSecret, IsTakenOutAndTheEntryWhereItLayIsZeroed) {
    test::ScopedEnv set("TARVIK_TEST_SECRET", "Пароль-секрет-42");
    char* value = std::getenv("TARVIK_TEST_SECRET");
    ASSERT_NE(value, nullptr);
    char* entry = value - std::strlen("TARVIK_TEST_SECRET=");
    const std::size_t length = std::strlen(entry);

    auto taken = platform::take_environment_secret("TARVIK_TEST_SECRET");
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, "Пароль-секрет-42");
    EXPECT_EQ(std::getenv("TARVIK_TEST_SECRET"), nullptr);
    EXPECT_EQ(std::string(entry, length), std::string(length, '\0'));
    // Only that name: a longer one that starts with it stays, and a second take finds nothing.
    test::ScopedEnv longer("TARVIK_TEST_SECRET_NOT", "kept");
    EXPECT_FALSE(platform::take_environment_secret("TARVIK_TEST_SECRET"));
    EXPECT_STREQ(std::getenv("TARVIK_TEST_SECRET_NOT"), "kept");

    platform::wipe_secret(*taken);
    EXPECT_TRUE(taken->empty());
}
