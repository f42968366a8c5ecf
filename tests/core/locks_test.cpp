/*
 * Checks the rules that Guarded and RwGuarded keep for each thread: a RwGuarded is not taken twice
 * on one thread, the database comes before the configuration, and a wait does not begin with the
 * database held. Breaking one of these ends the process with a message, so such cases run as death
 * tests in a child process and leave the parent's locks untouched. The other tests follow what a
 * thread is recorded as holding through nested scopes, a moved guard, other threads and an
 * exception.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/locks.h"

using namespace tarvik;

namespace {

struct LocksDeath : ::testing::Test {
    // The threadsafe style starts the test binary afresh for a death test instead of only forking,
    // because a fork of a process with several threads can copy a lock that nobody in the child
    // will release.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}  // namespace

TEST_F(LocksDeath, TakingARwLockAgainOnItsThreadStopsInsteadOfWaiting) {
    struct Case {
        const char* name;
        std::function<void(RwGuarded<int>&)> twice;
    };
    // Read after read must stop too: with a common read-write lock the second read can wait behind
    // a writer that is itself waiting for the first.
    const Case cases[] = {
        {"write, write", [](RwGuarded<int>& g) { auto a = g.write(); auto b = g.write(); }},
        {"read, write", [](RwGuarded<int>& g) { auto a = g.read(); auto b = g.write(); }},
        {"write, read", [](RwGuarded<int>& g) { auto a = g.write(); auto b = g.read(); }},
        {"read, read", [](RwGuarded<int>& g) { auto a = g.read(); auto b = g.read(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RwGuarded<int> g("config rwlock poisoned", 0);
        // The expected text is a regular expression, hence the escaped parentheses around the
        // lock's own message.
        EXPECT_DEATH(c.twice(g), "a lock taken twice on one thread \\(config rwlock poisoned\\)");
    }
}

TEST(Locks, HeldByThisThreadOnlyWhileThisThreadHoldsIt) {
    Guarded<int> plain("session mutex poisoned", 0);
    RwGuarded<int> rw("config rwlock poisoned", 0);
    // Joins before returning, so the caller's guard stays held while the other thread asks. seen
    // starts as true, so only a real answer of false passes the checks.
    auto elsewhere = [](auto& lock) {
        bool seen = true;
        std::thread([&] { seen = lock.held_by_this_thread(); }).join();
        return seen;
    };
    EXPECT_FALSE(plain.held_by_this_thread());
    EXPECT_FALSE(rw.held_by_this_thread());
    {
        auto g = plain.lock();
        EXPECT_TRUE(plain.held_by_this_thread());
        EXPECT_FALSE(elsewhere(plain));
        EXPECT_FALSE(rw.held_by_this_thread());
        {
            auto r = rw.read();
            EXPECT_TRUE(rw.held_by_this_thread());
            EXPECT_FALSE(elsewhere(rw));
        }
        EXPECT_FALSE(rw.held_by_this_thread());
        // moved is destroyed before g, so the lock is given back once by moved, and the emptied g
        // must not give it back again.
        auto moved = std::move(g);  // a guard moved on its thread still holds the lock
        EXPECT_TRUE(plain.held_by_this_thread());
    }
    EXPECT_FALSE(plain.held_by_this_thread());
    {
        auto w = rw.write();
        EXPECT_TRUE(rw.held_by_this_thread());
    }
    EXPECT_FALSE(rw.held_by_this_thread());
    // Taken again once given back, on this thread and on another; readers of other threads share.
    { auto r = rw.read(); std::thread([&] { auto r2 = rw.read(); }).join(); }
    { auto w = rw.write(); }
    { auto g = plain.lock(); }
}

TEST(Locks, APoisonedLockIsNotLeftMarkedAsHeld) {
    RwGuarded<int> rw("config rwlock poisoned", 0);
    try {
        auto w = rw.write();
        throw std::runtime_error("fatal");
    } catch (const std::runtime_error&) {
    }
    // Unwinding through w poisoned the lock. If the refused write left a mark on this thread, the
    // read after it would be taken for a second taking and stop the process instead of throwing.
    EXPECT_THROW((void)rw.write(), LockPoisoned);
    EXPECT_THROW((void)rw.read(), LockPoisoned);
    EXPECT_FALSE(rw.held_by_this_thread());
}

TEST_F(LocksDeath, TheDatabaseIsTakenBeforeTheConfigurationNeverAfter) {
    Guarded<int> db("db mutex poisoned", 0, LockRank::Database);
    RwGuarded<int> config("config rwlock poisoned", 0, LockRank::Configuration);
    {
        auto d = db.lock();
        auto w = config.write();  // the order in force
    }
    {
        auto d = db.lock();
        auto r = config.read();
    }
    EXPECT_DEATH({ auto r = config.read(); auto d = db.lock(); },
                 "the database taken while the configuration is held: take the database first \\(db mutex poisoned\\)");
    EXPECT_DEATH({ auto w = config.write(); auto d = db.lock(); }, "the database taken while the configuration is held");
    // Another thread's configuration does not count.
    auto r = config.read();
    // r stays held until the test ends, so the database is taken while the configuration is being
    // read elsewhere.
    std::thread([&] { auto d = db.lock(); }).join();
}

TEST_F(LocksDeath, AWaitWithTheDatabaseHeldStops) {
    Guarded<int> db("db mutex poisoned", 0, LockRank::Database);
    Guarded<int> other("session mutex poisoned", 0);
    // The argument names the wait and comes back in parentheses in the death message below.
    assert_database_not_held("a test wait");
    {
        auto o = other.lock();  // a lock of no rank is no database
        assert_database_not_held("a test wait");
        EXPECT_FALSE(database_held_by_this_thread());
    }
    {
        auto d = db.lock();
        EXPECT_TRUE(database_held_by_this_thread());
        std::thread([] { assert_database_not_held("a wait on another thread"); }).join();
    }
    EXPECT_FALSE(database_held_by_this_thread());
    EXPECT_DEATH({ auto d = db.lock(); assert_database_not_held("a test wait"); },
                 "the database held while waiting on the network or a program \\(a test wait\\)");
}
