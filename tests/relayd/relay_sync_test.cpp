// Two installations in this process, each with its own database file, keeping one data set
// through a relay on a loopback port.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "core/config.h"
#include "core/random.h"
#include "core/time.h"
#include "db/migrations.h"
#include "net/relay_socket.h"
#include "relayd/hub.h"
#include "relayd/in_process_relay.h"
#include "support/test_support.h"
#include "sync/relay_client.h"

using namespace tarvik;
using namespace std::chrono_literals;

namespace {

using Relay = test::InProcessRelay;

sync::RelayTiming quick() {
    sync::RelayTiming t;
    t.cycle = 200ms;
    t.connect_timeout = 2s;
    t.backoff = [](unsigned) { return std::chrono::milliseconds(100); };
    return t;
}

struct Device {
    test::TempDir dir;
    std::shared_ptr<AppState> state;

    explicit Device(std::string psk) {
        auto db = db::open_database(dir.file("tarvik.db"));
        EXPECT_TRUE(db) << db.error().display();
        SyncConfig c = SyncConfig::json_defaults();
        c.psk = std::move(psk);
        state = std::make_shared<AppState>(
            build_app_state(std::move(*db), c, dir.path() / "config.json", dir.path() / "tarvik.db"));
    }
    ~Device() {
        auto& slot = sync::relay_slot(*state);
        std::lock_guard l(slot.mu);
        sync::stop_relay_client(slot);
    }
    void connect(const std::string& url, const std::string& room, const std::string& token) {
        RelayConfig r;
        r.enabled = true;
        r.url = url;
        r.room = room;
        r.token = token;
        auto started = sync::run_relay_client(*state, r, quick());
        ASSERT_TRUE(started) << started.error().display();
    }
    std::string id() const { return state->config->read()->device_id; }
    std::int64_t count(const std::string& sql) {
        auto db = lock_db(*state);
        auto n = db->scalar_int(sql);
        EXPECT_TRUE(n) << n.error().display();
        return n ? *n : -1;
    }
    void add_clients(int n, const std::string& prefix) {
        auto db = lock_db(*state);
        const std::string now = now_rfc3339();
        const std::string shop = uuid_v4();
        auto made = db->execute(
            "INSERT INTO shops (record_uid, updated_utc, device_id, name, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?2, ?2)",
            shop, now, id(), "Точка " + prefix);
        ASSERT_TRUE(made) << made.error().display();
        for (int i = 0; i < n; ++i) {
            auto r = db->execute(
                "INSERT INTO clients (record_uid, updated_utc, device_id, full_name, phone, shop_id, created_at, "
                "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, (SELECT id FROM shops WHERE record_uid = ?6), ?2, ?2)",
                uuid_v4(), now, id(), fmt::format("{} {}", prefix, i), fmt::format("+7901{:07}", i), shop);
            ASSERT_TRUE(r) << r.error().display();
        }
    }
    bool wait_for(const std::string& sql, std::int64_t want, std::chrono::milliseconds limit = 15s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (count(sql) == want) return true;
            std::this_thread::sleep_for(50ms);
        }
        return count(sql) == want;
    }
    sync::RelayClientStatus status() { return sync::read_relay_status(*state).status; }
};

}  // namespace

TEST(RelaySync, TwoInstallationsConvergeAndOneThatWasAwayCatchesUp) {
    test::TempDir relay_state;
    auto relay = std::make_unique<Relay>(relay_state.path());
    const std::string url = relay->url();
    Device a("общий ключ синхронизации"), b("общий ключ синхронизации");
    a.add_clients(3, "Анна");
    a.connect(url, "room-1", "token-1");
    b.connect(url, "room-1", "token-1");
    ASSERT_TRUE(b.wait_for("SELECT COUNT(*) FROM clients WHERE full_name LIKE 'Анна%'", 3));
    b.add_clients(2, "Борис");
    ASSERT_TRUE(a.wait_for("SELECT COUNT(*) FROM clients WHERE full_name LIKE 'Борис%'", 2));
    EXPECT_EQ(a.status().state, "connected");
    EXPECT_GT(a.status().applied_rows, 0);

    // b goes away; a edits meanwhile; the relay restarts; b comes back and gets it all.
    {
        auto& slot = sync::relay_slot(*b.state);
        std::lock_guard l(slot.mu);
        sync::stop_relay_client(slot);
    }
    a.add_clients(600, "Вера");
    std::this_thread::sleep_for(1500ms);
    relay.reset();
    relay = std::make_unique<Relay>(relay_state.path());
    const std::string url2 = relay->url();
    a.connect(url2, "room-1", "token-1");
    b.connect(url2, "room-1", "token-1");
    EXPECT_TRUE(b.wait_for("SELECT COUNT(*) FROM clients WHERE full_name LIKE 'Вера%'", 600, 30s));
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM clients"), b.count("SELECT COUNT(*) FROM clients"));
}

TEST(RelaySync, ARelayNeverSeesRowsAndAnotherKeyCannotReadThem) {
    test::TempDir relay_state;
    Relay relay(relay_state.path());
    Device a("ключ первой фирмы 0001"), stranger("ключ другой фирмы 0002");
    a.add_clients(2, "Секрет");
    a.connect(relay.url(), "room-x", "token-x");
    stranger.connect(relay.url(), "room-x", "token-x");
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(stranger.count("SELECT COUNT(*) FROM clients"), 0);
    EXPECT_GT(stranger.status().dropped_frames, 0);
    // What the relay keeps is sealed.
    const std::string kept = test::read_file(relay_state.path() / "relay.db");
    EXPECT_EQ(kept.find("Секрет"), std::string::npos);
    EXPECT_EQ(kept.find("+7901"), std::string::npos);
}

TEST(RelaySync, AWrongTokenIsReportedAndRetriedSlowly) {
    test::TempDir relay_state;
    Relay relay(relay_state.path());
    Device a("общий ключ синхронизации"), b("общий ключ синхронизации");
    a.connect(relay.url(), "room-t", "right");
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (a.status().state != "connected" && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(a.status().state, "connected");
    b.connect(relay.url(), "room-t", "wrong");
    const auto until2 = std::chrono::steady_clock::now() + 5s;
    while (!b.status().last_error && std::chrono::steady_clock::now() < until2) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(b.status().last_error.value_or(""), "join отклонён: invalid_token");
    EXPECT_EQ(b.status().state, "reconnecting");
}

TEST(RelaySync, PlainConnectionsOnlyToThisMachine) {
    auto url = net::parse_relay_url("ws://192.0.2.1:7655/relay/ws");
    ASSERT_FALSE(url);
    EXPECT_NE(url.error().message.find("ws://"), std::string::npos);
    EXPECT_TRUE(net::parse_relay_url("ws://127.0.0.1:7655/relay/ws"));
    EXPECT_TRUE(net::parse_relay_url("wss://relay.example.org/relay/ws"));
    EXPECT_FALSE(net::parse_relay_url("http://relay.example.org/"));
    EXPECT_FALSE(net::parse_relay_url("wss://user:pw@relay.example.org/"));
}
