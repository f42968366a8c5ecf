/*
 * Makes password hashes, takes their text apart or alters it, and hands the result back to the
 * verifier and to the check for a needed rehash. The cost for new hashes is shared state, so tests
 * that rely on the shipped cost set it through a guard that puts the former one back. Rows of the
 * older SHA-256 form are built by hand, since hash_password writes the scrypt form.
 */
#include <gtest/gtest.h>

#include "platform/password.h"

using namespace tarvik::platform;

namespace {

// The form rows of earlier versions hold.
std::string legacy_hash(const std::string& salt, const std::string& password) {
    return "sha256$" + salt + "$" + sha256_hex(salt + ":" + password);
}

// The test programs run with a cheaper cost; a few checks take the shipped one.
struct ShippedCost {
    // The member initialiser runs before the constructor body, so this holds the cost in force
    // before the shipped one is set.
    ScryptCost saved = password_cost();
    ShippedCost() { set_password_cost(ScryptCost{}); }
    ~ShippedCost() { set_password_cost(saved); }
};

}  // namespace

TEST(Password, ScryptFormCarriesItsCostAndAFreshSalt) {
    ShippedCost shipped;
    std::string a = hash_password("секрет");
    std::string b = hash_password("секрет");
    EXPECT_NE(a, b);
    for (const auto& h : {a, b}) {
        // scrypt$ln=13,r=8,p=4$<32 hex>$<64 hex>
        ASSERT_TRUE(h.starts_with("scrypt$ln=13,r=8,p=4$")) << h;
        std::string rest = h.substr(std::string("scrypt$ln=13,r=8,p=4$").size());
        // In hex, 16 bytes of salt take 32 characters and the 32-byte key takes 64, with one '$'
        // between them.
        ASSERT_EQ(rest.size(), 32u + 1 + 64u) << h;
        EXPECT_EQ(rest[32], '$');
        EXPECT_EQ(rest.find_first_not_of("0123456789abcdef$"), std::string::npos);
        EXPECT_TRUE(verify_password("секрет", h));
        EXPECT_FALSE(verify_password("секреТ", h));
        EXPECT_FALSE(password_needs_rehash(h));
    }
    // The cost prefix is 21 characters long, so the salt fills positions 21 to 52.
    EXPECT_EQ(a.substr(0, 21), b.substr(0, 21));
    EXPECT_NE(a.substr(21, 32), b.substr(21, 32)) << "16 random bytes of salt each";
}

TEST(Password, VerifyCases) {
    const std::string empty_hash = hash_password("");
    const std::string plain = hash_password("pw");
    std::string upper = plain;
    for (size_t i = plain.rfind('$') + 1; i < upper.size(); ++i) upper[i] = static_cast<char>(toupper(upper[i]));
    // The search starts at 7, just past "scrypt$", and so finds the '$' that ends the cost; the
    // tail is then salt, '$' and key.
    const std::string cost = plain.substr(0, plain.find('$', 7) + 1);  // "scrypt$ln=..,r=..,p=..$"
    const std::string tail = plain.substr(cost.size());
    const std::string legacy = legacy_hash("0123456789abcdef0123456789abcdef", "pw");
    struct Case {
        std::string password;
        std::string stored;
        bool ok;
    };
    // Most refused rows change one thing in a good row, so a refusal points to that change.
    // Cutting two hex characters, for instance, leaves a 31-byte key.
    const Case cases[] = {
        {"", empty_hash, true},
        {" ", empty_hash, false},
        {"pw", plain, true},
        {"pw ", plain, false},
        {"PW", plain, false},
        {"pw", upper, false},
        {"pw", "SCRYPT" + plain.substr(6), false},
        {"pw", plain + "$x", false},
        {"pw", plain.substr(0, plain.size() - 2), false},  // a key shorter than 32 bytes
        {"pw", "scrypt$ln=4,r=1$" + tail, false},
        {"pw", "scrypt$ln=04,r=1,p=1$" + tail, false},
        {"pw", "scrypt$ln=20,r=8,p=1$" + tail, false},   // more memory than a check may take
        {"pw", "scrypt$ln=14,r=8,p=99$" + tail, false},
        {"pw", "", false},
        {"pw", "scrypt", false},
        // Rows of earlier versions still verify.
        {"pw", legacy, true},
        {"pw ", legacy, false},
        {"pw", "SHA256" + legacy.substr(6), false},
        {"pw", legacy + "$x", false},
        {"pw", "sha256$$" + sha256_hex(":pw"), true},  // an empty salt is still a salt
        {"pw", "sha256$$" + sha256_hex(":pw").substr(1), false},
    };
    for (const auto& c : cases) EXPECT_EQ(verify_password(c.password, c.stored), c.ok) << c.password << " / " << c.stored;
}

TEST(Password, OldFormsAndOtherCostsAreReplaced) {
    const std::string made = hash_password("x");
    EXPECT_FALSE(password_needs_rehash(made));
    {
        ShippedCost shipped;  // the cost went up since the row was written
        EXPECT_TRUE(password_needs_rehash(made));
        EXPECT_TRUE(verify_password("x", made)) << "the row's own cost still checks it";
    }
    EXPECT_TRUE(password_needs_rehash(legacy_hash("s", "x")));
    EXPECT_TRUE(password_needs_rehash("garbage"));
    // legacy_hash itself calls sha256_hex, so this fixed digest checks the function against a
    // value it did not compute.
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}
