// Two installations in one test process, each with its own database file and configuration,
// talking over the real LAN server on a loopback port.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/config.h"
#include "core/json.h"
#include "core/random.h"
#include "core/time.h"
#include "db/migrations.h"
#include "net/runtime.h"
#include "net/sync_socket.h"
#include "support/test_support.h"
#include "sync/manager.h"
#include "sync/messages.h"
#include "sync/replication.h"
#include "sync/session.h"
#include "state/jobs.h"

namespace tarvik::sync {
namespace {

using json::Json;

// One installation: its directory, its state and, once serve() has run, its server. The directory
// is declared first and so destroyed last, after the state whose database file lies in it.
struct Device {
    test::TempDir dir;
    std::shared_ptr<AppState> state;
    std::shared_ptr<net::SyncListener> server;

    // Checks here use EXPECT because gtest's ASSERT macros return from the function, which a
    // constructor does not allow. The key given here is the device's own; two devices sync when
    // theirs match.
    Device(std::string name, std::string psk) {
        auto db = db::open_database(dir.file("tarvik.db"));
        EXPECT_TRUE(db) << db.error().display();
        SyncConfig c = SyncConfig::json_defaults();
        c.device_name = std::move(name);
        c.psk = std::move(psk);
        state = std::make_shared<AppState>(
            build_app_state(std::move(*db), c, dir.path() / "config.json", dir.path() / "tarvik.db"));
    }
    // The server was started on a reference to the state, so it is stopped before the members go.
    // A device that never served has a null pointer here.
    ~Device() {
        if (server) server->stop();
    }
    std::string id() const { return state->config->read()->device_id; }
    // Reads the port from the running server, so serve() must come first; before that the pointer
    // is null.
    std::string addr() const { return "127.0.0.1:" + std::to_string(server->port()); }
    // Port 0 lets the system pick a free port, so several devices can serve in one test without
    // colliding. A failed ASSERT leaves just this helper, not the test that called it.
    void serve() {
        auto s = start_lan_server(*state, 0, "127.0.0.1");
        ASSERT_TRUE(s) << s.error().display();
        server = *s;
    }
    // Takes the database lock for this batch alone, so the server or the manager can work between
    // two calls. The failing SQL is printed with the error because callers build it with format
    // strings.
    void exec(const std::string& sql) {
        auto db = lock_db(*state);
        auto r = db->exec_batch(sql);
        ASSERT_TRUE(r) << r.error().display() << "\n" << sql;
    }
    // A failed query gives -1, which no row count equals, so the caller's comparison fails as
    // well.
    std::int64_t count(const std::string& sql) {
        auto db = lock_db(*state);
        auto n = db->scalar_int(sql);
        EXPECT_TRUE(n) << n.error().display();
        return n ? *n : -1;
    }
    // Gives the first column of the first row; a query that finds no row fails the test with its
    // SQL.
    std::string text(const std::string& sql) {
        auto db = lock_db(*state);
        auto st = db->query(sql);
        EXPECT_TRUE(st);
        auto row = st->step();
        EXPECT_TRUE(row && *row) << sql;
        return st->col_text(0);
    }
    // A shop and `n` clients in it, stamped as this device's writes.
    void add_clients(int n, const std::string& shop_uid = uuid_v4()) {
        // The default shop uid is new on each call, so two calls make two shops; passing the same
        // uid again reuses the shop through OR IGNORE. With a new shop, n = 3 writes four rows,
        // the number a first pull reports as applied.
        std::string now = now_rfc3339();
        std::string me = id();
        exec(fmt::format("INSERT OR IGNORE INTO shops (record_uid, updated_utc, device_id, name, created_at, updated_at) "
                         "VALUES ('{}', '{}', '{}', 'Точка', '{}', '{}')",
                         shop_uid, now, me, now, now));
        // Each client finds its shop by record_uid, since the integer id belongs to this one
        // database. Phones follow the index: i = 2 gives +79000000002.
        for (int i = 0; i < n; ++i)
            exec(fmt::format(
                "INSERT INTO clients (record_uid, updated_utc, device_id, full_name, phone, shop_id, created_at, "
                "updated_at) VALUES ('{}', '{}', '{}', 'Клиент {}', '+7900{:07}', "
                "(SELECT id FROM shops WHERE record_uid = '{}'), '{}', '{}')",
                uuid_v4(), now, me, i, i, shop_uid, now, now));
    }
    // Describes `other` as this device would have it in its peer list. `other` must already be
    // serving, because its address holds the port. The name is "host" whichever device it is, so
    // tests tell peers apart by id.
    PeerInfo peer_of(const Device& other) const {
        PeerInfo p;
        p.id = other.id();
        p.name = "host";
        p.addr = other.addr();
        return p;
    }
};

TEST(SyncSession, PullCopiesRowsAndResumesAfterItsCursor) {
    Device host("host", "общий ключ"), guest("guest", "общий ключ");
    host.add_clients(3);
    host.serve();
    PeerInfo peer = guest.peer_of(host);

    auto first = pull_from_peer(*guest.state, peer);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(*first, 4u);  // the shop and its three clients
    EXPECT_EQ(guest.count("SELECT COUNT(*) FROM clients"), 3);
    // Equal counts would not show that these are the same rows. The inner ORDER BY puts the uids
    // of both sides in one order, so the joined strings can be compared.
    EXPECT_EQ(guest.text("SELECT group_concat(record_uid) FROM (SELECT record_uid FROM clients ORDER BY 1)"),
              host.text("SELECT group_concat(record_uid) FROM (SELECT record_uid FROM clients ORDER BY 1)"));

    auto again = pull_from_peer(*guest.state, peer);
    ASSERT_TRUE(again) << again.error().display();
    // Nothing changed on the host, so the cursor left by the first pull has no row after it.
    EXPECT_EQ(*again, 0u);

    // Raw SQL has to stamp the change itself: the new updated_utc and revision mark the row as
    // newer than the guest's copy. MIN(id) picks exactly one client, hence the single row expected
    // from the third pull.
    host.exec(fmt::format("UPDATE clients SET full_name = 'Новое имя', updated_utc = '{}', revision = revision + 1 "
                          "WHERE id = (SELECT MIN(id) FROM clients)",
                          now_rfc3339()));
    auto third = pull_from_peer(*guest.state, peer);
    ASSERT_TRUE(third) << third.error().display();
    EXPECT_EQ(*third, 1u);
    EXPECT_EQ(guest.count("SELECT COUNT(*) FROM clients WHERE full_name = 'Новое имя'"), 1);
    // The host served its pulls and the guest journalled what it received; empty polls leave no line.
    EXPECT_GE(host.count("SELECT COUNT(*) FROM sync_log WHERE direction = 'out' AND rows_sent > 0"), 2);
    EXPECT_EQ(host.count("SELECT COUNT(*) FROM sync_log WHERE rows_sent = 0 AND rows_recv = 0"), 0);
}

// What a pull run as a job sees of it: the reports it made, and a cancel asked for at a given one.
struct PullJob : JobControl {
    // Pairs of tables done and tables in all, in the order they were reported.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    // The default can never be exceeded by the size of a vector, so such a job is never cancelled.
    std::size_t cancel_at = SIZE_MAX;
    // The comparison is strict: with cancel_at = 1 the job goes on after its first report and is
    // cancelled once the second has been made.
    bool cancelled() const override { return reports.size() > cancel_at; }
    void progress(std::uint64_t done, std::uint64_t total, std::string stage) override {
        EXPECT_EQ(stage, "pulling");
        reports.emplace_back(done, total);
    }
};

TEST(SyncSession, AFirstPullAsAJobReportsItsTablesAndStopsBetweenThemToGoOnLater) {
    Device host("host", "общий ключ"), guest("guest", "общий ключ");
    host.add_clients(3);
    host.serve();
    PeerInfo peer = guest.peer_of(host);

    // Stopped after the first table (the shops): the shop is in with its cursor, no client yet.
    PullJob stopped;
    // The first report comes with 0 tables done, the second with 1. The cancel is therefore seen
    // after the shops are in and before the clients are asked for.
    stopped.cancel_at = 1;
    auto cut = pull_from_peer(*guest.state, peer, {}, &stopped);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message, "задание отменено");
    // An ASSERT, because the next line indexes the second report.
    ASSERT_EQ(stopped.reports.size(), 2u);
    EXPECT_EQ(stopped.reports[1].first, 1u);
    EXPECT_EQ(guest.count("SELECT COUNT(*) FROM shops"), 1);
    EXPECT_EQ(guest.count("SELECT COUNT(*) FROM clients"), 0);

    // The next pull goes on from there, each table reported up to the whole.
    PullJob whole;
    auto rest = pull_from_peer(*guest.state, peer, {}, &whole);
    ASSERT_TRUE(rest) << rest.error().display();
    // Three and not four: the shop applied before the cancel is kept, and its cursor stops it from
    // being sent again.
    EXPECT_EQ(*rest, 3u);
    ASSERT_FALSE(whole.reports.empty());
    // The total is read from the last report, so adding a synchronised table does not break the
    // test.
    const std::uint64_t tables = whole.reports.back().second;
    EXPECT_EQ(whole.reports.back(), std::make_pair(tables, tables));
    // The numbering starts at 0 again, although the shops were finished in the cancelled pull. The
    // last report is left to the check above; writing i + 1 < size() avoids subtracting from an
    // unsigned size.
    for (std::size_t i = 0; i + 1 < whole.reports.size(); ++i) EXPECT_EQ(whole.reports[i].first, i);
    EXPECT_EQ(guest.count("SELECT COUNT(*) FROM clients"), 3);
}

TEST(SyncSession, RowsBeyondTheKeptCapComeAgainInALaterSession) {
    Device host("host", "общий ключ"), guest("guest", "общий ключ");
    // Three hundred clients more than the guest may keep waiting for one peer, so a single session
    // cannot hold them all.
    const std::int64_t clients = kMaxKeptRowsPerPeer + 300;
    const std::string now = now_rfc3339();
    // The recursive query counts k from 1 to {1} and makes one client per number, in one statement
    // instead of thousands. All of them name shop_id 1, the shop inserted just before into a new
    // database.
    host.exec(fmt::format(
        "INSERT INTO shops (record_uid, updated_utc, device_id, name, prefix, created_at, updated_at) "
        "VALUES ('shop-h', '{0}', 'h', 'Точка', 'МСК', '{0}', '{0}');"
        "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < {1}) "
        "INSERT INTO clients (record_uid, updated_utc, device_id, full_name, phone, shop_id, created_at, updated_at) "
        "SELECT 'c-' || k, '{0}', 'h', 'Клиент', '+7' || k, 1, '{0}', '{0}' FROM n;",
        now, clients));
    // The guest's own shop holds the prefix: the host's shop waits, and so does every client in it.
    guest.exec(fmt::format("INSERT INTO shops (record_uid, updated_utc, device_id, name, prefix, created_at, "
                           "updated_at) VALUES ('shop-g', '{0}', 'g', 'Своя', 'МСК', '{0}', '{0}')",
                           now));
    host.serve();
    PeerInfo peer = guest.peer_of(host);
    // Rows that cannot go in yet are no failure of the session: the pull succeeds and sets them
    // aside.
    ASSERT_TRUE(pull_from_peer(*guest.state, peer));
    // The host has cap + 301 rows, its shop and cap + 300 clients. Exactly the cap is kept, the
    // shop among them, and the rest stays with the host.
    EXPECT_EQ(guest.count("SELECT COUNT(*) FROM sync_pending"), kMaxKeptRowsPerPeer);
    // The shop and the first clients are kept; the batch that reached the cap held the cursor.
    EXPECT_EQ(guest.count("SELECT COUNT(*) FROM sync_log WHERE detail LIKE '% held=%'"), 1);

    // Once the clash is gone, the kept rows go in and the held ones come again.
    guest.exec("UPDATE shops SET prefix = NULL WHERE record_uid = 'shop-g'");
    // The first of these sessions need not bring everything, so two are allowed before the counts
    // are checked.
    for (int session = 0; session < 2; ++session) ASSERT_TRUE(pull_from_peer(*guest.state, peer));
    // Clients from the kept rows and clients sent again add up to the full number, so none was
    // lost where the cap cut in.
    EXPECT_EQ(guest.count("SELECT COUNT(*) FROM clients"), clients);
    EXPECT_EQ(guest.count("SELECT COUNT(*) FROM sync_pending"), 0);
}

TEST(SyncSession, RefusesWhatTheUserDidNotConfirm) {
    // The stranger differs from the host in its key, the guest only in being another device, so
    // each refusal below has one cause.
    Device host("host", "ключ-1"), stranger("other", "ключ-2"), guest("guest", "ключ-1");
    host.serve();

    auto wrong_key = pull_from_peer(*stranger.state, stranger.peer_of(host));
    ASSERT_FALSE(wrong_key);
    // A wrong key already fails the connection, before any message is exchanged; the error names
    // both the address scheme and the PSK, so the user knows what to check.
    EXPECT_NE(wrong_key.error().display().find("не удалось подключиться к wss://"), std::string::npos);
    EXPECT_NE(wrong_key.error().display().find("PSK"), std::string::npos);

    // The address and the key are right and only the expected id is not. The host names its own id
    // in its welcome, and a key shared by several devices does not prove which of them answered.
    PeerInfo elsewhere = guest.peer_of(host);
    elsewhere.id = "device-the-user-added";
    auto other_device = pull_from_peer(*guest.state, elsewhere);
    ASSERT_FALSE(other_device);
    EXPECT_NE(other_device.error().display().find("другое устройство"), std::string::npos);
    EXPECT_EQ(guest.count("SELECT COUNT(*) FROM shops"), 0);
}

TEST(SyncSession, ACandidateAddressIsStoredOnlyAfterAKeyedSessionThere) {
    Device host("host", "общий ключ"), guest("guest", "общий ключ");
    Device stranger("stranger", "чужой ключ"), sibling("sibling", "общий ключ");
    // All of them serve before the cases are written down, because the table reads their ports.
    for (Device* d : {&host, &stranger, &sibling}) d->serve();
    host.add_clients(1);
    struct Case {
        const char* name;
        std::string addr, candidate;
        std::string stored;  // the address afterwards
    };
    // Every case ends with the host's address, whether it was stored before or was the candidate.
    // The sibling shows that the key alone is not enough: it has the right one but a different id.
    const Case cases[] = {
        {"the candidate has no key", host.addr(), stranger.addr(), host.addr()},
        {"another device answers there", host.addr(), sibling.addr(), host.addr()},
        {"nobody listens there", host.addr(), "127.0.0.1:1", host.addr()},
        {"the peer moved there", "127.0.0.1:1", host.addr(), host.addr()},
        {"no address was known yet", "", host.addr(), host.addr()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerInfo p = guest.peer_of(host);
        p.addr = c.addr;
        p.candidate_addr = c.candidate;
        // The outcome is written to the peer list in the configuration, not to the local `p`, so
        // the peer has to be there before the pull and is read from there after it.
        guest.state->config->write()->peers = {p};
        // The pull succeeds in every case because one of the two addresses leads to the host, even
        // when the candidate fails.
        auto r = pull_from_peer(*guest.state, p);
        ASSERT_TRUE(r) << r.error().display();
        PeerInfo after = guest.state->config->read()->peers[0];
        EXPECT_EQ(after.addr, c.stored);
        EXPECT_FALSE(after.candidate_addr) << "tried once, then settled";
    }
    // The guest is shared by the five cases: the rows come in once, and later sessions find
    // nothing after the cursor.
    EXPECT_EQ(guest.count("SELECT COUNT(*) FROM clients"), 1);
    EXPECT_EQ(guest.count("SELECT COUNT(*) FROM shops"), 1) << "nothing came from the others";

    // With no address to fall back on, a candidate that fails is the session's failure.
    PeerInfo p = guest.peer_of(host);
    p.addr = "";
    p.candidate_addr = stranger.addr();
    guest.state->config->write()->peers = {p};
    EXPECT_FALSE(pull_from_peer(*guest.state, p));
    // The failed candidate has not become the stored address either.
    EXPECT_EQ(guest.state->config->read()->peers[0].addr, "");
}

// A scripted peer: messages sent in turn, each answer read back as text.
struct Script {
    // Stays default-constructed when the connection fails; the constructor reports that failure.
    net::SyncSocket ws;
    // `key` is the one the connection is opened with, apart from the key field that a Hello or
    // Join carries.
    explicit Script(const Device& host, const std::string& key) {
        auto s = net::SyncSocket::connect(host.addr(), key, std::chrono::seconds(5));
        EXPECT_TRUE(s) << s.error().display();
        if (s) ws = std::move(*s);
    }
    void say(const ClientMessage& m) { ASSERT_TRUE(send_message(ws, m)); }
    // Answers are compared as text, so one string checks both the kind of message and its fields.
    // "None" stands for a session the host has ended; "failed" matches no expected answer.
    std::string hear() {
        auto r = recv_server_message(ws, std::chrono::seconds(5));
        EXPECT_TRUE(r) << r.error().display();
        return r ? render_server_message(*r) : "failed";
    }
};

TEST(SyncSession, ServerAnswersEveryMessageByItsPlace) {
    Device host("host", "ключ этого магазина");
    host.serve();
    const std::string id = host.id();
    {
        // The key opens the connection, but the first message has to be a Hello or a Join.
        // Anything else is rejected and the session ends, which the second hear() sees.
        Script s(host, "ключ этого магазина");
        s.say(client::Pull{"clients", std::nullopt});
        EXPECT_EQ(s.hear(), R"(Some(Rejected { reason: "ожидался Hello или Join" }))");
        EXPECT_EQ(s.hear(), "None");
    }
    {
        Script s(host, "ключ этого магазина");
        // Only the protocol version is wrong here: 1, where the accepted sessions below send 2.
        s.say(client::Hello{1, "dev", "Касса", ""});
        EXPECT_EQ(s.hear(), R"(Some(Rejected { reason: "неверная версия протокола или PSK" }))");
    }
    {
        Script s(host, "ключ этого магазина");
        // The connection itself was opened with the right key, yet a wrong one in the message is
        // still refused.
        s.say(client::Hello{2, "dev", "Касса", "not the key"});
        EXPECT_EQ(s.hear(), R"(Some(Rejected { reason: "неверная версия протокола или PSK" }))");
    }
    Script s(host, "ключ этого магазина");
    // An empty key field passes, because the connection already needed the key.
    s.say(client::Hello{2, "dev", "Касса", ""});
    // Doubled braces are fmt's escape for literal ones; the only value filled in is the host's id.
    EXPECT_EQ(s.hear(), fmt::format(R"(Some(Welcome {{ server_id: "{}", server_name: "host" }}))", id));
    EXPECT_NE(s.hear().find("Some(Peers"), std::string::npos);  // unasked, right after the welcome
    s.say(client::Peers{});                                      // gets no answer
    // From here on mistakes are answered with Error and not Rejected: the session stays open, and
    // the same socket serves the rest of the test.
    s.say(client::Pull{"users", std::nullopt});
    EXPECT_EQ(s.hear(), R"(Some(Error { message: "таблица не синхронизируется: users" }))");
    // Table names are matched by case: "Shops" is refused, while "shops" is answered further down.
    s.say(client::Pull{"Shops", std::nullopt});
    EXPECT_EQ(s.hear(), R"(Some(Error { message: "таблица не синхронизируется: Shops" }))");
    s.say(client::Hello{2, "dev", "Касса", ""});
    EXPECT_EQ(s.hear(), R"(Some(Error { message: "повторный Hello" }))");
    s.say(client::Join{2, "dev", "Касса", "", "t", false});
    EXPECT_EQ(s.hear(), R"(Some(Error { message: "Join допустим только первым кадром" }))");
    // After four errors in a row a valid pull is still answered.
    s.say(client::Pull{"shops", std::nullopt});
    EXPECT_NE(s.hear().find("Some(Changes { table: \"shops\""), std::string::npos);
    s.say(client::Bye{});
    EXPECT_EQ(s.hear(), "None");
}

TEST(SyncSession, HintsOfOneSessionAddAtMostSixteenPeers) {
    Device host("host", "k");
    host.serve();
    client::Peers flood;
    // A thousand different ids and addresses: i = 999 becomes dev-999 at 10.1.3.249.
    for (int i = 0; i < 1000; ++i)
        flood.peers.push_back({fmt::format("dev-{}", i), "x", fmt::format("10.1.{}.{}:7654", i / 250, i % 250), std::nullopt});
    Script s(host, "k");
    s.say(client::Hello{2, "dev", "Касса", ""});
    // The welcome and the host's own peer list come unasked; both are read here so that the later
    // hear() gets the answer to the pull.
    s.hear();
    s.hear();
    s.say(flood);
    // New ids make the second list a thousand further peers, not repeats of the first, so the
    // limit has to hold across messages and not just within one.
    for (auto& h : flood.peers) h.id += "-again";
    s.say(flood);  // 2,000 in all, in one session
    s.say(client::Pull{"shops", std::nullopt});
    s.hear();  // both hint lists were taken before this answer
    EXPECT_EQ(host.state->config->read()->peers.size(), 16u);
    // The next session may add its own few.
    Script next(host, "k");
    next.say(client::Hello{2, "dev", "Касса", ""});
    next.hear();
    next.hear();
    // The list still carries the "-again" ids and offers far more than sixteen peers the host does
    // not know. The limit counts per session, so 16 + 16 gives 32.
    next.say(flood);
    next.say(client::Pull{"shops", std::nullopt});
    next.hear();
    EXPECT_EQ(host.state->config->read()->peers.size(), 32u);
}

TEST(SyncSession, APeerThatKeepsPingingCannotOutlastTheSession) {
    // A host that welcomes, then answers every pull with pings only, for longer than any wait.
    Device guest("guest", "ключ этого магазина");
    // The peer below carries the same id; otherwise the pull would end at the welcome as another
    // device and never reach the pings.
    const std::string host_id = "pinging-host";
    net::SyncListener::Options o;
    o.bind_host = "127.0.0.1";
    o.key = [] { return std::string("ключ этого магазина"); };
    // Far longer than the guest's own limit, so that it is the guest who ends the session.
    o.session_deadline = std::chrono::seconds(30);
    // The handler captures host_id by value, since it runs on the listener's side and not in this
    // function's flow.
    auto listener = net::SyncListener::start(std::move(o), [host_id](net::SyncSocket& ws) {
        auto hello = recv_client_message(ws, std::chrono::seconds(5));
        // Two checks: the receive may fail, or succeed without a message when the other side has
        // left.
        if (!hello || !*hello) return;
        if (!send_message(ws, ServerMessage{server::Welcome{host_id, "host"}})) return;
        // An empty peer list completes the opening a guest expects, so the pull gets as far as
        // asking for rows.
        if (!send_message(ws, ServerMessage{server::Peers{}})) return;
        while (ws.send_ping("alive")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    ASSERT_TRUE(listener) << listener.error().display();
    PeerInfo peer;
    peer.id = host_id;
    peer.addr = "127.0.0.1:" + std::to_string((*listener)->port());

    SessionTimes times;
    // Pings come every 100 ms, about five within one reply wait. If each of them restarted that
    // wait, it would never run out; the session limit of 1.5 s has to end the pull regardless.
    times.reply = std::chrono::milliseconds(500);
    times.session = std::chrono::milliseconds(1500);
    const auto started = std::chrono::steady_clock::now();
    auto r = pull_from_peer(*guest.state, peer, times);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r);
    // The text tells the session limit apart from other failures, such as a lost connection.
    EXPECT_NE(r.error().display().find("срок сеанса истёк"), std::string::npos) << r.error().display();
    // Ten seconds leaves a slow machine room above the 1.5 s limit and stays well below the host's
    // 30.
    EXPECT_LT(took, std::chrono::seconds(10));  // the host would have kept it for 30
    (*listener)->stop();
}

TEST(SyncSession, JoinPreviewsThenRedeemsAnInviteOnce) {
    const std::string key = "ключ главного устройства";
    // The guest has a key of its own that differs from the host's, so joining works only with the
    // key passed to join_host.
    Device host("Главный", key), guest("Новый", "другой ключ этого устройства");
    // Inserts the role only if it is missing, so the test works whether or not a new database
    // already has it.
    host.exec("INSERT INTO roles (name) SELECT 'Кладовщик' WHERE NOT EXISTS (SELECT 1 FROM roles WHERE name = 'Кладовщик')");
    host.exec("INSERT INTO users (username, is_superuser) VALUES ('owner', 1)");
    // The spaces around the address are deliberate: the preview has to show it trimmed.
    host.exec("INSERT INTO invites (token, role_id, invited_email, created_by_id, created_at) VALUES ('tok-1', "
              "(SELECT id FROM roles WHERE name = 'Кладовщик'), '  new@example.org ', "
              "(SELECT id FROM users WHERE username = 'owner'), '2026-01-01T00:00:00+00:00')");
    // Discovery found the guest first: it waits, switched off, for the user.
    {
        // learnt_at marks an entry that discovery made and nobody has confirmed. Only the id links
        // it to the guest's later join.
        PeerInfo found;
        found.id = guest.id();
        found.name = "tarvik-peer";
        found.addr = "127.0.0.1:47999";
        found.enabled = false;
        found.learnt_at = now_rfc3339();
        host.state->config->write()->peers.push_back(found);
    }
    host.serve();

    // The address and the token carry spaces, as pasted text may. The last argument, false, asks
    // for a preview, which must leave the invite unused.
    auto preview = join_host(*guest.state, "  " + host.addr() + " ", " tok-1 ", key, false);
    ASSERT_TRUE(preview) << preview.error().display();
    EXPECT_EQ(preview->host_id, host.id());
    EXPECT_EQ(preview->host_name, "Главный");
    EXPECT_EQ(preview->role_name, std::optional<std::string>("Кладовщик"));
    EXPECT_EQ(preview->email, std::optional<std::string>("new@example.org"));
    EXPECT_EQ(host.count("SELECT COUNT(*) FROM invites WHERE accepted_at IS NULL"), 1);

    EXPECT_FALSE(host.state->config->read()->peers[0].enabled) << "a preview confirms nothing";

    ASSERT_TRUE(join_host(*guest.state, host.addr(), "tok-1", key, true));
    // Redeemed but not yet tied to a user: accepted_at is set while accepted_by_id stays null.
    EXPECT_EQ(host.count("SELECT COUNT(*) FROM invites WHERE accepted_at IS NOT NULL AND accepted_by_id IS NULL"), 1);
    // The owner's invite vouches for the device that redeemed it.
    {
        // The entry from discovery is updated in place: it is switched on, loses its learnt_at and
        // takes the guest's real name. The address stays the discovered one, as the guest runs no
        // server here.
        PeerInfo joined = host.state->config->read()->peers[0];
        EXPECT_TRUE(joined.enabled);
        EXPECT_FALSE(joined.learnt_at);
        EXPECT_EQ(joined.name, "Новый");
        EXPECT_EQ(joined.addr, "127.0.0.1:47999");
    }

    // The same device with the same token is refused too: redeeming is not repeatable, not even by
    // the one who did it.
    auto used = join_host(*guest.state, host.addr(), "tok-1", key, true);
    ASSERT_FALSE(used);
    EXPECT_EQ(used.error().display(), "приглашение уже использовано");
    auto unknown = join_host(*guest.state, host.addr(), "nope", key, false);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), "приглашение не найдено");
    // Without a key in the link the guest's own is not offered instead: nothing is sent at all.
    for (const std::optional<std::string>& none : {std::optional<std::string>(), std::optional<std::string>("")}) {
        auto keyless = join_host(*guest.state, host.addr(), "tok-1", none, false);
        ASSERT_FALSE(keyless);
        EXPECT_EQ(keyless.error().display(),
                  "в ссылке нет ключа синхронизации: попросите владельца прислать ссылку-приглашение заново");
    }
}

TEST(SyncManager, ACycleThatCannotSaveItsStateStillReachesEveryPeer) {
    Device a("a", "k"), b("b", "k"), guest("guest", "k");
    a.add_clients(1);
    b.add_clients(1);
    a.serve();
    b.serve();
    {
        // The write guard lives in its own block, so the configuration is unlocked before the
        // manager starts and reads it.
        auto c = guest.state->config->write();
        c->listen_port = 0;
        c->peers = {guest.peer_of(a), guest.peer_of(b)};
    }
    // A directory under the file's name makes every save fail, while the configuration in memory
    // goes on working.
    std::filesystem::create_directory(guest.state->config_path);  // config.json cannot be written
    net::Runtime rt(1);
    // Short pauses keep the test quick, and with discovery off only the two listed peers are
    // contacted.
    auto manager = start_sync_manager(rt, *guest.state, {.pause = std::chrono::milliseconds(100), .discovery = false});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Each host has one client, so a count of 2 needs both peers. The deadline makes a manager
    // that stops at the first one fail the checks below instead of hanging.
    while (guest.count("SELECT COUNT(*) FROM clients") < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Reads the status line afresh on each call and holds the lock only for that long.
    auto line = [&] { return (*guest.state->service_status->lock())["sync_manager"]; };
    const std::string running = line();
    // The manager may be between two cycles or within one at this moment, so both texts are right.
    EXPECT_TRUE(running.starts_with("ожидает до ") || running == "выполняется") << running;
    // Dropping the manager stops its cycles, so the checks after it look at a state that no longer
    // changes.
    manager.reset();
    EXPECT_EQ(line(), "остановлена") << "its cycles are a background task that says where it stands";
    EXPECT_EQ(guest.count("SELECT COUNT(*) FROM clients"), 2) << "the second peer was reached too";
    // The online mark is kept in memory, so it is set even though it could not be saved.
    for (const auto& p : guest.state->config->read()->peers) EXPECT_TRUE(p.online) << p.id;
}

// The job events a page would hear; with `stop`, the first report of a job asks it to stop.
struct JobWatch : AppHandle {
    // Guards both collections: events come from the threads that run jobs, while the test reads
    // from its own.
    std::mutex mu;
    std::vector<Json> finished;
    // Ids of the jobs that have reported at least once, so that a stop is asked for once per job
    // and not at each report.
    std::set<std::string> started;
    // Left empty, lock() gives null and nothing is stopped. Being weak, it does not keep the board
    // alive beyond its owner.
    std::weak_ptr<JobBoard> stop;
    void emit(std::string_view event, const Json& payload) override {
        // The board is picked under the lock and called after it is released: cancelling may emit
        // another event on this thread, and locking a std::mutex twice would deadlock.
        std::shared_ptr<JobBoard> board;
        {
            std::lock_guard lk(mu);
            if (event == kJobFinishedEvent) finished.push_back(payload);
            // insert().second is true for the first report of a job id alone.
            if (event == kJobProgressEvent && started.insert(payload["job_id"].get<std::string>()).second) board = stop.lock();
        }
        if (board) (void)board->cancel(payload["job_id"].get<std::string>(), std::nullopt);
    }
    bool close_window(std::string_view) override { return false; }
    bool show_window(std::string_view) override { return false; }
    bool focus_window(std::string_view) override { return false; }
    // Returns a copy, so the caller can look through it while further events arrive.
    std::vector<Json> ended() {
        std::lock_guard lk(mu);
        return finished;
    }
};

TEST(SyncManager, TheFirstPullFromANewPeerIsAJobEveryoneSeesAndAStoppedOneSwitchesThePeerOff) {
    // Both runs build new devices: the pull is a first one only while the guest has nothing from
    // that host.
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped" : "whole");
        Device host("host", "k"), guest("guest", "k");
        host.add_clients(3);
        host.serve();
        auto watch = std::make_shared<JobWatch>();
        if (stop) watch->stop = guest.state->jobs;
        // Set before the manager starts, so that no event of the first job is missed.
        guest.state->app = watch;
        {
            auto c = guest.state->config->write();
            c->listen_port = 0;
            c->peers = {guest.peer_of(host)};
            c->peers[0].enabled = true;
        }
        net::Runtime rt(1);
        auto manager = start_sync_manager(rt, *guest.state, {.pause = std::chrono::milliseconds(50), .discovery = false});
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (watch->ended().empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // A few more cycles: pulls after the first are no jobs, and a stopped peer is not pulled.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        manager.reset();
        const auto ended = watch->ended();
        // Exactly one, although several cycles have passed: later pulls raise no job, and a
        // stopped one is not started again.
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0]["kind"], "sync_first_pull");
        const bool enabled = guest.state->config->read()->peers[0].enabled;
        if (stop) {
            EXPECT_EQ(ended[0]["state"], "cancelled");
            // Switching the peer off is what makes the stop last; a peer left enabled would be
            // pulled again in the next cycle.
            EXPECT_FALSE(enabled);
            // The stop is asked for at the job's first report, before any client has been applied.
            EXPECT_EQ(guest.count("SELECT COUNT(*) FROM clients"), 0);
        } else {
            EXPECT_EQ(ended[0]["state"], "done");
            // The shop and its three clients.
            EXPECT_EQ(ended[0]["result"]["applied"], 4);
            EXPECT_TRUE(enabled);
            EXPECT_EQ(guest.count("SELECT COUNT(*) FROM clients"), 3);
        }
    }
}

TEST(SyncManager, ContactsOnlyEnabledPeersWithAnAddressAndRetriesOfflineOnesInFullCycles) {
    struct Case {
        bool enabled;
        std::string addr;
        bool online;
        bool seen;
        // Position 0 belongs to cycle 1.
        std::vector<bool> due;  // cycles 1..6
        std::optional<std::string> candidate = std::nullopt;
    };
    // A peer that was seen and is now offline is due in cycles 1, 3 and 6 only, while one never
    // seen is due each time. An address of spaces counts as none, and a candidate lifts both the
    // waiting and the need for a stored address, but never the need to be enabled.
    const Case cases[] = {
        {true, "10.0.0.2:7654", true, true, {true, true, true, true, true, true}},
        {true, "10.0.0.2:7654", false, false, {true, true, true, true, true, true}},  // never seen
        {true, "10.0.0.2:7654", false, true, {true, false, true, false, false, true}},
        {false, "10.0.0.2:7654", true, true, {false, false, false, false, false, false}},  // not confirmed
        {true, "  ", true, true, {false, false, false, false, false, false}},
        // A new address to try is tried at once; one is enough where none is stored yet.
        {true, "10.0.0.2:7654", false, true, {true, true, true, true, true, true}, "10.0.0.3:7654"},
        {true, "", false, false, {true, true, true, true, true, true}, "10.0.0.3:7654"},
        {false, "", false, false, {false, false, false, false, false, false}, "10.0.0.3:7654"},
    };
    for (const Case& c : cases) {
        PeerInfo p;
        p.id = "x";
        p.addr = c.addr;
        p.enabled = c.enabled;
        p.online = c.online;
        p.candidate_addr = c.candidate;
        // The date itself is arbitrary: the cases differ only in whether the peer has ever been
        // seen.
        if (c.seen) p.last_seen = "2026-01-01T00:00:00+00:00";
        for (std::uint64_t n = 1; n <= 6; ++n) EXPECT_EQ(peer_due(p, n), c.due[n - 1]) << c.addr << " cycle " << n;
    }
}

}  // namespace
}  // namespace tarvik::sync
