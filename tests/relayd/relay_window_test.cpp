// The relay client keeps several envelopes on their way at once: against a relay that
// acknowledges only what the test says, the cursor never passes an unacknowledged envelope,
// and after a reconnect what was not acknowledged comes again, so no row is lost.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/json.h"
#include "core/random.h"
#include "core/time.h"
#include "db/migrations.h"
#include "net/relay_socket.h"
#include "net/relay_wire.h"
#include "support/test_support.h"
#include "sync/relay_client.h"
#include "sync/replication.h"

using namespace tarvik;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPsk = "общий ключ синхронизации";
constexpr const char* kRoom = "room-window";

struct Frame {
    std::uint64_t conn = 0;
    std::int64_t batch = 0;
    std::string table;
    std::vector<std::string> uids;
};

// Answers joins and keeps every data frame, opened with the room key; acknowledges a frame
// only when the test asks, or at once when `ack_all` is set.
class HoldingRelay {
public:
    HoldingRelay() : key_(relay::derive_room_key(kPsk, kRoom)) {
        net::RelayServer::Handlers h;
        h.on_text = [this](std::uint64_t c, std::string t) { received(c, t); };
        auto s = net::RelayServer::start({}, h);
        EXPECT_TRUE(s) << (s ? "" : s.error().display());
        server_ = *s;
    }
    ~HoldingRelay() { server_->stop(); }
    std::string url() const { return fmt::format("ws://127.0.0.1:{}/relay/ws", server_->port()); }

    void ack(const Frame& f) {
        relay::Wire a;
        a.type = "ack";
        a.seq = ++seq_;
        a.batch = f.batch;
        server_->send(f.conn, relay::write_wire(a));
    }
    // From now on every frame is acknowledged, and so is every one kept so far but those of `gone`.
    void ack_all_from_now(std::uint64_t gone) {
        std::vector<Frame> pending;
        {
            std::lock_guard l(m_);
            ack_all_ = true;
            pending = frames_;
        }
        for (const auto& f : pending)
            if (f.conn != gone) ack(f);
    }
    void close(std::uint64_t conn) { server_->close_peer(conn); }
    // The frames once `done` holds for them.
    std::vector<Frame> wait(const std::function<bool(const std::vector<Frame>&)>& done, std::chrono::seconds limit = 10s) {
        std::unique_lock l(m_);
        cv_.wait_for(l, limit, [&] { return done(frames_); });
        return frames_;
    }

private:
    void received(std::uint64_t c, const std::string& text) {
        auto w = relay::read_wire(text);
        if (!w) return;
        if (w->type == "join") {
            relay::Wire j;
            j.type = "joined";
            server_->send(c, relay::write_wire(j));
            return;
        }
        if (w->type != "data" || !w->batch) return;
        Frame f{c, *w->batch, {}, {}};
        auto plain = relay::open_payload(key_, kRoom, w->device_id.value_or(""), w->payload.value_or(""));
        EXPECT_TRUE(plain);
        if (!plain) return;
        std::string device;
        json::Json rows;
        EXPECT_TRUE(relay::read_envelope(*plain, device, f.table, rows));
        for (const auto& r : rows) f.uids.push_back(r.at("record_uid").get<std::string>());
        bool now = false;
        {
            std::lock_guard l(m_);
            frames_.push_back(f);
            now = ack_all_;
            cv_.notify_all();
        }
        if (now) ack(f);
    }

    relay::RoomKey key_;
    std::shared_ptr<net::RelayServer> server_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Frame> frames_;
    bool ack_all_ = false;
    std::atomic<std::int64_t> seq_{0};
};

std::size_t count_of(const std::vector<Frame>& fs, std::string_view table) {
    std::size_t n = 0;
    for (const auto& f : fs) n += f.table == table;
    return n;
}

}  // namespace

TEST(RelayWindow, AnUnacknowledgedEnvelopeHoldsTheCursorAndComesAgainAfterAReconnect) {
    test::TempDir dir;
    auto opened = db::open_database(dir.file("tarvik.db"));
    ASSERT_TRUE(opened) << opened.error().display();
    SyncConfig c = SyncConfig::json_defaults();
    c.psk = kPsk;
    auto state = std::make_shared<AppState>(
        build_app_state(std::move(*opened), c, dir.path() / "config.json", dir.path() / "tarvik.db"));
    constexpr int kClients = 2000;  // four full envelopes
    std::set<std::string> made;
    {
        auto db = lock_db(*state);
        const std::string now = now_rfc3339();
        const std::string shop = uuid_v4();
        ASSERT_TRUE(db->execute("INSERT INTO shops (record_uid, updated_utc, device_id, name, created_at, updated_at) "
                                "VALUES (?1, ?2, 'dev', 'Точка', ?2, ?2)",
                                shop, now));
        for (int i = 0; i < kClients; ++i) {
            const std::string uid = uuid_v4();
            made.insert(uid);
            ASSERT_TRUE(db->execute("INSERT INTO clients (record_uid, updated_utc, device_id, full_name, phone, shop_id, "
                                    "created_at, updated_at) VALUES (?1, ?2, 'dev', ?3, ?4, "
                                    "(SELECT id FROM shops WHERE record_uid = ?5), ?2, ?2)",
                                    uid, now, fmt::format("Клиент {}", i), fmt::format("+7902{:07}", i), shop));
        }
    }
    auto seq_at = [&](int offset) {
        auto db = lock_db(*state);
        return std::to_string(*db->scalar_int("SELECT sync_seq FROM clients ORDER BY sync_seq LIMIT 1 OFFSET ?1",
                                              std::int64_t{offset}));
    };
    const std::string after_first = seq_at(499), after_all = seq_at(kClients - 1);
    auto cursor = [&]() -> std::string {
        auto db = lock_db(*state);
        auto w = sync::load_watermark(*db, sync::relay_peer_id(kRoom), "clients");
        return w && *w ? **w : std::string();
    };

    HoldingRelay relay;
    RelayConfig r;
    r.enabled = true;
    r.url = relay.url();
    r.room = kRoom;
    r.token = "token-window";
    sync::RelayTiming quick;
    quick.cycle = 200ms;
    quick.connect_timeout = 2s;
    quick.backoff = [](unsigned) { return std::chrono::milliseconds(100); };
    ASSERT_TRUE(sync::run_relay_client(*state, r, quick));

    // All four envelopes of the table go before any acknowledgement comes.
    auto first = relay.wait([](const auto& fs) { return count_of(fs, "clients") >= 4; });
    ASSERT_EQ(count_of(first, "clients"), 4u);
    std::vector<const Frame*> clients;
    for (const auto& f : first)
        if (f.table == "clients") clients.push_back(&f);
    // The second one is never acknowledged; the later ones are, the last before the third.
    relay.ack(*clients[0]);
    relay.ack(*clients[3]);
    relay.ack(*clients[2]);
    for (const auto& f : first)
        if (f.table != "clients") relay.ack(f);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (cursor() != after_first && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(cursor(), after_first);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(cursor(), after_first) << "the cursor passed an envelope the relay never acknowledged";

    // The connection drops: what follows the cursor goes again and is acknowledged this time.
    relay.close(clients[0]->conn);
    relay.ack_all_from_now(clients[0]->conn);
    auto all = relay.wait([&](const auto& fs) { return count_of(fs, "clients") >= 7; }, 15s);
    const auto until2 = std::chrono::steady_clock::now() + 10s;
    while (cursor() != after_all && std::chrono::steady_clock::now() < until2) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(cursor(), after_all);
    std::set<std::string> got;
    for (const auto& f : all)
        if (f.table == "clients" && f.conn != clients[0]->conn) got.insert(f.uids.begin(), f.uids.end());
    // After the reconnect only the rows after the first acknowledged envelope are sent again,
    // and those with the first envelope are every row.
    got.insert(clients[0]->uids.begin(), clients[0]->uids.end());
    EXPECT_EQ(got, made);
    EXPECT_EQ(count_of(all, "clients"), 7u);

    auto& slot = sync::relay_slot(*state);
    std::lock_guard l(slot.mu);
    sync::stop_relay_client(slot);
}
