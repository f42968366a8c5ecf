// A restore that lands while this device is pulling a table from a peer: the batch in hand goes
// into the restored file, whose cursors were dropped, so its cursor must not be stored there
// (the rows of the batches before it are not in the copy). The session stops, and the next
// one brings every row.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/json.h"
#include "core/random.h"
#include "core/time.h"
#include "db/migrations.h"
#include "exchange/backups.h"
#include "exchange/restore.h"
#include "net/sync_channel.h"
#include "support/memory_sync.h"
#include "support/test_support.h"

using namespace tarvik;
using tarvik::test::Installation;
using tarvik::test::pull;

namespace {

TEST(RestoreDuringPull, TheBatchInHandDoesNotMoveTheRestoredCursorAndTheNextSessionBringsEverything) {
    Installation host("host"), guest("guest");
    {
        const std::string now = now_rfc3339();
        auto db = lock_db(*host.state);
        ASSERT_TRUE(db->execute("INSERT INTO shops (record_uid, updated_utc, device_id, name, created_at, updated_at) "
                                "VALUES (?1, ?2, 'h', 'Точка', ?2, ?2)",
                                uuid_v4(), now));
        // Three batches of clients.
        ASSERT_TRUE(db->execute("INSERT INTO clients (record_uid, updated_utc, device_id, full_name, phone, shop_id, "
                                "created_at, updated_at) WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c "
                                "WHERE n < 1200) SELECT lower(hex(randomblob(16))), ?1, 'h', 'Клиент ' || n, '1', 1, "
                                "?1, ?1 FROM c",
                                now));
    }
    std::filesystem::path copy;
    {
        auto files = exchange::hold_backup_files(*guest.state);
        auto made = exchange::create_backup_file(guest.state->db_path);
        ASSERT_TRUE(made) << made.error().display();
        copy = *made;
    }

    // The restore lands while the third batch of clients is asked for: the second one is in hand.
    int pulls_after_a_cursor = 0;
    Status restored;
    auto first = pull(host, guest, [&](std::string_view text) {
        auto m = json::parse_strict(text);
        if (!m || !m->is_object() || m->value("table", "") != "clients" || !(*m)["since"].is_string()) return;
        if (++pulls_after_a_cursor == 2) restored = exchange::restore_database(*guest.state, copy.string());
    });
    ASSERT_TRUE(restored) << restored.error().display();
    EXPECT_FALSE(first);
    if (!first) {
        EXPECT_NE(first.error().display().find("восстановлена из копии"), std::string::npos) << first.error().display();
    }
    EXPECT_EQ(guest.count("SELECT COUNT(*) FROM sync_watermarks WHERE table_name = 'clients'"), 0);

    auto second = pull(host, guest);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(guest.count("SELECT COUNT(*) FROM clients WHERE full_name LIKE 'Клиент %'"), 1200);
}

}  // namespace
