/*
 * Checks how a bearer token is cut out of request headers, how copies of the application state
 * share tokens and one connection, and how a lock behaves after a failure. The state test puts
 * tokens in through one copy and asks require_auth through the other, which answers with a user's
 * id or a 401.
 */
#include <gtest/gtest.h>

#include <thread>

#include "state/app_state.h"
#include "db/migrations.h"
#include "support/test_support.h"

using namespace tarvik;

TEST(BearerToken, HeaderRules) {
    struct Case {
        HeaderList headers;
        std::optional<std::string> token;
    };
    // The header name is matched in any case, the scheme only as Bearer with one space. What
    // follows those seven characters is the token, even when empty, so two spaces leave one in
    // front. A control byte, DEL or a non-ASCII byte in it means no token, and of two headers the
    // first counts.
    const Case cases[] = {
        {{}, std::nullopt},
        {{{"Authorization", "Bearer abc"}}, "abc"},
        {{{"authorization", "Bearer abc"}}, "abc"},
        {{{"AUTHORIZATION", "Bearer  a b "}}, " a b "},  // kept as sent, not trimmed
        {{{"Authorization", "Bearer "}}, ""},
        {{{"Authorization", "bearer abc"}}, std::nullopt},
        {{{"Authorization", "Bearer\tabc"}}, std::nullopt},
        {{{"Authorization", "Bearer"}}, std::nullopt},
        {{{"Authorization", "Bearer ab\x01"}}, std::nullopt},
        {{{"Authorization", "Bearer ab\x7f"}}, std::nullopt},
        {{{"Authorization", "Bearer \xd1\x82"}}, std::nullopt},
        {{{"Authorization", "Bearer first"}, {"Authorization", "Bearer second"}}, "first"},
        {{{"X-Other", "Bearer abc"}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(bearer_token(c.headers), c.token);
}

TEST(AppState, CopiesShareStateAndRequireAuthChecksTokens) {
    test::TempDir dir;
    auto db = db::open_database(dir.file("tarvik.db"));
    ASSERT_TRUE(db);
    SyncConfig cfg = SyncConfig::json_defaults();
    AppState s = build_app_state(std::move(*db), cfg, dir.path() / "config.json", dir.path() / "tarvik.db");
    AppState copy = s;
    EXPECT_EQ(config_device_id(copy), cfg.device_id);
    EXPECT_EQ(api_device_id(s), cfg.device_id);

    // User 1 is the initial account of a new database; a token of a user without a row is refused.
    copy.tokens->lock()->emplace("tok-1", 1);
    copy.tokens->lock()->emplace("tok-ghost", 42);
    // The guard is a temporary that lives to the end of this statement, so the lock is free again
    // for the next one.
    auto ok = require_auth(s, *lock_db(s), {{"Authorization", "Bearer tok-1"}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 1);

    struct Case {
        HeaderList headers;
        const char* display;
    };
    // A missing header or another scheme is told apart from a token that is not accepted. Bearer
    // with nothing after it counts as the latter, as its token is the empty string.
    const Case refusals[] = {
        {{}, "требуется авторизация: требуется заголовок Authorization: Bearer <token>"},
        {{{"Authorization", "Token tok-1"}}, "требуется авторизация: требуется заголовок Authorization: Bearer <token>"},
        {{{"Authorization", "Bearer TOK-1"}}, "требуется авторизация: недействительный или истёкший токен"},
        {{{"Authorization", "Bearer "}}, "требуется авторизация: недействительный или истёкший токен"},
        {{{"Authorization", "Bearer tok-ghost"}}, "требуется авторизация: недействительный или истёкший токен"},
    };
    for (const auto& c : refusals) {
        auto r = require_auth(s, *lock_db(s), c.headers);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().http_status(), 401);
        EXPECT_EQ(r.error().display(), c.display);
    }

    // The connection is one for all copies: a write through one lock is seen through the other.
    {
        auto conn = lock_db(copy);
        ASSERT_TRUE(conn->execute("INSERT INTO app_meta (key, value) VALUES ('k', 'v')"));
    }
    auto conn = lock_db(s);
    EXPECT_EQ(*conn->scalar_int("SELECT COUNT(*) FROM app_meta WHERE key = 'k'"), 1);
}

TEST(Locks, AFailureWhileHoldingALockPoisonsIt) {
    Guarded<int> g("session mutex poisoned", 0);
    // Unwinding destroys the guard while the exception is in flight, and that marks the lock; the
    // next lock() throws instead of showing a change that may be half made.
    try {
        auto guard = g.lock();
        *guard = 1;
        throw std::runtime_error("fatal");
    } catch (const std::runtime_error&) {
    }
    try {
        auto guard = g.lock();
        FAIL() << "a poisoned lock was handed out";
    } catch (const LockPoisoned& e) {
        EXPECT_STREQ(e.what(), "session mutex poisoned");
    }

    RwGuarded<int> rw("config rwlock poisoned", 0);
    try {
        auto w = rw.write();
        throw std::runtime_error("fatal");
    } catch (const std::runtime_error&) {
    }
    // A writer's failure shuts out readers too.
    EXPECT_THROW((void)rw.read(), LockPoisoned);
}
