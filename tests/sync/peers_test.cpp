/*
 * Checks how peers are addressed, looked up, merged, hinted to other devices and saved. The first
 * tests call plain functions on values built in place; the later ones use StateFixture, where a
 * config in memory and its file start out equal, and then compare both after each step. Whether a
 * save took place is read from the file's inode, which changes when the file is replaced. Hints
 * received from other devices run through merge_peer_hints, whose limits and refusals take up most
 * of the later tests.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/time.h"
#include "db/migrations.h"
#include "state/app_state.h"
#include "support/test_support.h"
#include "sync/peers.h"

namespace tarvik::sync {
namespace {

// The name is built from p.id because id has been moved from by then. Fields not set here keep the
// defaults of PeerInfo, so callers add a key, a status or a stamp themselves.
PeerInfo stored_peer(std::string id, std::string addr, bool enabled = true) {
    PeerInfo p;
    p.id = std::move(id);
    p.name = "name of " + p.id;
    p.addr = std::move(addr);
    p.enabled = enabled;
    return p;
}

// A typed peer address: a scheme and a path are stripped, the rest is read by the one address
// reader; what does not read is refused (empty host: none; empty port: the default).
TEST(SyncAddresses, ParsePeerAddress) {
    // An empty host marks a text that must be refused; the port of such a case is not looked at.
    struct Case {
        std::string text;
        std::uint16_t default_port;
        std::string host;  // "" refused
        std::uint16_t port;
    };
    const std::vector<Case> cases = {
        {"ws://192.168.1.1:7654/", 80, "192.168.1.1", 7654},
        {"192.168.1.1:7654", 80, "192.168.1.1", 7654},
        {"wss://10.0.0.5:9000/sync", 80, "10.0.0.5", 9000},
        {"https://10.0.0.1/some/path", 7654, "10.0.0.1", 7654},
        {"http://host.lan:81", 1, "host.lan", 81},
        {"  \t10.0.0.2:5\u00a0\n", 1, "10.0.0.2", 5},
        {"[fe80::1]:9000", 7654, "fe80::1", 9000},
        {"[fe80::1]", 7654, "fe80::1", 7654},
        {"fe80::1", 7654, "fe80::1", 7654},
        {"h:65535", 1, "h", 65535},
        {"h:", 1, "h", 1},
        {"plainhost", 9, "plainhost", 9},
        {"", 9, "127.0.0.1", 9},
        {"   ", 9, "127.0.0.1", 9},
        {"ws://", 9, "127.0.0.1", 9},
        {"/path", 9, "127.0.0.1", 9},
        {"[fe80::1]x:9000", 7654, "", 0},
        {"[fe80::1]:abc", 7654, "", 0},
        {"[]:5", 7654, "", 0},
        {"[fe80::1", 7654, "", 0},
        {"h:+81", 1, "", 0},
        {"h:0", 1, "", 0},
        {"h:65536", 1, "", 0},
        {"h:8a", 1, "", 0},
        {"h:-1", 1, "", 0},
        {":7654", 1, "", 0},
        {"tcp://10.0.0.1:5", 1, "", 0},
        {"WS://10.0.0.1:5", 9, "", 0},
    };
    for (const auto& c : cases) {
        auto read = parse_peer_address(c.text, c.default_port);
        if (c.host.empty()) {
            EXPECT_FALSE(read) << "'" << c.text << "'";
            // A refused text has no host or port to compare.
            continue;
        }
        ASSERT_TRUE(read) << "'" << c.text << "': " << read.error().display();
        EXPECT_EQ(read->host, c.host) << "'" << c.text << "'";
        EXPECT_EQ(read->port, c.port) << "'" << c.text << "'";
    }
}

// Without brackets the port could not be told from the last group of an IPv6 address.
// parse_peer_address takes the brackets off and this function puts them back.
TEST(SyncAddresses, JoinHostPortBracketsIpv6) {
    EXPECT_EQ(join_host_port("10.0.0.1", 7654), "10.0.0.1:7654");
    EXPECT_EQ(join_host_port("host.lan", 1), "host.lan:1");
    EXPECT_EQ(join_host_port("fe80::1", 7654), "[fe80::1]:7654");
}

// The result depends on the machine running the test, so finding no address at all is accepted and
// only the two useless answers are ruled out.
TEST(SyncAddresses, DetectedAddressIsNeverLoopbackOrUnspecified) {
    auto ip = detect_lan_address();
    if (ip) {
        EXPECT_FALSE(ip->starts_with("127.")) << *ip;
        EXPECT_NE(*ip, "0.0.0.0");
    }
    SyncConfig c;
    c.listen_port = 7001;
    c.public_addr = " \t ";
    auto [host, port] = advertised_address(c);
    EXPECT_EQ(host, ip.value_or("127.0.0.1"));
    EXPECT_EQ(port, 7001);
}

TEST(SyncAddresses, PublicAddressWinsWithListenPortAsDefault) {
    SyncConfig c;
    c.listen_port = 7001;
    c.public_addr = "  shop.example:9000 ";
    EXPECT_EQ(advertised_address(c), (std::pair<std::string, std::uint16_t>{"shop.example", 9000}));
    c.public_addr = "wss://shop.example/";
    EXPECT_EQ(advertised_address(c), (std::pair<std::string, std::uint16_t>{"shop.example", 7001}));
}

// Ids are compared as they stand, without trimming, case folding or prefix matching. Of two peers
// with the same id the first is found, here h:1 and not h:4.
TEST(SyncPeers, FindIsExact) {
    std::vector<PeerInfo> peers = {stored_peer("abc", "h:1"), stored_peer("ABC", "h:2"), stored_peer(" abc", "h:3"), stored_peer("abc", "h:4")};
    EXPECT_EQ(find_peer(peers, "abc")->addr, "h:1");
    EXPECT_EQ(find_peer(peers, "ABC")->addr, "h:2");
    EXPECT_EQ(find_peer(peers, " abc")->addr, "h:3");
    EXPECT_EQ(find_peer(peers, "ab"), nullptr);
    const auto& constant = peers;
    // The result points into the caller's own vector, not at a copy, so it is good only until the
    // vector grows or is rearranged.
    EXPECT_EQ(find_peer(constant, "ABC"), &peers[1]);
}

// Merging a record into a known peer takes over new values but not missing ones. The return value
// tells whether anything changed.
TEST(SyncPeers, UpsertMergesFieldByField) {
    // Each optional field is filled, so that a merge that wrongly blanks one of them shows up.
    PeerInfo stored = stored_peer("a", "h:1");
    stored.online = true;
    stored.last_seen = "2026-01-01T00:00:00+00:00";
    stored.last_error = "old";
    stored.psk = "key";

    struct Case {
        const char* name;
        PeerInfo incoming;
        bool changed;
        PeerInfo after;
    };
    // Copies the stored record and alters one field, so each case tests that field alone.
    auto with = [&](auto change) {
        PeerInfo p = stored;
        change(p);
        return p;
    };
    // Has the same id, name and address but no key, status or stamps; merging it must leave all of
    // those as stored.
    auto bare = [&] {
        PeerInfo p = stored_peer("a", "h:1");
        p.name = stored.name;
        return p;
    };
    const std::vector<Case> cases = {
        {"equal record", stored, false, stored},
        {"absent values and offline keep what is stored", bare(), false, stored},
        {"disabled never switches off", with([](PeerInfo& p) { p.enabled = false; }), false, stored},
        {"name", with([](PeerInfo& p) { p.name = "new"; }), true, with([](PeerInfo& p) { p.name = "new"; })},
        {"addr", with([](PeerInfo& p) { p.addr = "h:2"; }), true, with([](PeerInfo& p) { p.addr = "h:2"; })},
        {"key", with([](PeerInfo& p) { p.psk = "other"; }), true, with([](PeerInfo& p) { p.psk = "other"; })},
        {"error", with([](PeerInfo& p) { p.last_error = "new"; }), true,
         with([](PeerInfo& p) { p.last_error = "new"; })},
    };
    for (const auto& c : cases) {
        SyncConfig cfg;
        // Another peer stands first, so an upsert that hits the wrong entry or appends a second
        // "a" is noticed.
        cfg.peers = {stored_peer("z", "z:1"), stored};
        EXPECT_EQ(upsert_peer(cfg, c.incoming), c.changed) << c.name;
        ASSERT_EQ(cfg.peers.size(), 2u) << c.name;
        // Comparing the whole config as text also catches side effects on fields or peers that the
        // case does not mention.
        EXPECT_EQ(sync_config_to_pretty_json(cfg), sync_config_to_pretty_json([&] {
                      SyncConfig e;
                      e.peers = {stored_peer("z", "z:1"), c.after};
                      return e;
                  }()))
            << c.name;
    }

    // Going from offline to online counts as a change, whereas the table above shows that an
    // offline record does not clear a stored online mark.
    SyncConfig cfg;
    PeerInfo off = stored_peer("x", "h:9");
    off.online = false;
    cfg.peers = {off};
    PeerInfo on = off;
    on.online = true;
    EXPECT_TRUE(upsert_peer(cfg, on));
    EXPECT_TRUE(cfg.peers[0].online);

    // An unknown id is appended as given. Here enabled = false is kept, although the same flag is
    // ignored when it comes for a known peer.
    PeerInfo fresh = stored_peer("new", "n:1", false);
    fresh.online = true;
    EXPECT_TRUE(upsert_peer(cfg, fresh));
    ASSERT_EQ(cfg.peers.size(), 2u);
    EXPECT_TRUE(cfg.peers[1].online);
    EXPECT_FALSE(cfg.peers[1].enabled);
}

// The hints start with this device under its advertised address, followed by the peers worth
// passing on. No key may be among them, neither the own one nor that of a peer.
TEST(SyncPeers, HintsCarryNoKey) {
    SyncConfig c;
    c.device_id = "self";
    c.device_name = "Я";
    c.psk = "own-key";
    c.listen_port = 7001;
    c.public_addr = "10.1.2.3";
    auto hints = build_peer_hints(c);
    ASSERT_EQ(hints.size(), 1u);
    EXPECT_EQ(hints[0].id, "self");
    EXPECT_EQ(hints[0].name, "Я");
    EXPECT_EQ(hints[0].addr, "10.1.2.3:7001");
    EXPECT_FALSE(hints[0].psk);

    PeerInfo keyed = stored_peer("b", "10.0.0.2:7654");
    keyed.psk = "peer-key";
    // Of these five only "a" and "b" are handed on, which makes three hints with the device
    // itself. Left out are the entry with the own id, the one with a blank address and the
    // disabled one.
    c.peers = {stored_peer("self", "10.0.0.9:1"), stored_peer("a", " 10.0.0.1:7654 "), stored_peer("blank", " \t"),
               stored_peer("off", "10.0.0.3:1", false), keyed};
    hints = build_peer_hints(c);
    ASSERT_EQ(hints.size(), 3u);
    EXPECT_EQ(hints[1].id, "a");
    // The address is passed on as stored, blanks included; trimming only decides whether it is
    // blank.
    EXPECT_EQ(hints[1].addr, " 10.0.0.1:7654 ");
    EXPECT_EQ(hints[2].id, "b");
    for (const auto& h : hints) EXPECT_FALSE(h.psk) << h.id;

    // The address is split into fd00::5 and 7002 and joined again, so the brackets must come back.
    c.public_addr = "[fd00::5]:7002";
    EXPECT_EQ(build_peer_hints(c)[0].addr, "[fd00::5]:7002");
}

// An empty key counts as no key: both cases fall back to this device's own key.
TEST(SyncPeers, KeyForPeer) {
    SyncConfig c;
    c.psk = "own";
    PeerInfo p = stored_peer("a", "h:1");
    EXPECT_EQ(key_for_peer(p, c), "own");
    p.psk = "";
    EXPECT_EQ(key_for_peer(p, c), "own");
    p.psk = "theirs";
    EXPECT_EQ(key_for_peer(p, c), "theirs");
}

// A state on a temp folder whose config.json is what the state holds.
struct StateFixture {
    // Declared before state, so it is destroyed after it: the state with its open database goes
    // first, the folder last.
    test::TempDir dir;
    AppState state;

    StateFixture() {
        auto db = db::open_database(dir.file("tarvik.db"));
        // EXPECT is used because the ASSERT macros return from the function and cannot stand in a
        // constructor.
        EXPECT_TRUE(db);
        SyncConfig c = SyncConfig::json_defaults();
        c.device_id = "self";
        c.psk = "own-key";
        PeerInfo known = stored_peer("known", "10.0.0.7:7654");
        known.psk = "known-key";
        known.online = true;
        known.last_seen = "2026-01-01T00:00:00+00:00";
        c.peers = {known};
        state = build_app_state(std::move(*db), c, dir.path() / "config.json", dir.path() / "tarvik.db");
        // Puts the same config on disk that the state holds in memory, the starting point for the
        // tests that look for a save.
        EXPECT_TRUE(save_sync_config(c, state.config_path));
    }
    // Tells a replaced file from an untouched one. Equal text alone would not show that a needless
    // save took place.
    ino_t inode() const {
        // The word struct is required, since a function of the same name hides the type.
        struct stat st {};
        EXPECT_EQ(::stat(state.config_path.c_str(), &st), 0);
        return st.st_ino;
    }
    std::string file() const { return test::read_file(state.config_path); }
    // Returns a copy, so a result taken earlier does not follow later changes and has to be
    // fetched again.
    SyncConfig config() const { return *state.config->read(); }
};

// Each hint is idle for its own reason: the id of this device, a blank id, a blank address (the
// ideographic space U+3000 counts as blank), and a known peer under its present name.
TEST(SyncPeers, HintsThatNameNothingNewChangeNothingAndSaveNothing) {
    StateFixture f;
    auto before = f.inode();
    std::string text = f.file();
    const std::vector<PeerHint> hints = {
        {"self", "me", "10.0.0.1:7654", std::nullopt},
        {" \t", "blank id", "10.0.0.2:7654", std::nullopt},
        {"x", "blank addr", "\u3000", std::nullopt},
        {"known", "name of known", "10.0.0.7:7654", std::nullopt},
    };
    EXPECT_EQ(merge_peer_hints(f.state, hints), 0u);
    EXPECT_EQ(merge_peer_hints(f.state, {}), 0u);
    EXPECT_EQ(f.inode(), before);
    EXPECT_EQ(f.file(), text);
    EXPECT_EQ(f.config().peers.size(), 1u);
}

// A hint may rename a known peer and nothing else. Its address and key are dropped, so one device
// cannot redirect this one's connection to another.
TEST(SyncPeers, HintNeverMovesOrRekeysAKnownPeer) {
    StateFixture f;
    const std::vector<PeerHint> hints = {{"known", "Новое имя", "203.0.113.5:1", "attacker-key"}};
    EXPECT_EQ(merge_peer_hints(f.state, hints), 1u);
    auto c = f.config();
    ASSERT_EQ(c.peers.size(), 1u);
    EXPECT_EQ(c.peers[0].name, "Новое имя");
    EXPECT_EQ(c.peers[0].addr, "10.0.0.7:7654");
    EXPECT_EQ(c.peers[0].psk, "known-key");
    EXPECT_TRUE(c.peers[0].online);
    EXPECT_TRUE(c.peers[0].enabled);
    EXPECT_EQ(f.file(), sync_config_to_pretty_json(c));
}

// The count covers changes, not devices: the first hint adds the peer and the second renames it,
// so two hints for one id give 2. The address stays that of the first hint. The offered key is not
// stored, so key_for_peer falls back to the own key.
TEST(SyncPeers, NewHintedDeviceIsAddedWithoutKeyAndSaved) {
    StateFixture f;
    auto before = f.inode();
    const std::vector<PeerHint> hints = {
        {"new", "Касса", "10.0.0.8:7654", "their-key"},
        {"new", "Касса 2", "10.0.0.9:7654", std::nullopt},  // the same device again: a rename
    };
    EXPECT_EQ(merge_peer_hints(f.state, hints), 2u);
    auto c = f.config();
    ASSERT_EQ(c.peers.size(), 2u);
    const PeerInfo& p = c.peers[1];
    EXPECT_EQ(p.id, "new");
    EXPECT_EQ(p.name, "Касса 2");
    EXPECT_EQ(p.addr, "10.0.0.8:7654");
    EXPECT_FALSE(p.psk);
    EXPECT_FALSE(p.online);
    EXPECT_TRUE(p.enabled);
    EXPECT_FALSE(p.last_seen);
    EXPECT_FALSE(p.last_error);
    EXPECT_NE(f.inode(), before);
    EXPECT_EQ(f.file(), sync_config_to_pretty_json(c));

    // Hints that change nothing leave the file alone.
    auto after = f.inode();
    EXPECT_EQ(merge_peer_hints(f.state, {hints[1]}), 0u);
    EXPECT_EQ(f.inode(), after);
}

TEST(SyncPeers, HintsStopAddingDevicesAtTheCapButStillRenameKnownOnes) {
    StateFixture f;
    std::vector<PeerHint> flood;
    // Offers 40 more ids than the cap allows, so the loop below ends because of the cap and not
    // for lack of hints. Its two extra rounds make up for the rounded division and run once the
    // list is full.
    for (std::size_t i = 0; i < kMaxLearntPeers + 40; ++i)
        flood.push_back({fmt::format("dev-{}", i), "x", "10.0.0.8:7654", std::nullopt});
    // Session after session, each adding its few.
    for (std::size_t i = 0; i < kMaxLearntPeers / kMaxNewPeersPerSession + 2; ++i) merge_peer_hints(f.state, flood);
    // The cap counts the whole list, including the "known" peer from the fixture, so the learnt
    // ones number one less.
    EXPECT_EQ(f.config().peers.size(), kMaxLearntPeers);
    EXPECT_EQ(merge_peer_hints(f.state, {{"dev-3", "Касса 3", "10.0.0.8:7654", std::nullopt}}), 1u);
    EXPECT_EQ(merge_peer_hints(f.state, {{"one-more", "y", "10.0.0.9:7654", std::nullopt}}), 0u);
}

// The allowance belongs to the caller and is counted down by merge_peer_hints, so splitting hints
// over several messages of one session gains nothing.
TEST(SyncPeers, HintsLearnAtMostSixteenNewPeersPerSessionAndPassNoneOn) {
    StateFixture f;
    std::vector<PeerHint> flood;
    for (int i = 0; i < 2000; ++i) flood.push_back({fmt::format("dev-{}", i), "x", "10.0.0.8:7654", std::nullopt});
    std::size_t session = kMaxNewPeersPerSession;
    EXPECT_EQ(merge_peer_hints(f.state, flood, session), kMaxNewPeersPerSession);
    EXPECT_EQ(session, 0u);
    // The same session again: nothing new, though a known peer may still be renamed.
    flood.push_back({"dev-3", "Касса 3", "10.0.0.8:7654", std::nullopt});
    // With the allowance used up, the remaining unknown ids are skipped. dev-3 was among the first
    // sixteen, so its rename still goes through and is the one change counted.
    EXPECT_EQ(merge_peer_hints(f.state, flood, session), 1u);
    SyncConfig c = f.config();
    ASSERT_EQ(c.peers.size(), 1 + kMaxNewPeersPerSession);
    for (std::size_t i = 1; i < c.peers.size(); ++i) {
        EXPECT_TRUE(c.peers[i].enabled);
        EXPECT_TRUE(c.peers[i].learnt_at) << "heard of, not confirmed";
    }
    EXPECT_EQ(f.file(), sync_config_to_pretty_json(c));
    // What was only heard of is not handed on: the hints are this device and the known peer.
    EXPECT_EQ(build_peer_hints(c).size(), 2u);
}

// A learnt peer is dropped only if its learnt_at is readable and too old, it was not seen lately
// and it is not online. A peer without learnt_at is confirmed and stays, however long ago it was
// seen.
TEST(SyncPeers, LearntPeersNotHeardOfForThirtyDaysAreDropped) {
    const auto now = std::chrono::system_clock::now();
    // 31 and 29 days lie on either side of the limit, and both are measured from the same now that
    // is passed to the function.
    const std::string old = format_rfc3339(now - std::chrono::hours(24 * 31));
    const std::string recent = format_rfc3339(now - std::chrono::hours(24 * 29));
    struct Case {
        const char* id;
        std::optional<std::string> learnt_at, last_seen;
        bool online;
        bool kept;
    };
    const Case cases[] = {
        {"old, never answered", old, std::nullopt, false, false},
        {"old, seen long ago", old, old, false, false},
        {"old, seen lately", old, recent, false, true},
        {"old, announced now", old, old, true, true},
        {"learnt lately", recent, std::nullopt, false, true},
        {"confirmed", std::nullopt, old, false, true},
        {"unreadable stamp", "long ago", std::nullopt, false, true},
    };
    SyncConfig c;
    for (const auto& k : cases) {
        PeerInfo p = stored_peer(k.id, "10.0.0.2:7654");
        p.learnt_at = k.learnt_at;
        p.last_seen = k.last_seen;
        p.online = k.online;
        c.peers.push_back(p);
    }
    // The dropped peers are returned, here the first two cases; the config is changed in place.
    EXPECT_EQ(drop_stale_learnt_peers(c, now).size(), 2u);
    for (const auto& k : cases) EXPECT_EQ(find_peer(c.peers, k.id) != nullptr, k.kept) << k.id;
}

TEST(SyncPeers, ChangeIsAllOrNothing) {
    StateFixture f;
    const std::string text = f.file();
    // The file cannot be replaced: a folder stands in its place.
    std::filesystem::remove(f.state.config_path);
    // A regular file cannot be renamed over a folder, so the save fails after the change itself
    // has succeeded.
    std::filesystem::create_directory(f.state.config_path);
    Status failed = change_sync_config(f.state, [](SyncConfig& c) -> Result<bool> {
        c.peers.push_back(stored_peer("new", "10.0.0.9:7654"));
        return true;
    });
    EXPECT_FALSE(failed);
    EXPECT_EQ(f.config().peers.size(), 1u) << "memory as it was";

    std::filesystem::remove(f.state.config_path);
    // The change empties the list before it fails, which shows that a refused change leaves no
    // trace in memory. No file may appear either, as the path is free at this point.
    Status refused = change_sync_config(f.state, [](SyncConfig& c) -> Result<bool> {
        c.peers.clear();
        return fail(ErrorKind::Config, "нет");
    });
    EXPECT_FALSE(refused);
    EXPECT_EQ(f.config().peers.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(f.state.config_path));

    // Returning true asks for the save. The count of 2 also shows that the peer from the failed
    // attempt was not left behind.
    ASSERT_TRUE(change_sync_config(f.state, [](SyncConfig& c) -> Result<bool> {
        c.peers.push_back(stored_peer("new", "10.0.0.9:7654"));
        return true;
    }));
    EXPECT_EQ(f.config().peers.size(), 2u);
    EXPECT_EQ(f.file(), sync_config_to_pretty_json(f.config()));
}

// The file's present text decides whether to write, not a mark that memory has changed. That is
// why foreign edits and a missing file are put right too.
TEST(SyncPeers, PersistWritesOnlyWhenTheTextDiffers) {
    StateFixture f;
    auto before = f.inode();
    ASSERT_TRUE(persist_sync_config(f.state));
    EXPECT_EQ(f.inode(), before);

    // Changes memory directly, without change_sync_config, so the file is now behind.
    f.state.config->write()->device_name = "Другое";
    ASSERT_TRUE(persist_sync_config(f.state));
    EXPECT_NE(f.inode(), before);
    EXPECT_EQ(f.file(), sync_config_to_pretty_json(f.config()));

    // A file changed behind the program's back is put right.
    test::write_file(f.state.config_path, "{}");
    ASSERT_TRUE(persist_sync_config(f.state));
    EXPECT_EQ(f.file(), sync_config_to_pretty_json(f.config()));
    struct stat st {};
    ASSERT_EQ(::stat(f.state.config_path.c_str(), &st), 0);
    // The mask leaves the permission bits without the file type. 0600 lets only the owner read and
    // write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::filesystem::remove(f.state.config_path);
    ASSERT_TRUE(persist_sync_config(f.state));
    EXPECT_EQ(f.file(), sync_config_to_pretty_json(f.config()));
}

}  // namespace
}  // namespace tarvik::sync
