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
#include "support/test_support.h"
#include "sync/session.h"

using namespace tarvik;

namespace {

struct Pipe {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> messages;
    bool closed = false;
};

// One end of an in-memory line; `on_send` sees each message before it goes.
class MemoryChannel : public net::SyncChannel {
public:
    MemoryChannel(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out) : in_(std::move(in)), out_(std::move(out)) {}
    std::function<void(std::string_view)> on_send;
    Status send_text(std::string_view text) override {
        if (on_send) on_send(text);
        std::lock_guard lk(out_->mu);
        if (out_->closed) return fail(ErrorKind::Other, "канал закрыт");
        out_->messages.emplace_back(text);
        out_->cv.notify_all();
        return {};
    }
    Result<std::optional<std::string>> recv_text(std::chrono::milliseconds timeout) override {
        std::unique_lock lk(in_->mu);
        if (!in_->cv.wait_for(lk, timeout, [&] { return !in_->messages.empty() || in_->closed; }))
            return fail(ErrorKind::Other, "таймаут ожидания сообщения");
        if (in_->messages.empty()) return std::optional<std::string>{};
        std::string m = std::move(in_->messages.front());
        in_->messages.pop_front();
        return std::optional<std::string>(std::move(m));
    }
    void close() override {
        std::lock_guard lk(out_->mu);
        out_->closed = true;
        out_->cv.notify_all();
    }
    void set_deadline(std::chrono::steady_clock::time_point) override {}
    std::string remote_address() const override { return "memory"; }

private:
    std::shared_ptr<Pipe> in_, out_;
};

struct Installation {
    test::TempDir dir;
    std::unique_ptr<AppState> state;
    explicit Installation(std::string name) {
        auto db = db::open_database(dir.file("tarvik.db"));
        EXPECT_TRUE(db);
        SyncConfig c = SyncConfig::json_defaults();
        c.device_name = std::move(name);
        state = std::make_unique<AppState>(
            build_app_state(std::move(*db), c, dir.path() / "config.json", dir.path() / "tarvik.db"));
    }
    std::string id() const { return state->config->read()->device_id; }
    std::int64_t count(const std::string& sql) { return *lock_db(*state)->scalar_int(sql); }
};

// One pull session of `guest` from `host` over a fresh line.
Result<std::uint64_t> pull(Installation& host, Installation& guest,
                           std::function<void(std::string_view)> on_send = nullptr) {
    auto to_host = std::make_shared<Pipe>(), to_guest = std::make_shared<Pipe>();
    MemoryChannel host_end(to_host, to_guest), guest_end(to_guest, to_host);
    guest_end.on_send = std::move(on_send);
    std::thread server([&] { (void)sync::serve_sync_session(*host.state, host_end, nullptr); });
    PeerInfo peer;
    peer.id = host.id();
    peer.name = "host";
    auto pulled = sync::pull_over_channel(*guest.state, guest_end, peer, "memory");
    guest_end.close();
    server.join();
    return pulled;
}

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
        auto files = exchange::hold_backup_files();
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
