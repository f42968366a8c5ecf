// The sync session over a line that is not the LAN socket: two installations joined by an
// in-memory channel pair, the host serving and the guest pulling exactly as over the socket.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/random.h"
#include "core/time.h"
#include "db/migrations.h"
#include "net/sync_channel.h"
#include "support/test_support.h"
#include "sync/session.h"

namespace tarvik::sync {
namespace {

struct Pipe {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> messages;
    bool closed = false;
};

class MemoryChannel : public net::SyncChannel {
public:
    MemoryChannel(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out) : in_(std::move(in)), out_(std::move(out)) {}
    Status send_text(std::string_view text) override {
        std::lock_guard lk(out_->mu);
        if (out_->closed) return fail(ErrorKind::Other, "отправка не удалась: канал закрыт");
        out_->messages.emplace_back(text);
        out_->cv.notify_all();
        return {};
    }
    Result<std::optional<std::string>> recv_text(std::chrono::milliseconds timeout) override {
        std::unique_lock lk(in_->mu);
        const auto until = std::min(std::chrono::steady_clock::now() + timeout, deadline_);
        if (!in_->cv.wait_until(lk, until, [&] { return !in_->messages.empty() || in_->closed; }))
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
    void set_deadline(std::chrono::steady_clock::time_point at) override { deadline_ = at; }
    std::string remote_address() const override { return "memory"; }

private:
    std::shared_ptr<Pipe> in_, out_;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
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

TEST(SyncChannel, ThePullSessionRunsOverAnotherTransportUnchanged) {
    Installation host("host"), guest("guest");
    {
        const std::string now = now_rfc3339();
        auto db = lock_db(*host.state);
        ASSERT_TRUE(db->exec_batch(fmt::format(
            "INSERT INTO shops (record_uid, updated_utc, device_id, name, created_at, updated_at) "
            "VALUES ('{1}', '{0}', 'h', 'Точка', '{0}', '{0}');"
            "INSERT INTO clients (record_uid, updated_utc, device_id, full_name, phone, shop_id, created_at, "
            "updated_at) VALUES ('{2}', '{0}', 'h', 'Анна', '+79990000001', 1, '{0}', '{0}'), "
            "('{3}', '{0}', 'h', 'Борис', '+79990000002', 1, '{0}', '{0}');",
            now, uuid_v4(), uuid_v4(), uuid_v4())));
    }
    auto to_host = std::make_shared<Pipe>(), to_guest = std::make_shared<Pipe>();
    MemoryChannel host_end(to_host, to_guest), guest_end(to_guest, to_host);

    Status served;
    std::thread server([&] { served = serve_sync_session(*host.state, host_end, nullptr); });
    PeerInfo peer;
    peer.id = host.id();
    peer.name = "host";
    auto pulled = pull_over_channel(*guest.state, guest_end, peer, "relay:room");
    server.join();
    ASSERT_TRUE(pulled) << pulled.error().display();
    EXPECT_TRUE(served) << served.error().display();
    EXPECT_EQ(*pulled, 3u);  // the shop and its two clients
    EXPECT_EQ(guest.count("SELECT COUNT(*) FROM clients WHERE full_name IN ('Анна', 'Борис')"), 2);

    // The welcome must come from the peer meant, whatever carries it.
    auto pipe_a = std::make_shared<Pipe>(), pipe_b = std::make_shared<Pipe>();
    MemoryChannel a(pipe_a, pipe_b), b(pipe_b, pipe_a);
    std::thread other([&] { (void)serve_sync_session(*host.state, a, nullptr); });
    peer.id = "someone-else";
    auto wrong = pull_over_channel(*guest.state, b, peer, "relay:room");
    b.close();
    other.join();
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().display().find("отвечает другое устройство"), std::string::npos)
        << wrong.error().display();
}

}  // namespace
}  // namespace tarvik::sync
