// Passwords at sign-in: rows of the old form replaced by the slow one, and failed sign-ins
// slowed, then refused for a while, per account and per address, on both roads.
#include "users_app.h"

#include <fmt/format.h>

#include "db/app_meta.h"
#include "platform/password.h"
#include "state/sign_in_throttle.h"

using namespace tarvik;
using namespace std::chrono_literals;
using json::Json;

namespace {

// What a refusal says at the moment it starts, with the full fifteen minutes still to run.
constexpr std::string_view kLocked15 = "Слишком много неудачных попыток входа. Повторите через 15 мин.";

// Builds a hash in the old form: the scheme, the salt and the SHA-256 of "salt:password", joined
// by "$". The salt is fixed, so the same password gives the same text each time, and a test can
// compare a stored row with a second call.
std::string legacy_hash(const std::string& password) {
    const std::string salt = "00112233445566778899aabbccddeeff";
    return "sha256$" + salt + "$" + platform::sha256_hex(salt + ":" + password);
}

// The outcome in one form for both roads; message stays empty after a success, and held is how
// long the answer was kept back.
struct Attempt {
    bool ok = false;
    std::string message;
    std::chrono::milliseconds held{};
};

class SignIn : public test::UsersApp {
public:
    // Set in the constructor because GoogleTest builds the fixture before it calls SetUp, so the
    // short delay is already there when the application is set up.
    SignIn() { sign_in_delay_ = kDelay; }
    static constexpr std::chrono::milliseconds kDelay{400};

    // The window's label plays the part of the address here. Its delay isn't measured but taken
    // from the recorded held replies; they are cleared first, so an empty record means no delay
    // and held stays 0.
    Attempt by_window(std::string_view user, std::string_view password, std::string_view window = "main") {
        held_replies_.clear();
        auto r = call("login", Json{{"username", user}, {"password", password}}.dump(), window);
        Attempt a{r.ok, r.ok ? std::string() : r.message(), {}};
        if (!held_replies_.empty()) a.held = held_replies_.back();
        return a;
    }
    // Here the delay is real time around the whole request, work on the password included, so it
    // can be compared with a bound but not for equality.
    Attempt by_rest(std::string_view user, std::string_view password) {
        auto start = std::chrono::steady_clock::now();
        auto r = rest("POST", "/api/auth/login", {}, Json{{"username", user}, {"password", password}}.dump());
        Attempt a{r.status == 200, r.status == 200 ? std::string() : error_of(r), {}};
        a.held = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        return a;
    }
    std::string stored_hash(std::string_view user) {
        auto db = lock_db(state());
        auto st = db->query("SELECT password_hash FROM users WHERE username = ?1", user);
        EXPECT_TRUE(st && *st->step()) << user;
        return st ? st->col_text(0) : std::string();
    }
};

TEST_F(SignIn, FailuresAreSlowedFromTheFifthAndRefusedFromTheTenthOnBothRoads) {
    owner();
    make_user("anna", "anna-pw");
    make_user("bob", "bob-pw");
    struct Road {
        bool rest;
        const char* user;
        Attempt attempt(SignIn& t, std::string_view password) const {
            return rest ? t.by_rest(user, password) : t.by_window(user, password);
        }
    };
    // Each road has its own user, so the failures counted on one account don't carry over to the
    // other.
    for (const Road road : {Road{false, "anna"}, Road{true, "bob"}}) {
        SCOPED_TRACE(road.user);
        const std::string right = std::string(road.user) + "-pw";
        // The first four failures are answered at once and the fifth to ninth after the delay, all
        // with the usual message. The tenth attempt, made after the loop, gets the refusal
        // instead.
        for (int i = 1; i <= 9; ++i) {
            Attempt a = road.attempt(*this, "wrong");
            EXPECT_FALSE(a.ok);
            EXPECT_EQ(a.message, "неверный пароль") << i;
            if (i < 5)
                EXPECT_LT(a.held, kDelay) << i;
            else
                EXPECT_GE(a.held, kDelay) << i << ": held back from the fifth failure in a row";
        }
        EXPECT_EQ(road.attempt(*this, "wrong").message, kLocked15);
        EXPECT_EQ(road.attempt(*this, right).message, kLocked15) << "the right password too";
        // The test moves the clock by hand. After 10 min 1 s there are 4 min 59 s left, which the
        // message rounds up to 5; five more minutes bring it to 15 min 1 s, and the refusal is
        // over.
        clock_ += 10min + 1s;
        EXPECT_EQ(road.attempt(*this, right).message, "Слишком много неудачных попыток входа. Повторите через 5 мин.");
        clock_ += 5min;
        Attempt after = road.attempt(*this, right);
        EXPECT_TRUE(after.ok) << after.message;
        EXPECT_LT(after.held, kDelay) << "the period over, the count starts again";
    }
    EXPECT_GE(SignInLimits{}.delay, 1s) << "the program's own slowing";
}

TEST_F(SignIn, CountsKeptPerAccountAndPerAddressAndASuccessClearsTheAccount) {
    owner();
    make_user("anna", "anna-pw");
    make_user("bob", "bob-pw");

    // Ten failures on one account, from five windows: the account is refused everywhere,
    // another account signs in from the same windows.
    for (int i = 0; i < 10; ++i) by_window("anna", "wrong", fmt::format("w{}", i % 5));
    EXPECT_EQ(by_rest("anna", "anna-pw").message, kLocked15);
    EXPECT_EQ(by_window("anna", "anna-pw", "w9").message, kLocked15);
    EXPECT_TRUE(by_window("bob", "bob-pw", "w0").ok);

    // Ten failures from one address over ten names: that address is refused for everyone,
    // another address is not.
    for (int i = 0; i < 10; ++i) by_window(fmt::format("nobody{}", i), "x", "spray");
    EXPECT_EQ(by_window("bob", "bob-pw", "spray").message, kLocked15);
    EXPECT_TRUE(by_rest("bob", "bob-pw").ok);

    // A success clears its account's count: four failures, a sign-in, four more and none is
    // slowed; the fifth after the sign-in is.
    clock_ += 15min;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(by_window("anna", "wrong", fmt::format("a{}", i)).held, 0ms);
    EXPECT_TRUE(by_window("anna", "anna-pw", "b").ok);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(by_window("anna", "wrong", fmt::format("c{}", i)).held, 0ms) << i;
    EXPECT_EQ(by_window("anna", "wrong", "c9").held, kDelay);
}

// Drives the throttle on its own, without the application, with a limit of 50 and a clock that
// stands still, so no entry can go because of its age.
TEST_F(SignIn, TheTableOfCountsStaysBounded) {
    SignInLimits limits;
    limits.max_entries = 50;
    auto clock_now = std::chrono::steady_clock::now();
    SignInThrottle t(limits, [&] { return clock_now; });
    // Ten attempts from ten addresses lock the account but none of the addresses. The 500 names
    // after it would overfill the table many times over, so entries have to be dropped.
    for (int i = 0; i < 10; ++i) t.admit("target", fmt::format("x{}", i));
    for (int i = 0; i < 500; ++i) t.admit(fmt::format("u{}", i), "from-many");
    EXPECT_LE(t.entries(), 50u);
    EXPECT_TRUE(t.admit("target", "y").refused) << "a locked account is the last to be forgotten";
}

TEST_F(SignIn, AnOldHashIsReplacedByTheSlowFormAtTheNextSignIn) {
    // The initial account with the old form, as an installation of an earlier version left it;
    // the start-up tells it holds the initial password by the hash recorded for it.
    {
        auto db = lock_db(state());
        ASSERT_TRUE(db->execute("UPDATE users SET password_hash = ?1 WHERE username = 'admin'",
                                legacy_hash(test::kInitialPassword)));
        // The same old hash goes into the record and the account's row. The sign-in has to replace
        // both with the same new text, or the start-up would no longer recognise the initial
        // password.
        ASSERT_TRUE(set_app_meta(*db, meta_keys::kInitialPasswordHash, legacy_hash(test::kInitialPassword)));
    }
    EXPECT_TRUE(by_window("admin", test::kInitialPassword).ok);
    std::string initial = stored_hash("admin");
    EXPECT_TRUE(initial.starts_with("scrypt$")) << initial;
    {
        auto db = lock_db(state());
        EXPECT_EQ(get_app_meta(*db, meta_keys::kInitialPasswordHash).value(), initial);
    }

    make_user("anna", "anna-pw");
    {
        auto db = lock_db(state());
        ASSERT_TRUE(db->execute("UPDATE users SET password_hash = ?1 WHERE username = 'anna'", legacy_hash("anna-pw")));
    }
    EXPECT_EQ(by_rest("anna", "wrong").message, "неверный пароль");
    EXPECT_EQ(stored_hash("anna"), legacy_hash("anna-pw")) << "a failed attempt rewrites nothing";
    EXPECT_TRUE(by_rest("anna", "anna-pw").ok);
    std::string upgraded = stored_hash("anna");
    EXPECT_TRUE(upgraded.starts_with("scrypt$")) << upgraded;
    EXPECT_TRUE(platform::verify_password("anna-pw", upgraded));
    // This answer is what keeps the next sign-in from hashing again; the comparison at the end
    // shows the stored text unchanged.
    EXPECT_FALSE(platform::password_needs_rehash(upgraded));
    EXPECT_TRUE(by_window("anna", "anna-pw").ok);
    EXPECT_EQ(stored_hash("anna"), upgraded) << "replaced once";
}

TEST_F(SignIn, EveryWayOfSettingAPasswordStoresTheSlowForm) {
    std::int64_t anna = make_user("anna", "anna-pw");
    ok("set_user_password", fmt::format(R"({{"id":{},"password":"new-pw"}})", anna));
    // The three rows came about differently: the owner's at registration, anna's through
    // set_user_password and admin's as the initial account.
    for (const char* user : {"owner", "anna", "admin"}) EXPECT_TRUE(stored_hash(user).starts_with("scrypt$")) << user;
    EXPECT_TRUE(platform::verify_password("new-pw", stored_hash("anna")));
}

}  // namespace
