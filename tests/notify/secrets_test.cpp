// The sealed store of credentials: values open again only under the installation's key and
// their own purpose, old clear values still read, and the key and folder stay private.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "notify/secrets.h"
#include "support/test_support.h"

using namespace tarvik;

namespace {

unsigned file_mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

TEST(Secrets, ASealedValueOpensOnlyWithItsKeyAndPurpose) {
    test::OpenUmask umask;
    test::TempDir tmp;
    auto dir = tmp.path() / "conf";
    auto sealed = notify::seal_secret(dir, "telegramBotToken", "123:ABC_secret");
    ASSERT_TRUE(sealed) << sealed.error().display();
    EXPECT_TRUE(notify::is_sealed(*sealed));
    EXPECT_EQ(sealed->find("ABC_secret"), std::string::npos);
    EXPECT_EQ(file_mode_of(dir), 0700u);
    EXPECT_EQ(file_mode_of(notify::secret_key_path(dir)), 0600u);

    auto opened = notify::unseal_secret(dir, "telegramBotToken", *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, "123:ABC_secret");
    // Two seals of one value differ, and both open.
    auto again = notify::seal_secret(dir, "telegramBotToken", "123:ABC_secret");
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *sealed);

    auto moved = notify::unseal_secret(dir, "password", *sealed);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().display().find("ABC"), std::string::npos);

    // Another installation's key does not open it.
    auto other = tmp.path() / "other";
    ASSERT_TRUE(notify::seal_secret(other, "x", "y"));
    auto foreign = notify::unseal_secret(other, "telegramBotToken", *sealed);
    EXPECT_FALSE(foreign);

    std::string damaged = *sealed;
    damaged[damaged.size() - 3] = damaged[damaged.size() - 3] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(notify::unseal_secret(dir, "telegramBotToken", damaged));
}

TEST(Secrets, ClearAndEmptyValuesPassAsTheyAre) {
    test::TempDir tmp;
    auto dir = tmp.path() / "conf";
    auto plain = notify::unseal_secret(dir, "password", "old-clear-password");
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, "old-clear-password");
    auto empty = notify::seal_secret(dir, "password", "");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");
    // Sealing nothing makes no key.
    EXPECT_FALSE(std::filesystem::exists(notify::secret_key_path(dir)));
    // A sealed value without its key is an error, not an empty secret.
    EXPECT_FALSE(notify::unseal_secret(dir, "password", std::string(notify::kSealedPrefix) + "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
}

TEST(Secrets, SettingsFilesArePrivate) {
    test::OpenUmask umask;
    test::TempDir tmp;
    auto file = tmp.path() / "conf" / "notifications.json";
    ASSERT_TRUE(notify::write_private_settings(file, "{}"));
    EXPECT_EQ(file_mode_of(file), 0600u);
    EXPECT_EQ(file_mode_of(file.parent_path()), 0700u);
}

}  // namespace
