/*
 * Checks the rows a database holds after it is opened, and how the seeding and setup steps behave
 * when they run again on data that has changed. A test opens a SQLite file in its own temporary
 * directory, alters tables by plain SQL, then calls a step again or reopens the file and compares
 * what it finds. Expected totals are worked out from the permission catalogue, so they follow it
 * when it grows. Since opening already seeds, an explicit seed call in a test is a repeat run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "db/app_meta.h"
#include "db/migrations.h"
#include "db/seed.h"
#include "support/test_support.h"
#include "platform/password.h"

using namespace tarvik;

namespace {
struct SeedTest : ::testing::Test {
    test::TempDir dir;
    // Set before a test body runs, so a password in the developer's own environment cannot decide
    // what the initial account gets. A test that wants one lays a second ScopedEnv over this.
    test::ScopedEnv no_password{db::kInitialPasswordEnv, nullptr};

    // The file name is fixed, so a second call in the same test reopens the same data, which is
    // how the tests imitate a restart.
    db::Db open() {
        auto db = db::open_database(dir.file("tarvik.db"));
        EXPECT_TRUE(db) << db.error().display();
        return std::move(*db);
    }
    static std::int64_t count(db::Db& db, const std::string& sql) { return *db.scalar_int(sql); }
    // Ends each column with "|" and each row with a newline, so one row holding a and b reads
    // "a|b|\n". Rows come in query order, so a query giving several needs its own ORDER BY to
    // compare reliably.
    static std::string dump(db::Db& db, const std::string& sql) {
        std::string out;
        auto st = *db.query(sql);
        while (*st.step()) {
            for (int i = 0; i < st.column_count(); ++i) out += st.col_text(i) + "|";
            out += "\n";
        }
        return out;
    }
    // The outer result is unwrapped here, and what remains empty means that the key has no row. A
    // stored empty string is still a value.
    static std::optional<std::string> meta(db::Db& db, std::string_view key) { return *get_app_meta(db, key); }
    // What the catalogue grants: in all, to the built-in role `role`, or to the codenames listed.
    static std::int64_t catalogue_grants(std::optional<std::size_t> role = std::nullopt,
                                         std::initializer_list<std::string_view> codes = {}) {
        std::int64_t n = 0;
        for (const auto& p : db::permission_catalogue()) {
            // An empty list filters nothing. Otherwise a codename outside the list adds no grants
            // to the sum.
            if (codes.size() && std::find(codes.begin(), codes.end(), p.codename) == codes.end()) continue;
            // Bit i of the mask stands for the role at index i of builtin_roles(). A mask of 0b101
            // counts 2 over all roles, 1 for role 2 and 0 for role 1.
            n += role ? (p.roles >> *role) & 1u : std::popcount(p.roles);
        }
        return n;
    }
    static std::int64_t catalogue_size() { return std::ssize(db::permission_catalogue()); }
    // The ASSERT leaves only this helper when the insert fails, and the calling test runs on.
    // Columns not named here take their schema defaults.
    static void add_user(db::Db& db, const std::string& name, const std::string& hash, int active = 1) {
        ASSERT_TRUE(db.execute("INSERT INTO users (username, password_hash, is_active) VALUES (?1, ?2, ?3)", name, hash,
                               active));
    }
};
}  // namespace

TEST_F(SeedTest, NewDatabaseHoldsCatalogueRolesGrantsAndTheInitialAccount) {
    auto db = open();
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM permissions"), catalogue_size());
    // A NULL description would escape this count too, because NULL <> '' is not true in SQL.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM permissions WHERE description <> ''"), 0);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM roles WHERE is_system = 1"), std::ssize(db::builtin_roles()));
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM role_permissions"), catalogue_grants());
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM role_permissions WHERE denied <> 0"), 0);

    // Each built-in role holds what the catalogue grants it, the administrator everything.
    for (std::size_t i = 0; i < db::builtin_roles().size(); ++i) {
        const std::string name(db::builtin_roles()[i].name);
        auto n = db.scalar_int(
            "SELECT COUNT(*) FROM role_permissions rp JOIN roles r ON r.id = rp.role_id WHERE r.name = ?1", name);
        // The loop index does double duty: it picks the role's name and its bit in the catalogue
        // masks, so the order of builtin_roles() must match the bits.
        EXPECT_EQ(*n, catalogue_grants(i)) << name;
    }
    // Role 0 is the administrator. The two numbers agree only if bit 0 is set for every codename.
    EXPECT_EQ(catalogue_grants(0), catalogue_size());
    // Spot checks of the exceptions and lists.
    auto has = [&](const char* role, const char* code) {
        // Asks for exactly one row, so a grant stored twice would fail as surely as a missing one.
        return *db.scalar_int(
                   "SELECT COUNT(*) FROM role_permissions rp JOIN roles r ON r.id = rp.role_id "
                   "JOIN permissions p ON p.id = rp.permission_id WHERE r.name = ?1 AND p.codename = ?2",
                   role, code) == 1;
    };
    EXPECT_FALSE(has("Руководитель", "admin:roles"));
    EXPECT_TRUE(has("Руководитель", "admin:users"));
    EXPECT_FALSE(has("Старший менеджер", "order:delete"));
    EXPECT_TRUE(has("Кладовщик", "client:view_contacts"));
    EXPECT_FALSE(has("Менеджер по продажам", "client:view_contacts"));

    // The whole table is dumped without a filter, so this also proves that the initial account is
    // the only user.
    EXPECT_EQ(dump(db, "SELECT username, full_name, email, is_active, is_superuser FROM users"),
              "admin|Администратор||1|1|\n");
    // The account's one role is bound to no shop, and its assigner is user 1, the account itself.
    EXPECT_EQ(dump(db, "SELECT ur.user_id, r.name, ur.shop_id IS NULL, ur.assigned_by_id FROM user_roles ur "
                       "JOIN roles r ON r.id = ur.role_id"),
              "1|Администратор|1|1|\n");
    std::string hash = dump(db, "SELECT password_hash FROM users");
    // No password was supplied through the environment, yet the account still gets a real scrypt
    // hash.
    EXPECT_TRUE(hash.starts_with("scrypt$"));
    EXPECT_FALSE(meta(db, meta_keys::kSetupComplete));
    EXPECT_FALSE(meta(db, meta_keys::kOwnerUsername));
}

TEST_F(SeedTest, SeedAgainChangesNothingAndGrantsNothingRemovedAgain) {
    auto db = open();
    // Whole rows with their ids are compared, so a row deleted and inserted again under a new id
    // would show up as a change.
    auto all = [&] {
        return dump(db, "SELECT * FROM permissions ORDER BY id") + dump(db, "SELECT * FROM roles ORDER BY id") +
               dump(db, "SELECT * FROM role_permissions ORDER BY id");
    };
    std::string before = all();
    ASSERT_TRUE(db::seed_permissions_and_roles(db));
    EXPECT_EQ(before, all());

    ASSERT_TRUE(db.execute("DELETE FROM role_permissions WHERE id = (SELECT MIN(id) FROM role_permissions)"));
    // The lowest and the highest id are taken so that the removed grant and the denied one are
    // different rows.
    ASSERT_TRUE(db.execute("UPDATE role_permissions SET denied = 1 WHERE id = (SELECT MAX(id) FROM role_permissions)"));
    ASSERT_TRUE(db::seed_permissions_and_roles(db));
    // Seeding fills in grants only for what is new. Were it to compare with the catalogue row by
    // row, the total would be back at its full value here.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM role_permissions"), catalogue_grants() - 1)
        << "a removed grant stays removed";
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM role_permissions WHERE denied = 1"), 1) << "an existing grant keeps denied";
}

// A database of an earlier version, which lacks the client and e-mail codenames, gets them at
// its next start, granted to the built-in roles the catalogue lists; what an administrator
// changed since stays as it is, across starts, and a renamed built-in role is not made again.
TEST_F(SeedTest, ACodenameNewToADatabaseReachesItAtStartOnce) {
    // The same four codenames stand here as SQL text and below as a list, and the two must stay in
    // step. Being static, this one can be used in the lambda below without a capture.
    static constexpr const char* kNew = "('client:create', 'client:edit', 'client:delete', 'email:send')";
    const auto kNewCodes = {std::string_view("client:create"), std::string_view("client:edit"),
                            std::string_view("client:delete"), std::string_view("email:send")};
    {
        // The handle lives only inside this block, so the file is closed before the next open()
        // plays the following start.
        auto db = open();
        ASSERT_TRUE(db.execute(std::string("DELETE FROM permissions WHERE codename IN ") + kNew));
        ASSERT_TRUE(db.execute("UPDATE roles SET name = 'Продавец' WHERE name = 'Менеджер по продажам'"));
        ASSERT_TRUE(db.execute("DELETE FROM role_permissions WHERE role_id = (SELECT id FROM roles WHERE name = "
                               "'Руководитель') AND permission_id = (SELECT id FROM permissions WHERE codename = "
                               "'order:delete')"));
        // The grants of the four codenames went with their permission rows. Five roles hold each
        // of them, so 20 grants are missing, and the one taken by hand makes 21.
        ASSERT_EQ(count(db, "SELECT COUNT(*) FROM role_permissions"),
                  catalogue_grants() - catalogue_grants(std::nullopt, kNewCodes) - 1);
    }
    auto grants = [](db::Db& db) {
        return dump(db, std::string("SELECT r.name, p.codename FROM role_permissions rp JOIN roles r ON r.id = "
                                    "rp.role_id JOIN permissions p ON p.id = rp.permission_id WHERE p.codename IN ") +
                            kNew + " ORDER BY r.id, p.codename");
    };
    // Built in the query's order: roles by id, which a rename leaves alone, then codenames
    // alphabetically, so "client:delete" comes before "client:edit".
    std::string expected;
    for (const char* role : {"Администратор", "Руководитель", "Старший менеджер", "Продавец", "Кладовщик"})
        for (const char* code : {"client:create", "client:delete", "client:edit", "email:send"})
            expected += std::string(role) + "|" + code + "|\n";
    {
        auto db = open();
        EXPECT_EQ(grants(db), expected) << "every built-in role but the observer";
        // The 20 grants of the new codenames are back, while the order:delete grant taken by hand
        // is not, hence one short of the catalogue.
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM role_permissions"), catalogue_grants() - 1);
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM roles"), std::ssize(db::builtin_roles())) << "the renamed role is the built-in one";
        // The administrator takes a new right from a role again.
        ASSERT_TRUE(db.execute("DELETE FROM role_permissions WHERE role_id = (SELECT id FROM roles WHERE name = "
                               "'Продавец') AND permission_id = (SELECT id FROM permissions WHERE codename = "
                               "'client:delete')"));
    }
    auto db = open();
    // Two grants are now missing, one taken before each start. The query below makes sure they are
    // those two and no others.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM role_permissions"), catalogue_grants() - 2);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM role_permissions rp JOIN roles r ON r.id = rp.role_id JOIN permissions "
                        "p ON p.id = rp.permission_id WHERE (r.name = 'Продавец' AND p.codename = 'client:delete') OR "
                        "(r.name = 'Руководитель' AND p.codename = 'order:delete')"),
              0);
}

TEST_F(SeedTest, FailingSeedLeavesNothingBehind) {
    auto db = open();
    // Rows that point at roles go first, then the roles. One codename is removed as well, so the
    // seed has a permission, roles and grants to write.
    ASSERT_TRUE(db.exec_batch("DELETE FROM role_permissions; DELETE FROM user_roles; DELETE FROM roles; "
                              "DELETE FROM permissions WHERE codename = 'client:view_access_log';"));
    // A role name that blocks the insert of a built-in role cannot exist, so break the lookup instead:
    ASSERT_TRUE(db.exec_batch("CREATE TRIGGER block AFTER INSERT ON role_permissions "
                              "WHEN NEW.id > 100 BEGIN SELECT RAISE(ABORT, 'stop'); END;"));
    EXPECT_FALSE(db::seed_permissions_and_roles(db));
    // The counts equal those from just before the call, including the codename that is still
    // absent.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM roles"), 0);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM role_permissions"), 0);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM permissions"), catalogue_size() - 1);
}

TEST_F(SeedTest, OwnerIsTheFirstActiveUserThatIsNotTheUntouchedInitialAccount) {
    auto db = open();
    // Only the untouched initial account: nothing is marked.
    ASSERT_TRUE(db::mark_setup_from_existing_users(db));
    EXPECT_FALSE(meta(db, meta_keys::kSetupComplete));

    // Added before the others, so it would win if the choice went by order alone. It must be
    // passed over for being inactive.
    add_user(db, "inactive", platform::hash_password("x"), 0);
    add_user(db, "second", platform::hash_password("x"));
    add_user(db, "third", platform::hash_password("x"));
    ASSERT_TRUE(db::mark_setup_from_existing_users(db));
    // The result is an optional, so a missing key fails this comparison just as a wrong value
    // does.
    EXPECT_EQ(meta(db, meta_keys::kSetupComplete), "1");
    EXPECT_EQ(meta(db, meta_keys::kOwnerUsername), "second");

    // Once complete, nothing changes it again.
    ASSERT_TRUE(db.execute("UPDATE users SET is_active = 0 WHERE username = 'second'"));
    ASSERT_TRUE(db::mark_setup_from_existing_users(db));
    // With "second" inactive, a fresh choice would fall on "third". The stored name shows that no
    // new choice is made.
    EXPECT_EQ(meta(db, meta_keys::kOwnerUsername), "second");
}

TEST_F(SeedTest, InitialAccountWithChangedPasswordBecomesTheOwner) {
    auto db = open();
    ASSERT_TRUE(db.execute("UPDATE users SET password_hash = ?1 WHERE username = 'admin'", platform::hash_password("new")));
    // The mark is expected from this call alone; mark_setup_from_existing_users is not called here
    // directly.
    ASSERT_TRUE(db::ensure_first_superuser(db));
    EXPECT_EQ(meta(db, meta_keys::kSetupComplete), "1");
    EXPECT_EQ(meta(db, meta_keys::kOwnerUsername), "admin");
}

TEST_F(SeedTest, SetupCompleteNeedsExactlyOne) {
    auto db = open();
    // The value is compared as it stands: blanks are not trimmed, and words or other digits do not
    // count as done.
    for (const char* v : {"true", " 1", "1 ", "", "0"}) {
        ASSERT_TRUE(set_app_meta(db, meta_keys::kSetupComplete, v));
        EXPECT_FALSE(*db::is_setup_complete(db)) << '"' << v << '"';
    }
    ASSERT_TRUE(set_app_meta(db, meta_keys::kSetupComplete, "1"));
    EXPECT_TRUE(*db::is_setup_complete(db));
}

TEST_F(SeedTest, InitialPasswordFromTheEnvironmentSignsInAndIsNotStored) {
    // Must stand before open(), since the account and its hash are made while the database opens.
    test::ScopedEnv pw{db::kInitialPasswordEnv, "Первый-пароль"};
    auto db = open();
    std::string hash = dump(db, "SELECT password_hash FROM users WHERE username = 'admin'");
    hash.resize(hash.size() - 2);  // "|\n"
    EXPECT_TRUE(platform::verify_password("Первый-пароль", hash));
    // The pattern has wildcards on both sides, so the password would be found even inside a longer
    // value.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM app_meta WHERE value LIKE '%Первый-пароль%'"), 0);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM users WHERE password_hash LIKE '%Первый-пароль%'"), 0);
    // Read, it leaves the environment, so nothing the program starts inherits it.
    EXPECT_EQ(std::getenv(db::kInitialPasswordEnv), nullptr);
}

TEST_F(SeedTest, HashlessInitialAccountIsRepairedEvenWhenInactive) {
    auto db = open();
    // Two blanks rather than an empty string, so a hash of nothing but spaces has to count as
    // none.
    ASSERT_TRUE(db.execute("UPDATE users SET password_hash = '  ', is_superuser = 0, is_active = 0"));
    ASSERT_TRUE(db::ensure_first_superuser(db));
    // The hash and the superuser flag are both restored on the same row. The query leaves
    // is_active out.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM users WHERE password_hash LIKE 'scrypt$%' AND is_superuser = 1"), 1);
    // Inactive and holding its initial password: still no owner.
    EXPECT_FALSE(meta(db, meta_keys::kSetupComplete));
}

TEST_F(SeedTest, EarlierFileWithRealUsersGetsTheSetupFlagsAtStepSix) {
    {
        auto db = db::Db::open_raw(dir.file("tarvik.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(db);
        // Stops after step 5, when users can already be inserted but the step that sets the flags
        // has not run.
        ASSERT_TRUE(db::run_migrations(*db, 5));
        add_user(*db, "owner", platform::hash_password("x"));
    }
    // The ordinary open carries the file through the remaining steps, and the flags must come from
    // that.
    auto db = open();
    EXPECT_EQ(meta(db, meta_keys::kSetupComplete), "1");
    EXPECT_EQ(meta(db, meta_keys::kOwnerUsername), "owner");
}
