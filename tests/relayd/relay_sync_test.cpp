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
#include "relayd/nats_relay.h"
#include "relayd/relay_member.h"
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
    // A product stamped `at` (its creation and change), with a photo of `photo` bytes.
    std::string add_product(const std::string& article, const std::string& at, std::size_t photo = 0) {
        auto db = lock_db(*state);
        const std::string uid = uuid_v4();
        auto r = db->execute(
            "INSERT INTO products (record_uid, updated_utc, device_id, article, name, photo, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?2, ?2)",
            uid, at, id(), article, "Стул " + article, std::string(photo, 'A'));
        EXPECT_TRUE(r) << r.error().display();
        return uid;
    }
    // Rows this device journalled as sent to the relay for `table`.
    std::int64_t sent_rows(const std::string& table) {
        return count("SELECT COALESCE(SUM(rows_sent), 0) FROM sync_log WHERE direction = 'out' AND table_name = '" +
                     table + "'");
    }
    void disconnect() {
        auto& slot = sync::relay_slot(*state);
        std::lock_guard l(slot.mu);
        sync::stop_relay_client(slot);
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

// What goes out is decided by origin: a row stays home only while it is, here, the version the
// relay brought. A device that renames its own product, while applying the one that keeps the
// article, sends the rename although every change before it had been sent.
TEST(RelaySync, OnlyTheVersionReceivedStaysHomeAndEveryLocalWriteAfterItGoesOut) {
    test::TempDir relay_state;
    Relay relay(relay_state.path());
    Device a("общий ключ синхронизации"), b("общий ключ синхронизации");
    const std::string earlier = a.add_product("АРТ-1", "2026-01-01T10:00:00.000000000Z");
    const std::string later = b.add_product("АРТ-1", "2026-01-01T11:00:00.000000000Z");
    b.connect(relay.url(), "room-e", "token-e");
    ASSERT_TRUE(b.wait_for("SELECT COALESCE(SUM(rows_sent), 0) FROM sync_log WHERE direction = 'out' AND "
                           "table_name = 'products'",
                           1));
    a.connect(relay.url(), "room-e", "token-e");
    const std::string renamed = "SELECT COUNT(*) FROM products WHERE record_uid = '" + later + "' AND article = 'АРТ-1-2'";
    ASSERT_TRUE(a.wait_for(renamed, 1, 20s)) << "the rename made while applying reaches the other side";
    EXPECT_TRUE(a.wait_for("SELECT COUNT(*) FROM sync_pending", 0));
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM products WHERE record_uid = '" + earlier + "' AND article = 'АРТ-1'"), 1);
    std::this_thread::sleep_for(1s);  // further cycles: echoes would have gone by now
    EXPECT_EQ(a.sent_rows("products"), 1) << "its own product; the renamed one it received stays home";
    EXPECT_EQ(b.sent_rows("products"), 2) << "its own product and the rename; not the one it received";

    // A received row written again here goes out.
    {
        auto db = lock_db(*b.state);
        ASSERT_TRUE(db->execute("UPDATE products SET name = 'Кресло', updated_utc = ?1 WHERE record_uid = ?2",
                                "2026-06-01T10:00:00.000000000Z", earlier));
    }
    EXPECT_TRUE(a.wait_for("SELECT COUNT(*) FROM products WHERE record_uid = '" + earlier + "' AND name = 'Кресло'", 1));
    // The out journal counts a batch once the relay acknowledged it, which may come after the
    // other side applied it.
    EXPECT_TRUE(b.wait_for("SELECT COALESCE(SUM(rows_sent), 0) FROM sync_log WHERE direction = 'out' AND "
                           "table_name = 'products'",
                           3));
    EXPECT_EQ(a.sent_rows("products"), 1);
}

// Rows larger than a frame the relay or the broker behind it takes travel in parts, batches
// stay within it, and the rows after them flow on.
TEST(RelaySync, LargePhotosArriveWholeAloneAndBehindABrokerAtItsDefaultPayload) {
    for (const bool broker_behind : {false, true}) {
        SCOPED_TRACE(broker_behind ? "behind nats-server" : "alone");
        test::TempDir state;
        std::unique_ptr<test::NatsBroker> broker;
        std::unique_ptr<test::NatsRelay> nats;
        std::unique_ptr<Relay> alone;
        std::string url;
        if (broker_behind) {
            broker = std::make_unique<test::NatsBroker>(state.path());
            nats = std::make_unique<test::NatsRelay>(broker->url());
            url = nats->url();
        } else {
            alone = std::make_unique<Relay>(state.path());
            url = alone->url();
        }
        Device a("общий ключ синхронизации"), b("общий ключ синхронизации");
        for (int i = 0; i < 8; ++i) a.add_product(fmt::format("Ф-{}", i), now_rfc3339(), 1400 * 1000);
        a.add_product("Ф-большое", now_rfc3339(), 2 * 1024 * 1024);
        a.connect(url, "room-p", "token-p");
        b.connect(url, "room-p", "token-p");
        EXPECT_TRUE(b.wait_for("SELECT COUNT(*) FROM products WHERE length(photo) >= 1400000", 9, 60s));
        a.add_clients(1, "Позже");
        EXPECT_TRUE(b.wait_for("SELECT COUNT(*) FROM clients WHERE full_name LIKE 'Позже%'", 1, 30s));
        EXPECT_EQ(b.count("SELECT SUM(length(photo)) FROM products"), 8 * 1400 * 1000 + 2 * 1024 * 1024);
        EXPECT_FALSE(a.status().last_error) << a.status().last_error.value_or("");
        b.disconnect();
        a.disconnect();
    }
}

// A resend request opens only with the shared key: one that anybody holding the room token
// could send is dropped and counted, and nothing is sent again for it.
TEST(RelaySync, AnUnsealedResendIsDroppedAndCounted) {
    test::TempDir relay_state;
    Relay relay(relay_state.path());
    Device a("общий ключ синхронизации");
    a.add_clients(5, "Анна");
    a.connect(relay.url(), "room-r", "token-r");
    ASSERT_TRUE(a.wait_for("SELECT COALESCE(SUM(rows_sent), 0) FROM sync_log WHERE direction = 'out' AND "
                           "table_name = 'clients'",
                           5));
    test::RelayMember stranger(relay.url());
    stranger.join("room-r", "чужой", "token-r");
    ASSERT_TRUE(stranger.next_of("joined"));
    relay::Wire ask;
    ask.type = "resend";
    stranger.send(ask);
    ask.payload = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    stranger.send(ask);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (a.status().dropped_frames < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(a.status().dropped_frames, 2);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(a.sent_rows("clients"), 5);
    EXPECT_EQ(a.sent_rows("shops"), 1);
}

// A relay that closes every connection at once (one that is full) is tried again after 1, 2
// and 4 seconds, says why, and a disconnect meanwhile returns at once.
TEST(RelaySync, ARelayThatClosesAtOnceIsRetriedWithGrowingWaitsAndLetGoAtOnce) {
    struct Case {
        const char* name;
        bool upgraded;  // the WebSocket opened, an error "busy" sent, then closed
    };
    for (const Case c : {Case{"closed before the upgrade", false}, Case{"busy after the upgrade", true}}) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<net::RelayServer> server;
        net::RelayServer::Options o;
        if (!c.upgraded) o.max_connections = 0;
        net::RelayServer::Handlers h;
        h.on_open = [&server](std::uint64_t id, std::string) {
            relay::Wire e;
            e.type = "error";
            e.reason = "busy";
            server->send(id, relay::write_wire(e));
            server->close_peer(id);
        };
        auto started = net::RelayServer::start(o, h);
        ASSERT_TRUE(started) << started.error().display();
        server = *started;
        Device a("общий ключ синхронизации");
        RelayConfig r;
        r.enabled = true;
        r.url = "ws://127.0.0.1:" + std::to_string(server->port()) + "/relay/ws";
        r.room = "room-b";
        r.token = "token-b";
        sync::RelayTiming t;  // the real back-off
        const auto from = std::chrono::steady_clock::now();
        ASSERT_TRUE(sync::run_relay_client(*a.state, r, t));
        std::vector<double> at;  // seconds from the start at which each attempt was counted
        std::int64_t seen = 0;
        while (seen < 4 && std::chrono::steady_clock::now() - from < 15s) {
            const auto st = a.status();
            if (st.attempts > seen) {
                seen = st.attempts;
                at.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count());
            }
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_EQ(at.size(), 4u);
        // Attempt n+1 follows 1, 2, 4 s (and up to a tenth more) after attempt n failed.
        const double waits[] = {1, 2, 4};
        for (int i = 0; i < 3; ++i) {
            EXPECT_GE(at[i + 1] - at[i], waits[i] * 0.95) << i;
            EXPECT_LE(at[i + 1] - at[i], waits[i] * 1.1 + 0.5) << i;
        }
        const std::string why = a.status().last_error.value_or("");
        if (c.upgraded) EXPECT_EQ(why, "релей отказал: busy");
        else EXPECT_FALSE(why.empty());
        const auto stop_from = std::chrono::steady_clock::now();
        a.disconnect();
        EXPECT_LT(std::chrono::steady_clock::now() - stop_from, 500ms);
        server->stop();
    }
}

TEST(RelaySync, FramesStayWithinWhatTheRelaySaysAndWhatThisSideReads) {
    EXPECT_EQ(sync::relay_frame_limit(std::nullopt), 960u * 1024) << "a broker's default payload, with room";
    EXPECT_EQ(sync::relay_frame_limit(4 * 1024 * 1024), 4u * 1024 * 1024);
    EXPECT_EQ(sync::relay_frame_limit(std::int64_t{1} << 40), net::kRelayMaxMessage);
    EXPECT_EQ(sync::relay_frame_limit(100), 16u * 1024);
}

// A frame the relay could not keep (its broker gone) is reported with the relay's reason.
TEST(RelaySync, AFrameTheRelayRefusedIsReportedWithItsReason) {
    test::TempDir dir;
    auto broker = std::make_unique<test::NatsBroker>(dir.path());
    test::NatsRelay relay(broker->url());
    Device a("общий ключ синхронизации");
    a.connect(relay.url(), "room-u", "token-u");
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (a.status().state != "connected" && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(a.status().state, "connected");
    broker.reset();
    a.add_clients(1, "Анна");
    const auto until2 = std::chrono::steady_clock::now() + 20s;
    while (!a.status().last_error && std::chrono::steady_clock::now() < until2) std::this_thread::sleep_for(50ms);
    const std::string why = a.status().last_error.value_or("");
    EXPECT_TRUE(why.starts_with("релей не принял пакет ")) << why;
    EXPECT_TRUE(why.ends_with("байт): unavailable")) << why;
}

// A restore puts an older copy under the running client and drops every cursor with it: the
// client joins again from the start and gets back what the copy lacks.
TEST(RelaySync, AFileWhoseCursorsARestoreDroppedGetsBackWhatTheRelayKeeps) {
    test::TempDir relay_state;
    Relay relay(relay_state.path());
    Device a("общий ключ синхронизации"), b("общий ключ синхронизации");
    a.add_clients(3, "Анна");
    b.add_clients(2, "Борис");
    a.connect(relay.url(), "room-f", "token-f");
    b.connect(relay.url(), "room-f", "token-f");
    ASSERT_TRUE(a.wait_for("SELECT COUNT(*) FROM clients", 5));
    std::this_thread::sleep_for(1s);
    {
        // As a copy taken before b's rows came: without them, and without cursors.
        auto db = lock_db(*a.state);
        ASSERT_TRUE(db->execute("DELETE FROM clients WHERE full_name LIKE 'Борис%'"));
        ASSERT_TRUE(db->execute("DELETE FROM sync_watermarks"));
    }
    EXPECT_TRUE(a.wait_for("SELECT COUNT(*) FROM clients WHERE full_name LIKE 'Борис%'", 2, 20s));
    EXPECT_TRUE(b.wait_for("SELECT COUNT(*) FROM clients", 5));
}
