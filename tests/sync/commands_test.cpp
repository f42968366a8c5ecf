// The commands of the sync view through the real dispatcher: status, links, peers, invites, the
// guest's preview and acceptance (locally, and against a second installation's LAN server on a
// loopback port), the relay panel, and the configuration pair.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/commands.h"
#include "core/config.h"
#include "core/json.h"
#include "core/time.h"
#include "db/migrations.h"
#include "net/sync_socket.h"
#include "shell/dispatcher.h"
#include "support/test_support.h"
#include "sync/invites.h"
#include "sync/links.h"
#include "sync/peers.h"
#include "sync/session.h"
#include "users/records.h"
#include "users/session.h"
#include "users/store.h"

namespace tarvik::sync {
namespace {

using json::Json;

// Runs the synchronisation commands by name through a dispatcher built over a temporary database
// and config file, then checks four places against each other: the reply, the config in memory,
// the config on disk and the database rows. The executors run inline, so a command's reply is
// ready as soon as the call returns. Tests of a single device start with the owner signed in,
// while the remote ones join a host and a guest over a loopback listener. That listener has to be
// started before an invite link is made, because the link carries the address it listens on. Error
// texts are compared as exact strings, so rewording one in the program breaks a test here.
constexpr const char* kOwnerPassword = "owner-secret";

// A command's outcome. `message()` copes with both shapes a failure can take, a bare string or an
// object with a "message" member. Other values fall through to their JSON text, so a null reply
// reads "null" and shows up plainly in a failed comparison instead of throwing.
struct Reply {
    bool ok = false;
    Json value;
    std::string message() const {
        if (value.is_string()) return value.get<std::string>();
        return value.is_object() && value.contains("message") ? value["message"].get<std::string>() : value.dump();
    }
};

// One installation: its own database file, configuration file and command dispatcher.
struct SignedInInstallation {
    // Declared before the other members so that it is destroyed after them: the installation drops
    // its listener, dispatcher and state first, and the folder with the database goes last.
    test::TempDir dir;
    std::shared_ptr<AppState> state;
    std::unique_ptr<shell::Dispatcher> dispatcher;
    // Null until `serve()` has run; the destructor tests for that, since most tests need no
    // listener.
    std::shared_ptr<net::SyncListener> server;
    // Filled by the first `owner()` call, so that later calls return the id without registering
    // the owner again.
    std::optional<std::int64_t> owner_id;

    // The keys go straight into the config structure and not through set_config, so they are not
    // held to that command's minimum of 16 characters. The defaults can therefore be short words
    // that are easy to search for in a reply.
    explicit SignedInInstallation(std::string name = "Касса", std::string psk = "shared-key") {
        auto db = db::open_database(dir.file("tarvik.db"));
        EXPECT_TRUE(db) << db.error().display();
        SyncConfig c = SyncConfig::json_defaults();
        c.device_name = std::move(name);
        c.psk = std::move(psk);
        c.relay.token = "relay-secret";
        // The state gets the path of config.json but the tests count on the file not being there
        // yet: several of them take its existence as the sign that a command has saved something.
        state = std::make_shared<AppState>(
            build_app_state(std::move(*db), c, dir.path() / "config.json", dir.path() / "tarvik.db"));
        // Runs a job at once on the calling thread. It serves as both executors, and `call()`
        // depends on it: the reply callback there writes into a local variable, which would be
        // gone if a job ran later.
        auto inline_exec = [](std::function<void()> f) { f(); };
        dispatcher =
            std::make_unique<shell::Dispatcher>(state, app::command_table(), inline_exec, inline_exec);
    }
    ~SignedInInstallation() {
        // The listener was started with a reference to the state, so it is stopped while the state
        // is still alive, before the members are torn down.
        if (server) server->stop();
    }

    // Sends one command and returns its reply, whether success or refusal. If the callback were
    // not run, the result would stay at `ok == false` with a null value, so a lost reply cannot
    // pass for a success.
    Reply call(std::string_view name, const Json& args = Json::object()) {
        Reply out;
        shell::Call c{std::string(name), args, "main", [&out](bool ok, Json v) { out = {ok, std::move(v)}; }};
        EXPECT_TRUE(dispatcher->dispatch(std::move(c))) << name;
        return out;
    }
    // For commands expected to succeed. A failure is recorded with the arguments and the reply,
    // but the value is returned all the same and the test goes on, so a later line may fail as a
    // consequence. Refusals are tested with `call()`.
    Json ok(std::string_view name, const Json& args = Json::object()) {
        Reply r = call(name, args);
        EXPECT_TRUE(r.ok) << name << " " << args.dump() << ": " << r.value.dump();
        return r.value;
    }

    // The owner, a superuser, signed in on the desktop.
    std::int64_t owner() {
        // The first call registers the owner through the real command, which also signs them in.
        // Later calls only return the stored id and leave the session alone, so a test that has
        // switched users must set the session back itself.
        if (!owner_id)
            owner_id = ok("register_owner", {{"input", {{"username", "owner"}, {"password", kOwnerPassword}}}})["id"]
                           .get<std::int64_t>();
        return *owner_id;
    }
    // Writes the role through the store functions and not by a command, so it needs no signed-in
    // user, checks no permission and leaves the session as it is. This lets a guest installation
    // get a role while it still has no owner.
    std::int64_t make_role(const std::string& name, const std::vector<std::string>& codenames) {
        auto db = lock_db(*state);
        auto role = users::insert_role(*db, {name, ""});
        EXPECT_TRUE(role) << role.error().display();
        std::vector<users::RolePermissionInput> set;
        for (const auto& c : codenames) set.push_back({c, false});
        auto replaced = users::replace_role_permissions(*db, role->id, set);
        EXPECT_TRUE(replaced) << replaced.error().display();
        return role->id;
    }
    // A signed-in ordinary user holding the role.
    std::int64_t sign_in_as(const std::string& name, std::int64_t role) {
        // Must come before the session is set below: on its first use `owner()` signs the owner
        // in, which would otherwise replace the new user. It also stands ahead of the database
        // lock, as registration goes through the dispatcher.
        std::int64_t by = owner();
        std::int64_t id = 0;
        {
            // The braces around this part release the database before the session is changed.
            auto db = lock_db(*state);
            auto u = users::insert_user(*db, {name, "", "", "pw", true, false}, by);
            EXPECT_TRUE(u) << u.error().display();
            id = u ? u->id : 0;
            EXPECT_TRUE(users::upsert_user_role(*db, id, role, std::nullopt, std::nullopt));
        }
        // Switches the session directly, without a sign-in command or a password check.
        users::set_session_user(*state, id);
        return id;
    }
    void exec(const std::string& sql) {
        auto db = lock_db(*state);
        auto r = db->exec_batch(sql);
        // An ASSERT in a helper leaves only the helper. The failure is recorded, but the calling
        // test carries on with whatever the database then holds.
        ASSERT_TRUE(r) << r.error().display() << "\n" << sql;
    }
    // Reads a single integer, which the tests use for row ids as well as for counts. A failed
    // query gives -1, a value that no expected count equals.
    std::int64_t count(const std::string& sql) {
        auto db = lock_db(*state);
        auto n = db->scalar_int(sql);
        EXPECT_TRUE(n) << sql;
        return n ? *n : -1;
    }
    std::optional<std::string> text(const std::string& sql) {
        auto db = lock_db(*state);
        auto st = db->query(sql);
        EXPECT_TRUE(st) << sql;
        auto row = st->step();
        // The order matters: a failed step, then no row, then a NULL column, and only after these
        // is the column read. All three come back as nullopt, so `group_concat` over an empty
        // table, which SQL answers with NULL, reads the same as no row.
        if (!row || !*row || st->is_null(0)) return std::nullopt;
        return st->col_text(0);
    }
    // Returns a copy. A pointer that `find_peer` gives into its peers lasts only as long as that
    // copy, so a test that keeps the pointer must first give the copy a name.
    SyncConfig config() const { return *state->config->read(); }
    // Changes the config in memory without going through any command, so it can set up states that
    // the commands refuse or do not offer, such as an empty device id or a peer already marked
    // online.
    void edit_config(const std::function<void(SyncConfig&)>& f) { f(*state->config->write()); }
    std::filesystem::path config_file() const { return dir.path() / "config.json"; }
    // Loads the file anew at each call, so a test sees what was really saved and not what the
    // state remembers. On a failed load the test is marked failed and default settings are
    // returned.
    SyncConfig config_on_disk() const {
        auto c = load_sync_config(config_file());
        EXPECT_TRUE(c) << c.error().display();
        return c ? *c : SyncConfig{};
    }

    // Starts the real LAN server. Call it before making a link that another installation is to
    // follow, because a link made earlier would not carry this address.
    void serve() {
        // Links name this device at the loopback address its test server listens on.
        auto s = start_lan_server(*state, 0, "127.0.0.1");
        ASSERT_TRUE(s) << s.error().display();
        server = *s;
        // Port 0 above lets the system choose a free port, so the real one is known only now. It
        // goes into `public_addr`, from which links are built and which other devices are told.
        edit_config([&](SyncConfig& c) { c.public_addr = fmt::format("127.0.0.1:{}", server->port()); });
    }
    std::string device_id() const { return config().device_id; }
};

// A peer record with a fixed name. Tests rely on that name to see whether a link or a host's
// answer has replaced it. Without `psk` the peer has no key of its own.
PeerInfo peer(std::string id, std::string addr, std::optional<std::string> psk = std::nullopt) {
    PeerInfo p;
    p.id = std::move(id);
    p.name = "Склад";
    p.addr = std::move(addr);
    p.psk = std::move(psk);
    return p;
}

// With the default empty `psk` the link carries no key at all, which the tests of merging and of
// keyless invites depend on.
std::string link_of(std::string_view id, std::string_view host, std::uint16_t port,
                    std::string_view psk = "", std::string_view name = "Склад") {
    return build_connection_link(id, name, host, port, psk);
}

// googletest builds a new fixture object for every test, so each starts with its own folder,
// database and config. The owner is signed in by `SetUp`, which is why the commands below pass
// their permission checks unless a test switches user.
class SyncCommands : public ::testing::Test {
protected:
    void SetUp() override { app.owner(); }
    SignedInInstallation app;
};

// ---- keys never leave ------------------------------------------------------------------

TEST_F(SyncCommands, NoReplyCarriesAKeyOrToken) {
    app.edit_config([](SyncConfig& c) { c.peers.push_back(peer("p1", "10.0.0.2:7654", "peer-secret")); });
    Json cfg = app.ok("get_config");
    // The blanks differ by place: the device key and the relay token come back as empty strings, a
    // peer's key as null. Callers that send the settings back depend on this, as an empty device
    // key means "leave it alone" to set_config.
    EXPECT_EQ(cfg["psk"], "");
    EXPECT_TRUE(cfg["peers"][0]["psk"].is_null());
    EXPECT_EQ(cfg["relay"]["token"], "");
    EXPECT_EQ(cfg["peers"][0]["addr"], "10.0.0.2:7654") << "everything else is shown";

    Json status = app.ok("sync_status");
    Json linked = app.ok("connect_by_link", {{"link", link_of("p2", "10.0.0.3", 7654, "link-secret")}});
    Json updated = app.ok("update_peer", {{"id", "p1"}, {"addr", "10.0.0.9"}});
    Json many = app.ok("connect_by_links", {{"text", link_of("p3", "10.0.0.4", 7654, "third-secret")}});
    // Searches the whole text of each reply, so a key would be found under any member, nested or
    // newly added. The five secrets come from different places: two from the constructor, one from
    // the edited peer and two from links pasted by the commands.
    for (const Json* reply : {&cfg, &status, &linked, &updated, &many}) {
        std::string text = reply->dump();
        for (const char* secret : {"shared-key", "peer-secret", "link-secret", "third-secret", "relay-secret"})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
    // Two accepted shapes: a peer returned by a command keeps a "psk" member that is null, while
    // the peer entries of sync_status have no such member.
    EXPECT_TRUE(linked.contains("psk") && linked["psk"].is_null());
    EXPECT_FALSE(status["peers"][0].contains("psk"));
    // Kept where they belong all the same.
    SyncConfig stored = app.config_on_disk();
    EXPECT_EQ(stored.psk, "shared-key");
    EXPECT_EQ(find_peer(stored.peers, "p1")->psk, "peer-secret");
    EXPECT_EQ(find_peer(stored.peers, "p2")->psk, "link-secret");
}

TEST_F(SyncCommands, SetConfigChangesOnlyTheDeviceFields) {
    app.edit_config([](SyncConfig& c) {
        c.peers.push_back(peer("p1", "10.0.0.2:7654"));
        c.last_sync_at = "2030-01-01T00:00:00+00:00";
    });
    // A copy from before the command, so that the fields which must not move can be compared with
    // their real earlier values, including the generated device id.
    const SyncConfig before = app.config();
    // What the page sends back: what get_config showed, edited, plus stale or forged members.
    Json sent = app.ok("get_config");
    sent["device_name"] = "Касса 2";
    sent["listen_port"] = 7700;
    sent["public_addr"] = "shop.example:7700";
    sent["enabled"] = false;
    // From here on the members are ones the command must ignore: identity, the peer list, the last
    // sync time and the relay settings. Each has its own command or is kept by the program, so
    // taking it from the page would let a stale form wipe it.
    sent["device_id"] = "forged-id";
    sent["peers"] = Json::array();
    sent["last_sync_at"] = nullptr;
    sent["relay"] = {{"enabled", false}, {"url", "wss://elsewhere/relay/ws"}, {"room", "r"}, {"token", "t"}};
    ASSERT_TRUE(app.ok("set_config", {{"config", sent}}).is_null());

    // Memory and file are held to the same expectations, since a change that reached only one of
    // them would appear or vanish at the next start.
    for (const SyncConfig& now : {app.config(), app.config_on_disk()}) {
        EXPECT_EQ(now.device_name, "Касса 2");
        EXPECT_EQ(now.listen_port, 7700);
        EXPECT_EQ(now.public_addr, "shop.example:7700");
        EXPECT_FALSE(now.enabled);
        EXPECT_EQ(now.device_id, before.device_id);
        EXPECT_EQ(now.psk, "shared-key") << "a key shown blank stays";
        ASSERT_EQ(now.peers.size(), 1u);
        EXPECT_EQ(now.peers[0].id, "p1");
        EXPECT_EQ(now.last_sync_at, before.last_sync_at);
        EXPECT_EQ(now.relay.url, before.relay.url);
        EXPECT_EQ(now.relay.token, "relay-secret");
    }

    // Nineteen characters, so it passes the minimum of 16. It is sent along with the same stale
    // members as before.
    sent["psk"] = "new-key-of-the-shop";
    ASSERT_TRUE(app.call("set_config", {{"config", sent}}).ok);
    EXPECT_EQ(app.config().psk, "new-key-of-the-shop");
    EXPECT_EQ(app.config_on_disk().psk, "new-key-of-the-shop");

    // The argument is still read strictly, and a refusal changes nothing.
    sent["api_port"] = 65536;
    // 65536 is one more than the largest TCP port, 65535, and does not fit in 16 bits. The refusal
    // has to come before anything is stored, so the port in memory is still the earlier one.
    Reply bad = app.call("set_config", {{"config", sent}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(app.config().api_port, before.api_port);
}

TEST_F(SyncCommands, SetConfigRefusesAShortKey) {
    // Characters count, not bytes: sixteen Cyrillic letters are enough, fifteen are not.
    struct Case {
        std::string key;
        bool taken;
    };
    // The Cyrillic keys tell the two ways of counting apart. Each letter takes two bytes in UTF-8,
    // so the fifteen-letter key is 30 bytes long and would pass a check on bytes, yet it must be
    // refused; the sixteen-letter one is 32 bytes and is taken.
    const Case cases[] = {
        {"1", false},
        {"fifteen-chars-x", false},
        {"ключизпятнадцат", false},
        {"sixteen-chars-xy", true},
        {"ключизшестнадцат", true},
    };
    Json sent = app.ok("get_config");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // Read again for each case, because a key that was taken stays as the starting point of
        // the next. After the fourth case, for example, the fifth begins with that key in place
        // and replaces it.
        const std::string before = app.config().psk, before_on_disk = app.config_on_disk().psk;
        sent["psk"] = c.key;
        Reply r = app.call("set_config", {{"config", sent}});
        EXPECT_EQ(r.ok, c.taken) << r.value.dump();
        EXPECT_EQ(app.config().psk, c.taken ? c.key : before);
        EXPECT_EQ(app.config_on_disk().psk, c.taken ? c.key : before_on_disk);
        if (!c.taken) {
            EXPECT_EQ(r.message(), "ключ синхронизации должен быть не короче 16 символов");
        }
    }
}

// ---- who may ---------------------------------------------------------------------------

TEST_F(SyncCommands, SettingsAndInvitesNeedTheirPermissions) {
    // This role holds one permission that none of the commands below asks for, so each refusal
    // names the codename the command needs.
    std::int64_t cashier = app.make_role("Кассир без прав", {"order:view"});
    app.sign_in_as("cashier", cashier);
    struct Case {
        const char* command;
        Json args;
        const char* codename;
    };
    // Neither the peer nor the invite named here exists. Getting the permission refusal and not a
    // "not found" error shows that the permission is checked before the lookup, so the answer
    // reveals nothing about what exists.
    const Case cases[] = {
        {"set_config", {{"config", Json::object()}}, "admin:sync"},
        {"create_connection_link", Json::object(), "admin:sync"},
        {"connect_by_link", {{"link", link_of("p9", "10.0.0.9", 7654)}}, "admin:sync"},
        {"connect_by_links", {{"text", link_of("p9", "10.0.0.9", 7654)}}, "admin:sync"},
        {"update_peer", {{"id", "p9"}}, "admin:sync"},
        {"remove_peer", {{"id", "p9"}}, "admin:sync"},
        {"create_invite", {{"invitedEmail", ""}, {"note", ""}}, "admin:invites"},
        {"list_invites", Json::object(), "admin:invites"},
        {"revoke_invite", {{"id", 1}}, "admin:invites"},
        {"delete_invite", {{"id", 1}}, "admin:invites"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Reply r = app.call(c.command, c.args);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message(), fmt::format("доступ запрещён: {}", c.codename));
    }
    EXPECT_FALSE(std::filesystem::exists(app.config_file())) << "nothing was written";
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM invites"), 0);

    // Before anybody signs in, the start-up still reads the status; the device card is only
    // for somebody signed in.
    users::set_session_user(*app.state, std::nullopt);
    EXPECT_TRUE(app.call("sync_status").ok);
    EXPECT_EQ(app.call("get_config").message(), "требуется авторизация: требуется вход в систему");
    EXPECT_FALSE(app.call("create_connection_link").ok);
}

// ---- status and links ------------------------------------------------------------------

TEST_F(SyncCommands, StatusCountsLiveRowsOfEverySynchronisedTable) {
    // Two shops, the second soft-deleted with `deleted` = 1, so a count that ignored the flag
    // would give 2 and not the expected 1.
    app.exec(
        "INSERT INTO shops (record_uid, updated_utc, device_id, name, created_at, updated_at, deleted) VALUES "
        "('s1', 't', 'd', 'A', 't', 't', 0), ('s2', 't', 'd', 'B', 't', 't', 1)");
    app.edit_config([](SyncConfig& c) {
        // One peer online and one not, so the total of 2 and the online count of 1 cannot be mixed
        // up. Switching synchronisation off closes the gate, whose reason is checked below.
        PeerInfo on = peer("p1", "10.0.0.2:7654", "k");
        on.online = true;
        c.peers = {on, peer("p2", "10.0.0.3:7654")};
        c.enabled = false;
    });
    Json s = app.ok("sync_status");
    // The size check and the lookups together pin the exact set of eighteen tables: one more or
    // one fewer fails the size, and a renamed one fails its lookup. A table added to
    // synchronisation has to be added here too.
    const char* tables[] = {"shops", "warehouses", "companies", "contacts", "clients", "categories",
                            "products", "orders", "order_items", "order_status_history", "trade_point_counters",
                            "product_stock", "stock_movements", "deal_stages", "leads", "tasks", "interactions",
                            "factory_requests"};
    EXPECT_EQ(s["counts"].size(), std::size(tables));
    for (const char* t : tables) EXPECT_TRUE(s["counts"].contains(t)) << t;
    EXPECT_EQ(s["counts"]["shops"], 1) << "the soft-deleted row is not counted";
    EXPECT_EQ(s["peers_total"], 2);
    EXPECT_EQ(s["peers_online"], 1);
    EXPECT_FALSE(s["sync_gate_ok"].get<bool>());
    EXPECT_EQ(s["sync_gate_reason"], "синхронизация отключена в настройках устройства");
    // The member names are collected in the order they are sent and compared as a list, so a new
    // member, a dropped one or a change of order is noticed. It also proves that no key member is
    // among them.
    std::vector<std::string> keys;
    for (auto& [k, v] : s["peers"][0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "addr", "online", "last_seen", "last_error", "enabled",
                                              "last_error_code", "last_error_params"}));

    // With the gate open the reason is null and not an empty string.
    app.edit_config([](SyncConfig& c) { c.enabled = true; });
    EXPECT_TRUE(app.ok("sync_status")["sync_gate_reason"].is_null());
}

TEST_F(SyncCommands, ConnectionLinkNamesTheAdvertisedAddress) {
    app.edit_config([](SyncConfig& c) {
        c.psk = "";
        c.public_addr = "shop.example:9100";
    });
    std::string link = app.ok("create_connection_link").get<std::string>();
    // An empty device key leaves the whole pair out of the link, instead of sending it with an
    // empty value.
    EXPECT_EQ(link.find("&psk="), std::string::npos);
    auto read = parse_connection_link(link);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->id, app.device_id());
    EXPECT_EQ(read->addr, "shop.example:9100");

    // A link identifies the device by its id, so without one the command refuses rather than build
    // a link nobody could use.
    app.edit_config([](SyncConfig& c) { c.device_id = ""; });
    EXPECT_EQ(app.call("create_connection_link").message(), "конфигурация: устройство не инициализировано");
}

TEST_F(SyncCommands, ConnectByLinkMergesIntoAKnownPeer) {
    // A device must not become its own peer. The refusal comes before anything is saved, which the
    // check for the config file confirms.
    Reply own = app.call("connect_by_link", {{"link", link_of(app.device_id(), "10.0.0.1", 7654)}});
    EXPECT_EQ(own.message(), "конфигурация: нельзя подключиться к собственному устройству");
    EXPECT_FALSE(std::filesystem::exists(app.config_file()));
    // The link starts with a space. This command does not trim its argument, unlike
    // connect_by_links, which splits its text at white space.
    EXPECT_EQ(app.call("connect_by_link", {{"link", " tarvik://connect?id=a&host=h&port=1"}}).message(),
              "конфигурация: неверная ссылка подключения (ожидается tarvik://connect?...)");

    // Found by discovery first: disabled, learnt, with an address of its own to try.
    app.edit_config([](SyncConfig& c) {
        PeerInfo known = peer("p1", "10.0.0.2:7654", "old-key");
        known.enabled = false;
        known.online = true;
        known.last_seen = "2030-01-01T00:00:00+00:00";
        known.last_error = "обрыв";
        known.learnt_at = "2030-01-01T00:00:00+00:00";
        known.candidate_addr = "10.0.0.8:7654";
        c.peers = {known};
    });
    // Pasting its link is the user's word on it: switched on, confirmed, at the link's address.
    Json merged = app.ok("connect_by_link", {{"link", link_of("p1", "10.0.0.7", 7700, "", "Склад 2")}});
    // Comparing the dumped text also fixes the order of the members. The link replaces the name
    // and the address and clears `learnt_at`, while `last_seen`, `online` and `last_error`
    // survive. That differs from update_peer, where a new address resets the online mark and the
    // error.
    EXPECT_EQ(merged.dump(),
              R"({"id":"p1","name":"Склад 2","addr":"10.0.0.7:7700","last_seen":"2030-01-01T00:00:00+00:00",)"
              R"("online":true,"last_error":"обрыв","psk":null,"enabled":true,"learnt_at":null})");
    SyncConfig stored = app.config_on_disk();
    ASSERT_EQ(stored.peers.size(), 1u);
    // The pasted link had no key, and that must not erase the key already held for the peer.
    EXPECT_EQ(stored.peers[0].psk, "old-key");
    EXPECT_EQ(stored.peers[0].addr, "10.0.0.7:7700");
    EXPECT_TRUE(stored.peers[0].enabled);
    // The discovered address was only a candidate; once the link has given one, it is dropped. The
    // reply has no such member, so this is read from memory.
    EXPECT_FALSE(app.config().peers[0].candidate_addr);

    // The plural command has to switch a known peer on as well, so the peer is switched off again
    // to test that path by itself.
    app.edit_config([](SyncConfig& c) { c.peers[0].enabled = false; });
    Json many = app.ok("connect_by_links", {{"text", link_of("p1", "10.0.0.7", 7700)}});
    EXPECT_TRUE(many["added"][0]["enabled"].get<bool>());
    EXPECT_TRUE(app.config_on_disk().peers[0].enabled);
}

TEST_F(SyncCommands, PastedLinksChangeMemoryAndFileTogether) {
    app.edit_config([](SyncConfig& c) { c.peers = {peer("p1", "10.0.0.2:7654")}; });
    // A directory stands where the file should be, so replacing the file fails even for a user
    // with full rights, where a read-only file might not stop the write.
    std::filesystem::remove(app.config_file());
    std::filesystem::create_directory(app.config_file());  // config.json cannot be replaced
    // One unknown peer and one known under a new name and address. When saving fails, both the
    // added entry and the changed one have to be undone, so the checks look at the number of peers
    // and at the old name and address.
    const std::string two = link_of("pa", "10.0.0.3", 7654) + " " + link_of("p1", "10.0.0.4", 7654, "", "Новое");
    for (const char* command : {"connect_by_links", "connect_by_link"}) {
        SCOPED_TRACE(command);
        Json args = command == std::string("connect_by_links") ? Json{{"text", two}}
                                                               : Json{{"link", link_of("pa", "10.0.0.3", 7654)}};
        Reply failed = app.call(command, args);
        EXPECT_FALSE(failed.ok);
        EXPECT_NE(failed.message().find("ввод/вывод"), std::string::npos) << failed.message();
        SyncConfig now = app.config();
        ASSERT_EQ(now.peers.size(), 1u) << "memory as it was";
        EXPECT_EQ(now.peers[0].addr, "10.0.0.2:7654");
        EXPECT_EQ(now.peers[0].name, "Склад");
    }
    // `remove` deletes a directory only if it is empty, so this also depends on the failed saves
    // having left nothing inside. The same text then succeeds, which shows that the earlier
    // failures came from the disk and not from the links.
    std::filesystem::remove(app.config_file());
    Json added = app.ok("connect_by_links", {{"text", two}});
    EXPECT_EQ(added["added"].size(), 2u);
    // Two links were added but only one peer is new: the other was merged into the existing
    // record, giving 1 + 1 = 2.
    EXPECT_EQ(app.config_on_disk().peers.size(), 2u);
    EXPECT_EQ(app.config().peers.size(), 2u);
}

TEST_F(SyncCommands, ConnectByLinksReadsEveryPiece) {
    std::string a = link_of("pa", "10.0.0.2", 7654);
    std::string b = link_of("pb", "10.0.0.3", 7654);
    std::string own = link_of(app.device_id(), "10.0.0.1", 7654, "", "Я");
    struct Case {
        std::string text;
        std::vector<std::string> added;
        std::vector<std::string> skipped;
    };
    // Commas and white space separate the pieces, including the ideographic space U+3000. A bad
    // piece or the device's own link is reported in "skipped" and does not stop the others. A link
    // given twice is listed twice in "added". A semicolon does not separate: the joined text is
    // read as one piece and yields the single peer "pb".
    const Case cases[] = {
        {a + ", " + b, {"pa", "pb"}, {}},
        {"hello " + a, {"pa"}, {"hello — конфигурация: неверная ссылка подключения (ожидается tarvik://connect?...)"}},
        {own + "\u3000" + a + "\n" + a, {"pa", "pa"}, {"Я — это текущее устройство"}},
        {a + ";" + b, {"pb"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Json r = app.ok("connect_by_links", {{"text", c.text}});
        std::vector<std::string> added;
        for (const auto& p : r["added"]) added.push_back(p["id"].get<std::string>());
        EXPECT_EQ(added, c.added);
        EXPECT_EQ(r["skipped"].get<std::vector<std::string>>(), c.skipped);
    }
    // The same two peers were added over and over in the cases above, and each repeat was merged
    // by id, so two records remain.
    EXPECT_EQ(app.config_on_disk().peers.size(), 2u);

    // Deleted so that its return would show a write; a call that adds nothing has no reason to
    // save.
    std::filesystem::remove(app.config_file());
    Json only_bad = app.ok("connect_by_links", {{"text", "hello"}});
    EXPECT_TRUE(only_bad["added"].empty());
    EXPECT_EQ(only_bad["skipped"].size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(app.config_file())) << "nothing added, nothing written";
    // Text with nothing but separators is an error, whereas the unreadable word above was a
    // success with one skipped piece. The difference is whether there was any piece to report on.
    for (const char* blank : {"", " ,\t, \n"})
        EXPECT_EQ(app.call("connect_by_links", {{"text", blank}}).message(),
                  "конфигурация: не найдено ни одной ссылки");
}

// ---- the peer list ---------------------------------------------------------------------

TEST_F(SyncCommands, UpdatePeerNormalisesTheAddressAndSwitchesTheLink) {
    struct Case {
        const char* name;
        Json args;
        std::string addr;
        bool online;
        bool has_error;
        bool enabled;
    };
    // The rule behind the expectations: an address that really changes clears both `online` and
    // `last_error`, since they described the old one. The comparison is made after trimming and
    // normalising, so the same address in spaces changes nothing. Port 7654 is filled in when none
    // is given, and brackets are kept around IPv6. Switching off clears `online` but keeps the
    // error. A null `addr` counts as not given.
    const Case cases[] = {
        {"scheme and path go", {{"addr", "ws://192.168.1.7:7654/sync"}}, "192.168.1.7:7654", false, false, true},
        {"default port", {{"addr", "192.168.1.7"}}, "192.168.1.7:7654", false, false, true},
        {"same address keeps the state", {{"addr", " 10.0.0.2:7654 "}}, "10.0.0.2:7654", true, true, true},
        {"blank address ignored", {{"addr", "   "}}, "10.0.0.2:7654", true, true, true},
        {"nothing given", Json::object(), "10.0.0.2:7654", true, true, true},
        {"IPv6 kept connectable", {{"addr", "[fe80::1]:7000"}}, "[fe80::1]:7000", false, false, true},
        {"switched off", {{"enabled", false}, {"addr", nullptr}}, "10.0.0.2:7654", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The peer is put back before each case, so that one case's address or switch does not
        // leak into the next.
        app.edit_config([](SyncConfig& cfg) {
            PeerInfo p = peer("p1", "10.0.0.2:7654", "peer-secret");
            p.online = true;
            p.last_error = "обрыв";
            cfg.peers = {p};
        });
        // Without this, the file from the previous case could satisfy the check on disk; now it
        // can only come from this call.
        std::filesystem::remove(app.config_file());
        Json args = c.args;
        args["id"] = "p1";
        Json r = app.ok("update_peer", args);
        EXPECT_EQ(r["addr"], c.addr);
        EXPECT_EQ(r["online"], c.online);
        EXPECT_EQ(!r["last_error"].is_null(), c.has_error);
        EXPECT_EQ(r["enabled"], c.enabled);
        // Nine members, the same set that connect_by_link returns. A discovered candidate address
        // is not among them, so a tenth member would mean something internal has leaked into the
        // reply.
        EXPECT_EQ(r.size(), 9u);
        EXPECT_TRUE(r["psk"].is_null());
        EXPECT_EQ(app.config_on_disk().peers[0].addr, c.addr) << "written also when nothing changed";
    }
    // Switching on leaves the peer offline until it is reached.
    Json on = app.ok("update_peer", {{"id", "p1"}, {"enabled", true}});
    // The last case above left this peer switched off, so the call really does switch it on.
    EXPECT_FALSE(on["online"].get<bool>());
    EXPECT_EQ(app.call("update_peer", {{"id", "nobody"}}).message(), "конфигурация: устройство nobody не найдено");
}

TEST_F(SyncCommands, RemovePeerTakesEveryRecordOfTheIdAndWhatWaitsFromIt) {
    // The same id twice with another peer in between. Removing just the first match would leave
    // the second record behind, and the peer would seem to come back.
    app.edit_config([](SyncConfig& c) {
        c.peers = {peer("p1", "a:1"), peer("p2", "b:1"), peer("p1", "c:1")};
    });
    // Rows kept from both peers, and a cursor of each.
    app.exec(
        "INSERT INTO sync_pending (peer_id, table_name, record_uid, row_json, last_error, first_failed, state) VALUES "
        "('p1', 'clients', 'c1', '{}', 'c1: NOT NULL constraint failed: clients.shop_id', 't', 'waiting'),"
        "('p1', 'clients', 'c2', '{}', 'c2: revision: текст вместо целого числа', 't', 'rejected'),"
        "('p2', 'orders', 'o1', '{}', 'o1: UNIQUE constraint failed: orders.order_number', 't', 'waiting');"
        "INSERT INTO sync_watermarks (peer_id, table_name, last_utc) VALUES ('p1', 'clients', '7'), ('p2', 'orders', '3');");
    Json waiting = app.ok("sync_status")["waiting"];
    ASSERT_EQ(waiting.size(), 2u);
    // The rows are grouped by peer. Both rows of "p1" count in "rows", one of them in "rejected",
    // and the rejected row's reason comes first although it was inserted second. Each reason is
    // prefixed with its table name.
    EXPECT_EQ(waiting[0], Json::parse(R"({"peer_id": "p1", "rows": 2, "rejected": 1, "reasons": [
        "clients: c2: revision: текст вместо целого числа", "clients: c1: NOT NULL constraint failed: clients.shop_id"]})"));
    EXPECT_EQ(waiting[1]["peer_id"], "p2");

    EXPECT_TRUE(app.ok("remove_peer", {{"id", "p1"}}).is_null());
    ASSERT_EQ(app.config().peers.size(), 1u);
    EXPECT_EQ(app.config_on_disk().peers[0].id, "p2");
    // `group_concat` joins the ids of the remaining rows, so the exact text "p2" proves that the
    // other peer's rows are gone and that exactly one row is left.
    EXPECT_EQ(app.text("SELECT group_concat(peer_id) FROM sync_pending"), "p2");
    EXPECT_EQ(app.text("SELECT group_concat(peer_id) FROM sync_watermarks"), "p2");
    EXPECT_EQ(app.ok("sync_status")["waiting"].size(), 1u);
    // Removing an id that is not there succeeds, so a repeated request does no harm. update_peer,
    // in contrast, reports an unknown id as an error.
    EXPECT_TRUE(app.call("remove_peer", {{"id", "unknown"}}).ok);
}

// ---- relay -----------------------------------------------------------------------------

TEST_F(SyncCommands, RelayConnectsOnlyWithCompleteSettingsAndNeverShowsItsToken) {
    // The token is cleared so that `has_token` starts as false, and a room is set to show that the
    // saved settings are returned even while the relay is off.
    app.edit_config([](SyncConfig& c) {
        c.relay.room = "room-1";
        c.relay.token.clear();
    });
    Json idle = app.ok("relay_status");
    EXPECT_EQ(idle.dump(), fmt::format(R"({{"available":true,"enabled":false,"url":"","room":"room-1",)"
                                       R"("device_id":"{}","has_token":false,"ca_file":"",)"
                                       R"("status":{{"state":"disabled","attempts":0,"last_error":null,"last_error_code":null,"last_error_params":{{}},)"
                                       R"("last_sync_at":null,"sent_batches":0,"recv_frames":0,"applied_rows":0,)"
                                       R"("dropped_frames":0}}}})",
                                       app.device_id()));
    // Nothing listens on this port: the client keeps trying, which is all this test needs.
    const std::string url = "ws://127.0.0.1:9/relay/ws";
    struct Refusal {
        std::string url, room, token, message, code;
        // Refusals that have nothing to fill into their text are expected to send an empty object,
        // not null, so a translated message can read "params" without a check.
        Json params = Json::object();
    } refusals[] = {
        {"  ", "r", "t", "конфигурация: для подключения к релею нужны URL и Room ID", "relay.needs_url_room"},
        {url, "", "t", "конфигурация: для подключения к релею нужны URL и Room ID", "relay.needs_url_room"},
        {url, "r", "", "конфигурация: укажите токен комнаты", "relay.token_required"},
        {url, "same", " same ", "конфигурация: токен комнаты не должен совпадать с Room ID", "relay.token_is_room"},
        {"ws://192.0.2.1/relay/ws", "r", "t",
         "конфигурация: адрес релея «ws://192.0.2.1/relay/ws» не подходит: без TLS (ws://) можно подключаться только к "
         "релею на этом компьютере",
         "relay.url_plain_remote", {{"url", "ws://192.0.2.1/relay/ws"}}},
        {"http://x/", "r", "t", "конфигурация: адрес релея «http://x/» не подходит: нужен адрес wss://",
         "relay.url_needs_wss", {{"url", "http://x/"}}},
        {"wss://x:0/", "r", "t", "конфигурация: адрес релея «wss://x:0/» не подходит: порт вне диапазона 1–65535",
         "relay.url_bad_port", {{"url", "wss://x:0/"}}},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.url + " " + r.room);
        // Each refusal is checked in full: the readable text, the stable code for translation, the
        // values that go into it and the kind. The case whose token has spaces around it shows
        // that the token is trimmed before it is compared with the room.
        auto refused = app.call("relay_connect", {{"url", r.url}, {"room", r.room}, {"token", r.token}});
        EXPECT_EQ(refused.message(), r.message);
        EXPECT_EQ(refused.value.value("code", ""), r.code);
        EXPECT_EQ(refused.value["params"], r.params);
        EXPECT_EQ(refused.value.value("kind", ""), "config");
    }
    EXPECT_FALSE(app.config().relay.enabled);

    // The spaces around the address and the room are cut before they are stored; otherwise the
    // later comparison with the saved address would take the same relay for another one.
    Json on = app.ok("relay_connect", {{"url", " " + url + " "}, {"room", " shop-1 "}, {"token", "secret-token"}});
    EXPECT_EQ(on["enabled"], true);
    EXPECT_EQ(on["room"], "shop-1");
    EXPECT_EQ(on["has_token"], true);
    // The reply tells a client that is starting, not one that has stopped.
    EXPECT_NE(on["status"]["state"], "stopped");
    EXPECT_EQ(on.dump().find("secret-token"), std::string::npos);
    EXPECT_EQ(app.config().relay.token, "secret-token");
    // A blank token keeps the stored one.
    Json again = app.ok("relay_connect", {{"url", url}, {"room", "shop-1"}, {"token", ""}});
    EXPECT_EQ(again["has_token"], true);
    EXPECT_EQ(app.config().relay.token, "secret-token");
    EXPECT_NE(app.ok("relay_status")["status"]["state"], "disabled");
    // The relay cannot be reached: its status says so with a code and the address.
    Json trouble;
    // The connection is tried in the background, so the failure appears some time after the
    // command has replied. The loop looks up to 200 times with 25 ms between, about 5 seconds at
    // most, and stops at the first status that has an error code.
    for (int i = 0; i < 200 && trouble.is_null(); ++i) {
        Json s = app.ok("relay_status")["status"];
        if (s["last_error_code"].is_string()) trouble = s;
        else std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_FALSE(trouble.is_null()) << app.ok("relay_status").dump();
    EXPECT_EQ(trouble["last_error_code"], "relay.connect_failed");
    EXPECT_EQ(trouble["last_error_params"]["url"], url);
    // The reason is checked just for being text, because its wording comes from the system and may
    // differ between machines.
    EXPECT_TRUE(trouble["last_error_params"]["reason"].is_string());
    EXPECT_TRUE(trouble["last_error"].get<std::string>().starts_with("не удалось подключиться к релею " + url));
    // It is never sent to another relay, or to one trusted through another certificate.
    for (const Json& other : {Json{{"url", "ws://127.0.0.1:10/relay/ws"}, {"room", "shop-1"}, {"token", " "}},
                              Json{{"url", url}, {"room", "shop-1"}, {"token", ""}, {"caFile", "/tmp/other-ca.pem"}}}) {
        SCOPED_TRACE(other.dump());
        // The token in both requests is blank, which would normally mean "use the stored one". The
        // first request changes only the port and the second only the certificate file, so either
        // difference alone is enough to demand the token again.
        EXPECT_EQ(app.call("relay_connect", other).message(),
                  "конфигурация: укажите токен комнаты: сохранённый токен передаётся только тому релею, для которого он "
                  "был введён");
        // The refused request must not leave its address or certificate behind: a later call with
        // a blank token would then match them and send the stored token there.
        EXPECT_EQ(app.config().relay.url, url);
        EXPECT_EQ(app.config().relay.ca_file, "");
    }

    // Disconnecting switches the relay off but keeps its address, so it can be switched on again
    // without typing the settings anew.
    Json off = app.ok("relay_disconnect");
    EXPECT_EQ(off["enabled"], false);
    EXPECT_EQ(off["url"], url);
    EXPECT_EQ(off["status"]["state"], "disabled");
    EXPECT_FALSE(app.config().relay.enabled);
}

// ---- invites: the owner's commands -------------------------------------------------------

// The arguments of create_invite; the role is the seeded storekeeper's unless `extra` names one.
Json invite_args(SignedInInstallation& at, Json extra = Json::object()) {
    // The role's id is looked up in the installation given, as ids are local to a database. Pass
    // the installation that will run the command.
    Json args = {{"invitedEmail", ""}, {"note", ""},
                 {"roleId", at.count("SELECT id FROM roles WHERE name = 'Кладовщик'")}};
    // Members of `extra` replace the defaults even when they are null, so a test can send an
    // explicit null role, which is not the same as leaving the member out.
    for (auto& [k, v] : extra.items()) args[k] = v;
    return args;
}

TEST_F(SyncCommands, CreateInviteLifetimes) {
    struct Case {
        Json ttl;
        bool expires;
    };
    // Null, zero and a negative number all mean an invite without an end. 720 hours is the longest
    // lifetime taken, and 721 is tried separately below as the first value refused.
    const Case cases[] = {{nullptr, false}, {0, false}, {-5, false}, {24, true}, {720, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ttl.dump());
        // Taken before the command, while the upper bound is taken after it. The moment the
        // command used lies between the two, so the expiry is checked exactly without a guessed
        // tolerance.
        auto before = std::chrono::system_clock::now();
        Json v = app.ok("create_invite", invite_args(app, {{"ttlHours", c.ttl}}));
        EXPECT_EQ(v["status"], "active");
        EXPECT_EQ(!v["expires_at"].is_null(), c.expires);
        if (c.expires) {
            // The lifetime after the moment of the call (texts of one width before the fraction compare as times).
            auto hours = std::chrono::hours(c.ttl.get<int>());
            std::string at = v["expires_at"].get<std::string>();
            EXPECT_GE(at, format_rfc3339(before + hours));
            EXPECT_LE(at, format_rfc3339(std::chrono::system_clock::now() + hours));
        }
    }
    Reply too_long = app.call("create_invite", invite_args(app, {{"ttlHours", 721}}));
    EXPECT_EQ(too_long.message(), "срок действия приглашения — не больше 720 часов");
    // One invite for each of the five cases; the refused sixth request has stored nothing.
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM invites"), 5);
}

TEST_F(SyncCommands, InviteViewAndItsLink) {
    std::int64_t storekeeper = app.count("SELECT id FROM roles WHERE name = 'Кладовщик'");
    Json v = app.ok("create_invite", invite_args(app, {{"roleId", storekeeper},
                                                  {"shopId", 3},
                                                  {"invitedEmail", "  anna@example.com "},
                                                  {"note", " склад "}}));
    std::vector<std::string> keys;
    for (auto& [k, _] : v.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "token", "role_name", "shop_id", "invited_email", "note",
                                              "created_at", "expires_at", "accepted_at", "revoked_at", "status",
                                              "link"}));
    // The email and the note were sent with spaces around them and come back trimmed.
    EXPECT_EQ(v["invited_email"], "anna@example.com");
    EXPECT_EQ(v["note"], "склад");
    EXPECT_EQ(v["role_name"], "Кладовщик");
    EXPECT_EQ(v["shop_id"], 3);
    std::string link = v["link"].get<std::string>();
    // The pairs are expected in a fixed order: key, invite, role, email. Values are
    // percent-encoded byte by byte from UTF-8, so the first letter of the role becomes %D0%9A and
    // the "@" becomes %40.
    EXPECT_NE(link.find("&psk=shared-key&invite=" + v["token"].get<std::string>() +
                        "&role=%D0%9A%D0%BB%D0%B0%D0%B4%D0%BE%D0%B2%D1%89%D0%B8%D0%BA&email=anna%40example.com"),
              std::string::npos)
        << link;

    EXPECT_EQ(app.call("create_invite", invite_args(app, {{"roleId", 4242}})).message(), "не найдено: роль не найдена: 4242");

    // The role gone: the name and the pair leave the view.
    std::int64_t temporary = app.make_role("Временная", {"order:view"});
    app.ok("create_invite", invite_args(app, {{"roleId", temporary}}));
    // The invite outlives its role, so the list has to cope with an invite whose role can no
    // longer be found.
    app.exec(fmt::format("DELETE FROM roles WHERE id = {}", temporary));
    Json listed = app.ok("list_invites")[0];
    EXPECT_EQ(listed["role_name"], "");
    EXPECT_EQ(listed["link"].get<std::string>().find("&role="), std::string::npos);

    // Without a device id the views still come, with no link.
    app.edit_config([](SyncConfig& c) { c.device_id = ""; });
    // A link cannot be built without a device id, but the invite itself is still made and its
    // "link" is an empty string, where create_connection_link would fail.
    EXPECT_EQ(app.ok("create_invite", invite_args(app))["link"], "");
}

TEST_F(SyncCommands, InviteStatusesRevocationAndDeletion) {
    std::vector<std::int64_t> ids;
    // The ids are kept in the order of creation while the list runs from the newest, so `list[2]`
    // is `ids[0]` and `list[1]` is `ids[1]` throughout this test.
    for (int i = 0; i < 3; ++i) ids.push_back(app.ok("create_invite", invite_args(app))["id"].get<std::int64_t>());
    Json list = app.ok("list_invites");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["id"], ids[2]) << "newest first";
    EXPECT_EQ(list[2]["id"], ids[0]);

    app.exec(fmt::format("UPDATE invites SET expires_at = '2001-01-01T00:00:00+00:00' WHERE id = {}", ids[0]));
    // Any text in `accepted_at` marks the invite as used, even one that is not a date. This invite
    // is now both accepted and expired, which puts the order of the two statuses to the test.
    app.exec(fmt::format("UPDATE invites SET accepted_at = 'x', expires_at = '2001-01-01T00:00:00Z' WHERE id = {}",
                         ids[1]));
    list = app.ok("list_invites");
    EXPECT_EQ(list[2]["status"], "expired");
    EXPECT_EQ(list[1]["status"], "accepted") << "acceptance is told before expiry";

    EXPECT_TRUE(app.ok("revoke_invite", {{"id", ids[1]}}).is_null());
    // Remembered so that the refused second revocation can be shown to leave the original time in
    // place.
    auto first_time = app.text(fmt::format("SELECT revoked_at FROM invites WHERE id = {}", ids[1]));
    EXPECT_EQ(app.call("revoke_invite", {{"id", ids[1]}}).message(),
              fmt::format("не найдено: приглашение не найдено: {}", ids[1]));
    EXPECT_EQ(app.text(fmt::format("SELECT revoked_at FROM invites WHERE id = {}", ids[1])), first_time);
    // By now this invite is expired, accepted and revoked at once. The status shown is the first
    // that applies in the order revoked, accepted, expired.
    EXPECT_EQ(app.ok("list_invites")[1]["status"], "revoked") << "revocation is told first";

    EXPECT_TRUE(app.ok("delete_invite", {{"id", ids[1]}}).is_null());
    EXPECT_EQ(app.call("delete_invite", {{"id", ids[1]}}).message(),
              fmt::format("не найдено: приглашение не найдено: {}", ids[1]));
    EXPECT_EQ(app.ok("list_invites").size(), 2u);
}

TEST(InviteExpiry, ReadsRfc3339WithItsOffset) {
    struct Case {
        std::optional<std::string> at;
        bool expired;
    };
    // No date, or an empty one, means the invite does not expire. A text that cannot be read as a
    // full date with an offset counts as expired, so a damaged value closes the invite instead of
    // leaving it open for good. That covers February 30, hour 25 and a time without an offset.
    const Case cases[] = {
        {std::nullopt, false},
        {"", false},
        {"2099-01-01T10:00:00Z", false},
        {"2099-01-01t10:00:00z", false},
        {"2099-01-01 10:00:00+03:00", false},
        {"2099-01-01T10:00:00.123456789-01:30", false},
        {"2099-01-01 10:00:00", true},  // no offset
        {"2099-02-30T10:00:00Z", true},
        {"2099-01-01T25:00:00Z", true},
        {"tomorrow", true},
        {"2001-01-01T00:00:00+00:00", true},
    };
    for (const auto& c : cases) EXPECT_EQ(invite_expired(c.at), c.expired) << c.at.value_or("<none>");
    // Ties the reader to the program's own writer: a time two hours ahead, as `format_rfc3339`
    // writes it, must be read back as still in the future.
    EXPECT_EQ(invite_expired(format_rfc3339(std::chrono::system_clock::now() + std::chrono::hours(2))), false);
}

TEST_F(SyncCommands, AnInviteNeverOutranksItsCreator) {
    std::int64_t inviter = app.make_role("Приглашающий", {"admin:invites", "order:view"});
    std::int64_t narrow = app.make_role("Узкая", {"order:view"});
    std::int64_t wider = app.make_role("Широкая", {"order:view", "admin:users"});
    app.sign_in_as("hr", inviter);
    // The rule compares sets of permissions: a role with fewer rights than the creator's is
    // allowed, and so is the creator's own role. The wider one is refused for `admin:users`, which
    // the creator does not hold, even though the other permission is shared.
    EXPECT_TRUE(app.call("create_invite", invite_args(app, {{"roleId", narrow}})).ok);
    EXPECT_TRUE(app.call("create_invite", invite_args(app, {{"roleId", inviter}})).ok);
    EXPECT_EQ(app.call("create_invite", invite_args(app, {{"roleId", wider}})).message(),
              "доступ запрещён: нельзя пригласить с ролью выше своей");
    // A superuser may hand out any role.
    users::set_session_user(*app.state, app.owner());
    EXPECT_TRUE(app.call("create_invite", invite_args(app, {{"roleId", wider}})).ok);
}

TEST_F(SyncCommands, AnInviteAlwaysNamesARole) {
    // The arguments are written out here because `invite_args` would fill in a role. An absent
    // role and a null one must be refused alike.
    EXPECT_EQ(app.call("create_invite", {{"invitedEmail", ""}, {"note", ""}}).message(),
              "выберите роль нового пользователя");
    EXPECT_EQ(app.call("create_invite", invite_args(app, {{"roleId", nullptr}})).message(),
              "выберите роль нового пользователя");
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM invites"), 0);
}

// ---- invites: preview and acceptance on the host itself ----------------------------------

Json input(const std::string& username, bool superuser = false, const std::string& password = "secret") {
    // The input asks for an inactive account and, when told to, for a superuser. Acceptance must
    // ignore both wishes, so the tests below expect the new user to be active and to have no
    // superuser rights.
    return {{"username", username}, {"password", password}, {"full_name", "Анна"}, {"email", ""},
            {"is_active", false}, {"is_superuser", superuser}};
}

TEST_F(SyncCommands, LocalPreviewAndAcceptance) {
    std::int64_t role = app.make_role("Приёмщик", {"order:view"});
    app.exec("INSERT INTO shops (record_uid, updated_utc, device_id, name, created_at, updated_at) "
             "VALUES ('s1', 't', 'd', 'Точка', 't', 't')");
    // The shop's id is read back from the database, since it is assigned on insertion and the
    // invite and the role row are both checked against it.
    std::int64_t shop = app.count("SELECT id FROM shops WHERE record_uid = 's1'");
    Json v = app.ok("create_invite",
                    invite_args(app, {{"roleId", role}, {"shopId", shop}, {"invitedEmail", "anna@example.com"}}));
    std::string link = v["link"].get<std::string>();

    Json preview = app.ok("preview_invite", {{"link", link}});
    EXPECT_TRUE(preview["valid"].get<bool>());
    EXPECT_EQ(preview["role_name"], "Приёмщик");
    EXPECT_EQ(preview["email"], "anna@example.com");
    EXPECT_EQ(preview["peer_name"], "Касса");
    EXPECT_EQ(preview["reason"], "");

    // A taken name fails as a whole: the invite stays open.
    EXPECT_EQ(app.call("accept_invite", {{"link", link}, {"input", input("OWNER")}}).message(),
              "пользователь уже существует");
    // The name tried differs from the owner's in case alone, so names are compared without regard
    // to case. The failed attempt must not use up the invite, since the same link is accepted
    // next.
    EXPECT_EQ(app.ok("preview_invite", {{"link", link}})["valid"], true);

    std::size_t peers_before = app.config().peers.size();
    Json user = app.ok("accept_invite", {{"link", link}, {"input", input("anna", true)}});
    EXPECT_EQ(user["username"], "anna");
    EXPECT_FALSE(user["is_superuser"].get<bool>()) << "an invite never makes a superuser";
    EXPECT_TRUE(user["is_active"].get<bool>());
    std::int64_t anna = user["id"].get<std::int64_t>();
    EXPECT_EQ(app.count(fmt::format("SELECT accepted_by_id FROM invites WHERE id = {}", v["id"].get<int>())), anna);
    // The role is given for the shop named in the invite, and its creator is recorded as the one
    // who assigned it. That works here because both accounts live in the same database; across two
    // devices the assigner stays empty.
    EXPECT_EQ(app.count(fmt::format("SELECT COUNT(*) FROM user_roles WHERE user_id = {} AND role_id = {} AND "
                                    "shop_id = {} AND assigned_by_id = {}",
                                    anna, role, shop, app.owner())),
              1);
    EXPECT_EQ(app.text("SELECT value FROM app_meta WHERE key = 'setup_complete'"), "1");
    EXPECT_EQ(app.config().peers.size(), peers_before) << "its own link adds no peer";
    // Accepting an invite also signs the new user in, replacing the owner's session.
    EXPECT_EQ(*app.state->session->lock(), anna);

    EXPECT_EQ(app.ok("preview_invite", {{"link", link}})["reason"], "приглашение уже использовано");
    EXPECT_EQ(app.call("accept_invite", {{"link", link}, {"input", input("boris")}}).message(),
              "приглашение уже использовано");
}

TEST_F(SyncCommands, LocalRefusals) {
    struct Case {
        const char* name;
        std::string change;  // SQL run on the invite, {} standing for its id
        std::string reason;
    };
    // The second case carries both marks, and the revocation is the one reported, in keeping with
    // the order of the statuses in the list.
    const Case cases[] = {
        {"revoked", "UPDATE invites SET revoked_at = 'x' WHERE id = {}", "приглашение отозвано владельцем"},
        {"revoked after use", "UPDATE invites SET revoked_at = 'x', accepted_at = 'y' WHERE id = {}",
         "приглашение отозвано владельцем"},
        {"expired", "UPDATE invites SET expires_at = '2001-01-01T00:00:00Z' WHERE id = {}",
         "срок действия приглашения истёк"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json v = app.ok("create_invite", invite_args(app));
        // `fmt::runtime` is needed because the format text comes from the table and is not known
        // at compile time.
        app.exec(fmt::format(fmt::runtime(c.change), v["id"].get<int>()));
        std::string link = v["link"].get<std::string>();
        Json preview = app.ok("preview_invite", {{"link", link}});
        EXPECT_FALSE(preview["valid"].get<bool>());
        EXPECT_EQ(preview["reason"], c.reason);
        EXPECT_EQ(app.call("accept_invite", {{"link", link}, {"input", input("someone")}}).message(), c.reason);
    }
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM users WHERE username = 'someone'"), 0);

    // A step after the account fails (the shop does not exist): nothing of it stays.
    Json bad_shop = app.ok("create_invite", invite_args(app, {{"shopId", 999}}));
    EXPECT_FALSE(app.call("accept_invite", {{"link", bad_shop["link"]}, {"input", input("ghost")}}).ok);
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM users WHERE username = 'ghost'"), 0);
    // The failed attempt has not marked the invite as used either.
    EXPECT_EQ(app.ok("list_invites")[0]["status"], "active");

    // A valid link with no invite in it. The preview answers it normally with `valid` set to
    // false, while acceptance is an error. A text that is no link at all, here because of the
    // leading space, is an error even for the preview.
    std::string plain = app.ok("create_connection_link").get<std::string>();
    Json no_token = app.ok("preview_invite", {{"link", plain}});
    EXPECT_FALSE(no_token["valid"].get<bool>());
    EXPECT_EQ(no_token["reason"], "ссылка не содержит приглашения");
    EXPECT_EQ(app.call("accept_invite", {{"link", plain}, {"input", input("x")}}).message(),
              "конфигурация: ссылка не содержит приглашения");
    EXPECT_EQ(app.call("preview_invite", {{"link", " " + plain}}).message(),
              "конфигурация: неверная ссылка подключения (ожидается tarvik://connect?...)");
}

TEST_F(SyncCommands, AcceptanceChecksTheRoleAsItIsThen) {
    std::int64_t inviter = app.make_role("Приглашающий", {"admin:invites", "order:view"});
    std::int64_t hr = app.sign_in_as("hr", inviter);
    struct Case {
        const char* name;
        std::string change;  // SQL run after the invite was made, {role} and {invite} standing for the ids
        std::string reason;
    };
    const Case cases[] = {
        {"the role was deleted", "DELETE FROM roles WHERE id = {role}", "роль приглашения не задана или удалена"},
        {"an old invite without a role", "UPDATE invites SET role_id = NULL WHERE id = {invite}",
         "роль приглашения не задана или удалена"},
        {"the role gained rights its creator lacks",
         "INSERT INTO role_permissions (role_id, permission_id, denied) "
         "SELECT {role}, id, 0 FROM permissions WHERE codename = 'admin:users'",
         "роль приглашения выше прав того, кто его создал"},
        {"the creator lost the rights",
         fmt::format("DELETE FROM user_roles WHERE user_id = {}", hr), "роль приглашения выше прав того, кто его создал"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        users::set_session_user(*app.state, hr);
        // Puts back the role which one of the cases takes from this user, so that the cases do not
        // depend on their order.
        app.exec(fmt::format("INSERT OR IGNORE INTO user_roles (user_id, role_id) VALUES ({}, {})", hr, inviter));
        // A new role for every case, numbered to keep its name unique, because the cases delete
        // the role or add rights to it.
        std::int64_t role = app.make_role(fmt::format("Узкая {}", ++n), {"order:view"});
        Json v = app.ok("create_invite", invite_args(app, {{"roleId", role}}));
        std::string sql = c.change;
        // Fills in the ids by hand, replacing the first occurrence of each placeholder. That is
        // enough as no statement has the same one twice; a statement without placeholders passes
        // unchanged.
        for (auto [key, value] : {std::pair{"{role}", role}, std::pair{"{invite}", v["id"].get<std::int64_t>()}})
            if (auto at = sql.find(key); at != std::string::npos) sql.replace(at, std::string(key).size(), std::to_string(value));
        app.exec(sql);
        std::string link = v["link"].get<std::string>();
        Json preview = app.ok("preview_invite", {{"link", link}});
        EXPECT_FALSE(preview["valid"].get<bool>());
        EXPECT_EQ(preview["reason"], c.reason);
        EXPECT_EQ(app.call("accept_invite", {{"link", link}, {"input", input("newcomer")}}).message(), c.reason);
        EXPECT_EQ(app.count("SELECT COUNT(*) FROM users WHERE username = 'newcomer'"), 0);
        // `accepted_at` is still NULL, so the refusal has not used up the invite.
        EXPECT_EQ(app.text(fmt::format("SELECT accepted_at FROM invites WHERE id = {}", v["id"].get<int>())),
                  std::nullopt);
    }
    // None of the refused acceptances has fallen back on handing out this stock role in place of
    // the one in the invite.
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM user_roles ur JOIN roles r ON r.id = ur.role_id "
                        "WHERE r.name = 'Менеджер по продажам'"),
              0);
}

// ---- invites: a guest and a host over the LAN server -------------------------------------

class RemoteInvites : public ::testing::Test {
protected:
    void SetUp() override {
        // The host needs its owner signed in to make invites and its server running before the
        // first link. The guest deliberately gets no owner: an invite of another device is
        // accepted only by an installation that has none yet.
        host.owner();
        host.serve();
        role = host.make_role("Приёмщик", {"order:view"});
        // The guest has its own role of the same name. Roles are matched between the devices by
        // name, as their ids belong to separate databases.
        guest_role = guest.make_role("Приёмщик", {"order:view"});
    }
    std::string invite_link(Json extra = Json::object()) {
        Json args = invite_args(host, extra);
        return host.ok("create_invite", args)["link"].get<std::string>();
    }
    // Looks at the newest invite, which is the first in the list, so it must be called before a
    // further invite is made.
    std::string host_invite_status() { return host.ok("list_invites")[0]["status"].get<std::string>(); }

    // The two devices start with different keys, so it can be seen that the guest takes over the
    // host's key on joining.
    SignedInInstallation host{"Офис", "office-key"};
    SignedInInstallation guest{"Ноутбук", "laptop-key"};
    std::int64_t role = 0;
    std::int64_t guest_role = 0;
};

TEST_F(RemoteInvites, PreviewThenAcceptJoinsTheHost) {
    std::string link = invite_link({{"roleId", role}, {"invitedEmail", "anna@example.com"}});
    Json preview = guest.ok("preview_invite", {{"link", link}});
    EXPECT_TRUE(preview["valid"].get<bool>()) << preview.dump();
    EXPECT_EQ(preview["role_name"], "Приёмщик");
    EXPECT_EQ(preview["peer_name"], "Офис");
    EXPECT_EQ(preview["peer_addr"], host.config().public_addr.value());
    EXPECT_EQ(host_invite_status(), "active") << "a preview writes nothing";

    // The account is checked before the host is asked to consume the invite.
    EXPECT_EQ(guest.call("accept_invite", {{"link", link}, {"input", input(" ")}}).message(),
              "имя пользователя обязательно");
    EXPECT_EQ(guest.call("accept_invite", {{"link", link}, {"input", input("anna", false, "")}}).message(),
              "пароль обязательно");
    // Neither a blank name nor an empty password has reached the host as a redemption. Otherwise a
    // typing error on the guest would cost it the single use of the invite.
    EXPECT_EQ(host_invite_status(), "active");

    // Discovery found the host first and added it switched off.
    guest.edit_config([&](SyncConfig& c) {
        PeerInfo found = peer(host.device_id(), host.config().public_addr.value());
        found.enabled = false;
        found.learnt_at = now_rfc3339();
        c.peers = {found};
    });
    Json user = guest.ok("accept_invite", {{"link", link}, {"input", input("anna", true)}});
    EXPECT_FALSE(user["is_superuser"].get<bool>());
    std::int64_t anna = user["id"].get<std::int64_t>();
    // The guest stores the role under its own id for that name. No assigner is recorded, unlike an
    // acceptance on the host itself, where the invite's creator is.
    EXPECT_EQ(guest.count(fmt::format("SELECT COUNT(*) FROM user_roles WHERE user_id = {} AND role_id = {} AND "
                                      "shop_id IS NULL AND assigned_by_id IS NULL",
                                      anna, guest_role)),
              1);
    EXPECT_EQ(*guest.state->session->lock(), anna);
    EXPECT_EQ(host_invite_status(), "accepted");
    // The host marks the invite as accepted but names no user for it, since the new account exists
    // in the guest's database and not in its own.
    EXPECT_EQ(host.count("SELECT COUNT(*) FROM invites WHERE accepted_by_id IS NULL"), 1);

    SyncConfig stored = guest.config_on_disk();
    ASSERT_EQ(stored.peers.size(), 1u);
    const PeerInfo* joined = find_peer(stored.peers, host.device_id());
    ASSERT_NE(joined, nullptr);
    EXPECT_EQ(joined->name, "Офис");
    EXPECT_EQ(joined->addr, host.config().public_addr.value());
    EXPECT_TRUE(joined->enabled) << "accepting is the user's confirmation of the host";
    EXPECT_FALSE(joined->learnt_at);
    EXPECT_EQ(stored.psk, "office-key") << "the new installation takes the key of the link";
    // The link's key became the key of the whole installation, so the peer record needs none of
    // its own.
    EXPECT_FALSE(joined->psk);
    // The host switched the device that redeemed its invite on; its address is not known yet.
    const SyncConfig host_config = host.config();  // the peer found points into it
    const PeerInfo* guest_there = find_peer(host_config.peers, guest.device_id());
    ASSERT_NE(guest_there, nullptr);
    EXPECT_TRUE(guest_there->enabled);
    EXPECT_EQ(guest_there->addr, "");

    // Both ways: the guest's first session tells the host where it listens, and the host's own
    // pull there, with the one key both now hold, proves and stores it.
    guest.serve();
    // Pulling from the host also tells it the address the guest has just begun to listen on. The
    // host stores that as a candidate and not yet as the peer's address.
    ASSERT_TRUE(pull_from_peer(*guest.state, *joined));
    // The record is copied out within the same statement, while the temporary config that
    // `find_peer` points into still exists.
    PeerInfo guest_peer = *find_peer(host.config().peers, guest.device_id());
    EXPECT_EQ(guest_peer.candidate_addr, guest.config().public_addr);
    auto back = pull_from_peer(*host.state, guest_peer);
    ASSERT_TRUE(back) << back.error().display();
    // The successful pull to the candidate address has proved it, so it has become the peer's
    // address, which was empty until now.
    EXPECT_EQ(find_peer(host.config().peers, guest.device_id())->addr, guest.config().public_addr.value());

    EXPECT_EQ(guest.ok("preview_invite", {{"link", link}})["reason"], "приглашение уже использовано");
    // Once set up, the guest no longer takes a role on a remote host's word: a crafted link would
    // otherwise let anyone at its sign-in screen make themselves an account of any role.
    std::string second = invite_link({{"roleId", role}});
    EXPECT_EQ(guest.call("accept_invite", {{"link", second}, {"input", input("boris")}}).message(),
              "приглашение другого устройства принимается только на новой установке, до регистрации владельца");
    EXPECT_EQ(guest.count("SELECT COUNT(*) FROM users WHERE username = 'boris'"), 0);
    // The one invite not yet accepted is the second one, so the guest refused by itself and left
    // it unused on the host.
    EXPECT_EQ(host.count("SELECT COUNT(*) FROM invites WHERE accepted_at IS NULL"), 1) << "the host was not asked";
}

TEST_F(RemoteInvites, TheHostsRefusalsReachTheGuest) {
    std::string link = invite_link();
    std::string token = parse_invite_params(link)->token.value();
    // Only the token is swapped; the address, id and key stay right. The guest therefore gets
    // through the handshake, and the refusal is the host's own answer about the invite.
    std::string unknown = link.substr(0, link.find("&invite=")) + "&invite=no-such-token";
    Json preview = guest.ok("preview_invite", {{"link", unknown}});
    EXPECT_FALSE(preview["valid"].get<bool>());
    EXPECT_EQ(preview["reason"], "приглашение не найдено");
    EXPECT_EQ(guest.call("accept_invite", {{"link", unknown}, {"input", input("anna")}}).message(),
              "приглашение не найдено");

    host.exec(fmt::format("UPDATE invites SET revoked_at = 'x' WHERE token = '{}'", token));
    EXPECT_EQ(guest.ok("preview_invite", {{"link", link}})["reason"], "приглашение отозвано владельцем");

    // A link whose key is not the host's does not get through the handshake.
    std::string wrong_key = link;
    wrong_key.replace(wrong_key.find("psk=office-key"), std::string("psk=office-key").size(), "psk=guessed");
    // A failed handshake does not make the preview command fail: it comes back as an ordinary
    // reply whose reason contains the cause.
    std::string reason = guest.ok("preview_invite", {{"link", wrong_key}})["reason"].get<std::string>();
    EXPECT_NE(reason.find("неверный ключ синхронизации"), std::string::npos) << reason;
    EXPECT_EQ(guest.count("SELECT COUNT(*) FROM users WHERE username = 'anna'"), 0);
    // None of the failed attempts has left the host behind as a peer.
    EXPECT_TRUE(guest.config().peers.empty());
}

TEST_F(RemoteInvites, ALinkWithoutAKeyIsRefusedBeforeAnyConnection) {
    // A port that notes whoever connects: neither the guest's own key nor anything else is offered.
    int watcher = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is zero, so the system picks a free one, and `getsockname` reads it
    // back for the link.
    ASSERT_EQ(::bind(watcher, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Once the socket listens, the system completes incoming connections and queues them without
    // any `accept`. A connection made by either command would therefore still be waiting when the
    // test looks.
    ASSERT_EQ(::listen(watcher, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(watcher, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string keyless = link_of(host.device_id(), "127.0.0.1", ntohs(a.sin_port)) + "&invite=some-token";
    const std::string reason =
        "в ссылке нет ключа синхронизации: попросите владельца прислать ссылку-приглашение заново";

    Json preview = guest.ok("preview_invite", {{"link", keyless}});
    EXPECT_FALSE(preview["valid"].get<bool>());
    EXPECT_EQ(preview["reason"], reason);
    EXPECT_EQ(guest.call("accept_invite", {{"link", keyless}, {"input", input("anna")}}).message(), reason);
    // The socket is non-blocking, so with an empty queue `accept` returns -1 at once instead of
    // waiting for a visitor. It is asked after both commands have run, so it speaks for both.
    EXPECT_LT(::accept(watcher, nullptr, nullptr), 0) << "something connected";
    ::close(watcher);
    EXPECT_EQ(guest.count("SELECT COUNT(*) FROM users WHERE username = 'anna'"), 0);
}

TEST_F(RemoteInvites, AHostThatIsNotTheLinkedDeviceGrantsNothing) {
    std::string link = invite_link({{"roleId", role}});
    std::string forged = link;
    const std::string id = "id=" + host.device_id();
    // The address and the key remain the host's, so the connection succeeds and the id alone is
    // wrong. The guest must compare the id the host gives with the one in the link and stop there,
    // before it grants or stores anything.
    forged.replace(forged.find(id), id.size(), "id=someone-else");
    Json preview = guest.ok("preview_invite", {{"link", forged}});
    EXPECT_FALSE(preview["valid"].get<bool>());
    std::string expected = fmt::format("хост {} представился другим устройством", host.config().public_addr.value());
    EXPECT_EQ(preview["reason"], expected);
    EXPECT_EQ(guest.call("accept_invite", {{"link", forged}, {"input", input("anna")}}).message(), expected);
    EXPECT_EQ(guest.count("SELECT COUNT(*) FROM users WHERE username = 'anna'"), 0);
    EXPECT_TRUE(guest.config().peers.empty());
}

TEST_F(RemoteInvites, ARoleTheGuestLacksIsRefusedBeforeTheInviteIsUsed) {
    // The role exists on the host alone, so the guest finds no role of that name. It has to notice
    // this before redeeming: the invite works once, and using it up would leave the newcomer with
    // no account and no invite.
    std::int64_t only_on_host = host.make_role("Курьер", {"order:view"});
    std::string link = invite_link({{"roleId", only_on_host}});
    EXPECT_EQ(guest.call("accept_invite", {{"link", link}, {"input", input("anna")}}).message(),
              "роли «Курьер» нет на этом устройстве");
    EXPECT_EQ(guest.count("SELECT COUNT(*) FROM users WHERE username = 'anna'"), 0);
    EXPECT_EQ(host_invite_status(), "active");
    EXPECT_TRUE(guest.config().peers.empty());
}

TEST_F(RemoteInvites, TheHostChecksTheRoleWhenTheInviteIsRedeemed) {
    std::int64_t temporary = host.make_role("Временная", {"order:view"});
    std::string link = invite_link({{"roleId", temporary}});
    // Deleted after the link was made, so the link still carries the role's name. The host goes by
    // its own tables and not by the link, and both the preview and the acceptance report the role
    // as gone.
    host.exec(fmt::format("DELETE FROM roles WHERE id = {}", temporary));
    Json preview = guest.ok("preview_invite", {{"link", link}});
    EXPECT_FALSE(preview["valid"].get<bool>());
    EXPECT_EQ(preview["reason"], "роль приглашения не задана или удалена");
    EXPECT_EQ(guest.call("accept_invite", {{"link", link}, {"input", input("anna")}}).message(),
              "роль приглашения не задана или удалена");
    // The refused redemption leaves the invite unused on the host, just as a refused local
    // acceptance does.
    EXPECT_EQ(host_invite_status(), "active");
    EXPECT_EQ(guest.count("SELECT COUNT(*) FROM users WHERE username = 'anna'"), 0);
}

}  // namespace
}  // namespace tarvik::sync
