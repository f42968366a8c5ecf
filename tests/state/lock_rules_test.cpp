/*
 * Checks that a thread holding the database cannot enter a network wait, and that the state's
 * locks are taken in one order. Each entry of a table of waits is run twice: with the database
 * held, where the process must die with a message naming the wait, and without it, where the call
 * must simply return. The last test asks the locks who holds them, then takes them in a wrong
 * order and twice over, both of which must end the program.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "db/migrations.h"
#include "net/sync_socket.h"
#include "notify/smtp_client.h"
#include "profiles/update_fetch.h"
#include "state/app_state.h"
#include "support/test_support.h"

using namespace tarvik;
using namespace std::chrono_literals;

namespace {

struct LockRules : ::testing::Test {
    // Declared before the state, so it is destroyed after it and the directory outlives the open
    // database.
    test::TempDir dir;
    AppState state;

    void SetUp() override {
        // In this style a death test starts the test binary anew instead of only forking, so the
        // child does not inherit a copy of locks held by other threads. SetUp runs again there.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        auto db = db::open_database(dir.file("tarvik.db"));
        ASSERT_TRUE(db);
        state = build_app_state(std::move(*db), SyncConfig::json_defaults(), dir.path() / "config.json",
                                dir.path() / "tarvik.db");
    }
};

// Every wait on the network, reached on loopback ports where nothing listens.
struct Wait {
    // Must equal the name the wait reports when it stops the program. It is put into a regular
    // expression unescaped, so it should hold no special characters.
    const char* name;
    std::function<void()> run;
};

const Wait kWaits[] = {
    {"SMTP send",
     [] {
         notify::SmtpServer server;
         server.host = "127.0.0.1";
         server.port = 1;
         server.tls = notify::SmtpTls::None;
         server.timeout = 2s;
         (void)notify::smtp_deliver(server, "a@example.com", "b@example.com", "Subject: x\r\n\r\nx\r\n");
     }},
    {"HTTPS fetch",
     [] {
         profiles::FetchLimits limits;
         limits.connect = limits.total = 2s;
         auto client = profiles::FetchClient::make(limits);
         ASSERT_TRUE(client);
         (void)client->get("http://127.0.0.1:1/index.json", 1024);
     }},
    {"sync connection and handshake", [] { (void)net::SyncSocket::connect("127.0.0.1:1", "key", 2s); }},
    {"sync read", [] { (void)net::SyncSocket().recv_text(2s); }},
    {"sync send", [] { (void)net::SyncSocket().send_text("{}"); }},
};

}  // namespace

TEST_F(LockRules, ANetworkWaitReachedWithTheDatabaseHeldStopsTheProgram) {
    for (const auto& w : kWaits) {
        SCOPED_TRACE(w.name);
        // The statement runs in a child process, so the lock it takes is not held here when the
        // next wait is tried.
        EXPECT_DEATH(
            {
                auto db = lock_db(state);
                w.run();
            },
            std::string("the database held while waiting on the network or a program \\(") + w.name + "\\)");
    }
}

TEST_F(LockRules, ANetworkWaitWithoutTheDatabaseFailsAsUsual) {
    for (const auto& w : kWaits) {
        SCOPED_TRACE(w.name);
        // Holding the configuration or the session is no database.
        auto session = state.session->lock();
        w.run();
    }
    auto refused = net::SyncSocket::connect("127.0.0.1:1", "key", 2s);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().display().starts_with("не удалось подключиться к wss://127.0.0.1:1/"))
        << refused.error().display();
}

TEST_F(LockRules, TheStateLocksKnowTheirHolderAndTheirOrder) {
    EXPECT_FALSE(state.db->held_by_this_thread());
    {
        auto db = lock_db(state);
        EXPECT_TRUE(state.db->held_by_this_thread());
        EXPECT_TRUE(database_held_by_this_thread());
        auto cfg = state.config->write();  // database, then configuration
        EXPECT_TRUE(state.config->held_by_this_thread());
    }
    EXPECT_FALSE(state.db->held_by_this_thread());
    EXPECT_FALSE(state.config->held_by_this_thread());
    // No second thread is needed: the wrong order itself stops the program, even when both locks
    // are free.
    EXPECT_DEATH(
        {
            auto cfg = state.config->read();
            auto db = lock_db(state);
        },
        "the database taken while the configuration is held: take the database first \\(db mutex poisoned\\)");
    EXPECT_DEATH(
        {
            auto cfg = state.config->write();
            auto again = state.config->write();
        },
        "a lock taken twice on one thread \\(config rwlock poisoned\\)");
}
