#include <gtest/gtest.h>

#include "platform/password.h"

using namespace tarvik::platform;

TEST(Password, HashFormAndFreshSalt) {
    std::string a = hash_password("секрет");
    std::string b = hash_password("секрет");
    EXPECT_NE(a, b);
    for (const auto& h : {a, b}) {
        ASSERT_EQ(h.size(), 104u);
        EXPECT_TRUE(h.starts_with("sha256$"));
        EXPECT_EQ(h[39], '$');
        EXPECT_EQ(h[7 + 12], '4');                          // UUID version digit of the salt
        EXPECT_NE(std::string("89ab").find(h[7 + 16]), std::string::npos);  // variant digit
        EXPECT_TRUE(verify_password("секрет", h));
    }
}

TEST(Password, VerifyCases) {
    const std::string empty_hash = hash_password("");
    const std::string plain = hash_password("pw");
    std::string upper = plain;
    for (size_t i = 40; i < upper.size(); ++i) upper[i] = static_cast<char>(toupper(upper[i]));
    struct Case {
        std::string password;
        std::string stored;
        bool ok;
    };
    const Case cases[] = {
        {"", empty_hash, true},
        {" ", empty_hash, false},
        {"pw", plain, true},
        {"pw ", plain, false},
        {"PW", plain, false},
        {"pw", upper, false},
        {"pw", "SHA256" + plain.substr(6), false},
        {"pw", plain + "$x", false},
        {"pw", "", false},
        {"pw", "sha256", false},
        {"pw", "sha256$$" + sha256_hex(":pw"), true},  // an empty salt is still a salt
        {"pw", "sha256$$" + sha256_hex(":pw").substr(1), false},
    };
    for (const auto& c : cases) EXPECT_EQ(verify_password(c.password, c.stored), c.ok) << c.password << " / " << c.stored;
}

TEST(Password, DigestCoversSaltColonPassword) {
    std::string h = hash_password("x");
    std::string salt = h.substr(7, 32);
    EXPECT_EQ(h.substr(40), sha256_hex(salt + ":x"));
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}
