/*
 * Checks how the sync configuration is read from JSON, filled with defaults, written back and kept
 * on disk. The reading tests pass text to parse_sync_config and look at the resulting SyncConfig
 * or at the error message; the writing tests compare the exact output of
 * sync_config_to_pretty_json; the file tests load and save inside temporary folders. What ties
 * them together is the identity, device_id and psk: parsing draws whatever part is missing at
 * random, so loading has to write it back, or the device would be a new one at every start.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>

#include "core/config.h"
#include "core/json.h"
#include "core/random.h"
#include "core/text.h"
#include "support/test_support.h"

using namespace tarvik;
namespace fs = std::filesystem;

namespace {

// Sets the four keys that the reader requires of a peer and leaves the others as PeerInfo
// initializes them.
PeerInfo peer(std::string id, std::string name, std::string addr, bool online) {
    PeerInfo p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.addr = std::move(addr);
    p.online = online;
    return p;
}

// regex_match needs the whole string to fit, so extra characters fail as well. The third group
// must begin with 4, the version, and the fourth with 8, 9, a or b, the variant; only lower-case
// hex is accepted.
bool is_uuid_v4(const std::string& s) {
    static const std::regex re("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_match(s, re);
}

// Lists everything in the folder, so a temporary file left behind by a save shows up in the
// comparison.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Masked to the nine read, write and execute bits, so set-id and sticky bits do not disturb the
// comparisons.
fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

// Off, with no relay named, until somebody connects the device to one.
void expect_relay_defaults(const RelayConfig& r) {
    EXPECT_FALSE(r.enabled);
    EXPECT_EQ(r.url, "");
    EXPECT_EQ(r.room, "");
    EXPECT_EQ(r.token, "");
}

// Used for parsed text and for a newly created file alike. The identity is random, so only its
// form is checked, and that the two parts differ. The device name depends on the environment and
// is compared with what default_device_name gives now.
void expect_full_defaults(const SyncConfig& c) {
    EXPECT_TRUE(is_uuid_v4(c.device_id)) << c.device_id;
    EXPECT_TRUE(is_uuid_v4(c.psk)) << c.psk;
    EXPECT_NE(c.device_id, c.psk);
    EXPECT_EQ(c.device_name, default_device_name());
    EXPECT_FALSE(c.shop_id);
    EXPECT_FALSE(c.shop_prefix);
    EXPECT_EQ(c.listen_port, 7654);
    EXPECT_EQ(c.api_port, 18765);
    EXPECT_TRUE(c.enabled);
    EXPECT_TRUE(c.peers.empty());
    EXPECT_FALSE(c.last_sync_at);
    EXPECT_FALSE(c.public_addr);
    expect_relay_defaults(c.relay);
}

// Members without their braces, so that a case can append more keys before closing the object. The
// required key "online" is left out on purpose: one refused case depends on its absence.
const char* const kPeerRequired = R"("id":"p1","name":"Склад","addr":"10.0.0.2:7654")";

}  // namespace

// Many identities from one draw have the form of one drawn alone, each its own.
TEST(RandomIdentities, ManyAtOnceAreVersionFourAndDistinct) {
    auto many = uuids_v4(2000);
    ASSERT_EQ(many.size(), 2000u);
    std::set<std::string> seen;
    for (const auto& u : many) {
        EXPECT_TRUE(is_uuid_v4(u)) << u;
        seen.insert(u);
    }
    // A set keeps equal strings once, so a smaller size would mean a repeat.
    EXPECT_EQ(seen.size(), many.size());
    // Asking for none is valid and gives an empty list.
    EXPECT_TRUE(uuids_v4(0).empty());
    EXPECT_TRUE(is_uuid_v4(uuid_v4()));
}

TEST(SyncConfigRead, AcceptedDocuments) {
    struct Case {
        const char* name;
        std::string text;
        // A failed ASSERT inside a check ends only that check; the loop goes on with the next
        // document.
        std::function<void(const SyncConfig&)> check;
    };
    const Case cases[] = {
        {"empty object gives full defaults", "{}", expect_full_defaults},
        {"white space around the object", " \n\t{}\r\n  ", expect_full_defaults},
        {"unknown keys are skipped whatever they hold",
         R"({"theme":"dark","extra":{"a":[1,2,{"b":null}]},"listen_port":1})",
         [](const SyncConfig& c) { EXPECT_EQ(c.listen_port, 1); }},
        {"shop_id null means no trade point", R"({"shop_id":null,"shop_prefix":null})",
         [](const SyncConfig& c) {
             EXPECT_FALSE(c.shop_id);
             EXPECT_FALSE(c.shop_prefix);
         }},
        {"shop_id given", R"({"shop_id":7,"shop_prefix":"МСК"})",
         [](const SyncConfig& c) {
             // shop_id is optional, and an empty optional never equals a value, so this also
             // checks that it is present.
             EXPECT_EQ(c.shop_id, 7);
             EXPECT_EQ(c.shop_prefix, "МСК");
         }},
        {"port 0 and 65535 accepted", R"({"listen_port":0,"api_port":65535})",
         [](const SyncConfig& c) {
             EXPECT_EQ(c.listen_port, 0);
             EXPECT_EQ(c.api_port, 65535);
         }},
        {"a repeated unknown key is harmless", R"({"x":1,"x":2,"device_id":"d"})",
         [](const SyncConfig& c) { EXPECT_EQ(c.device_id, "d"); }},
        {"a repeated unknown key may hold repeated keys itself",
         R"({"x":1,"x":{"k":1,"k":2,"m":3},"device_id":"d","psk":"s"})",
         [](const SyncConfig& c) {
             // Repeats are refused only for keys the reader knows, as RefusedDocuments shows.
             // Inside an unknown key's value they must not disturb the known keys that follow.
             EXPECT_EQ(c.device_id, "d");
             EXPECT_EQ(c.psk, "s");
         }},
        {"given identity is kept", R"({"device_id":"dev-1","psk":"key-1","device_name":"Касса 2"})",
         [](const SyncConfig& c) {
             EXPECT_EQ(c.device_id, "dev-1");
             EXPECT_EQ(c.psk, "key-1");
             EXPECT_EQ(c.device_name, "Касса 2");
         }},
        {"peer without optional keys reads enabled", std::string(R"({"peers":[{)") + kPeerRequired + R"(,"online":false}]})",
         [](const SyncConfig& c) {
             // Has to stop here when the list is empty, because the next line takes a reference to
             // its first element.
             ASSERT_EQ(c.peers.size(), 1u);
             const PeerInfo& p = c.peers[0];
             EXPECT_EQ(p.id, "p1");
             EXPECT_EQ(p.name, "Склад");
             EXPECT_EQ(p.addr, "10.0.0.2:7654");
             EXPECT_FALSE(p.online);
             EXPECT_TRUE(p.enabled);
             EXPECT_FALSE(p.last_seen);
             EXPECT_FALSE(p.last_error);
             EXPECT_FALSE(p.psk);
         }},
        {"peer with every key", std::string(R"({"peers":[{)") + kPeerRequired +
                                    R"(,"last_seen":"2024-05-01T10:00:00Z","online":true,"last_error":null,)"
                                    R"("psk":"pk","enabled":false}]})",
         [](const SyncConfig& c) {
             ASSERT_EQ(c.peers.size(), 1u);
             const PeerInfo& p = c.peers[0];
             EXPECT_TRUE(p.online);
             EXPECT_FALSE(p.enabled);
             EXPECT_EQ(p.last_seen, "2024-05-01T10:00:00Z");
             // An explicit null reads the same as an absent key.
             EXPECT_FALSE(p.last_error);
             EXPECT_EQ(p.psk, "pk");
         }},
        {"empty relay object gives relay defaults", R"({"relay":{}})",
         [](const SyncConfig& c) { expect_relay_defaults(c.relay); }},
        {"relay keys fill independently", R"({"relay":{"enabled":true,"room":"r1"}})",
         [](const SyncConfig& c) {
             // Two of the relay's keys are given and the others must keep their defaults: one key
             // does not make the rest required.
             EXPECT_TRUE(c.relay.enabled);
             EXPECT_EQ(c.relay.room, "r1");
             EXPECT_EQ(c.relay.url, "");
             EXPECT_EQ(c.relay.token, "");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_sync_config(c.text);
        // Ends the test when a document is refused, since r would then hold no configuration to
        // check.
        ASSERT_TRUE(r) << r.error().message;
        c.check(*r);
    }
}

// Each document must be refused as a whole; a bad value is never replaced by its default.
TEST(SyncConfigRead, RefusedDocuments) {
    struct Case {
        const char* name;
        std::string text;
        const char* error_part;  // the reader's message must contain it
    };
    // Values are not converted: a quoted number, a fraction or a port beyond 65535 is an error.
    // Null is refused for these keys, whereas shop_id and shop_prefix accept it because they are
    // optional.
    const Case cases[] = {
        {"device_id null", R"({"device_id":null})", "`device_id`"},
        {"device_name null", R"({"device_name":null})", "`device_name`"},
        {"port above range", R"({"listen_port":70000})", "`listen_port`"},
        {"negative port", R"({"listen_port":-1})", "`listen_port`"},
        {"fractional port", R"({"listen_port":1.5})", "`listen_port`"},
        {"port as text", R"({"api_port":"18765"})", "`api_port`"},
        {"port null", R"({"api_port":null})", "`api_port`"},
        {"enabled as text", R"({"enabled":"yes"})", "`enabled`"},
        {"shop_id as text", R"({"shop_id":"1"})", "`shop_id`"},
        {"shop_id fractional", R"({"shop_id":1.5})", "`shop_id`"},
        {"shop_prefix as number", R"({"shop_prefix":5})", "`shop_prefix`"},
        {"peers as object", R"({"peers":{}})", "`peers`"},
        {"peers null", R"({"peers":null})", "`peers`"},
        {"relay null", R"({"relay":null})", "`relay`"},
        {"relay as array", R"({"relay":[]})", "`relay`"},
        {"relay url as number", R"({"relay":{"url":1}})", "`url`"},
        {"duplicate known key", R"({"psk":"a","psk":"b"})", "duplicate field `psk`"},
        {"duplicate known key in relay", R"({"relay":{"room":"a","room":"b"}})", "duplicate field `room`"},
        {"peer without online", std::string(R"({"peers":[{)") + kPeerRequired + "}]}", "missing field `online`"},
        {"peer without id", R"({"peers":[{"name":"n","addr":"h:1","online":true}]})", "missing field `id`"},
        {"peer without addr", R"({"peers":[{"id":"i","name":"n","online":true}]})", "missing field `addr`"},
        {"trailing text", "{} x", ""},
        {"second object", "{}{}", ""},
        {"not an object", "[]", ""},
        {"null document", "null", ""},
        {"empty text", "", ""},
        {"malformed", R"({"device_id":})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_sync_config(c.text);
        ASSERT_FALSE(r);
        // find returns 0 for an empty error_part, so the rows without one check only that the text
        // is refused.
        EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << r.error().message;
    }
}

// Parsing alone keeps nothing between calls: the same text read twice gives two identities.
TEST(SyncConfigRead, EveryReadDrawsNewIdentity) {
    auto a = parse_sync_config("{}");
    auto b = parse_sync_config("{}");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->device_id, b->device_id);
    EXPECT_NE(a->psk, b->psk);

    // The second argument reports whether any part of the identity had to be drawn. One missing
    // part is enough, here the psk.
    bool drew = false;
    ASSERT_TRUE(parse_sync_config(R"({"device_id":"d"})", drew));
    EXPECT_TRUE(drew);
    // drew is still true from the call before, so the reader must set it to false itself and not
    // merely leave it alone.
    ASSERT_TRUE(parse_sync_config(R"({"device_id":"d","psk":"k"})", drew));
    EXPECT_FALSE(drew);
}

// COMPUTERNAME is asked first, then HOSTNAME, then a fixed name is used. A null in the table means
// that the variable is not set.
TEST(SyncConfigRead, DeviceNameFromEnvironment) {
    struct Case {
        const char* computername;
        const char* hostname;
        const char* expected;
    };
    const Case cases[] = {
        {"PC-ONE", "host-two", "PC-ONE"},
        {nullptr, "host-two", "host-two"},
        {nullptr, nullptr, "tarvik-desktop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // Both variables are set before the parse, which reads them at that moment, and the two
        // objects live for one pass of the loop.
        test::ScopedEnv cn("COMPUTERNAME", c.computername);
        test::ScopedEnv hn("HOSTNAME", c.hostname);
        auto r = parse_sync_config("{}");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->device_name, c.expected);
        // A name in the file wins over the environment.
        auto named = parse_sync_config(R"({"device_name":"Касса"})");
        ASSERT_TRUE(named);
        EXPECT_EQ(named->device_name, "Касса");
    }
}

// Compares the output byte for byte: the order of keys, the two-space indent, Cyrillic letters
// left unescaped, and no line break after the last brace. A new key in the configuration has to be
// added to this text too.
TEST(SyncConfigWrite, KeysInOrderOptionalsAsNullTwoSpaceIndent) {
    // Fields not set below, such as both ports, appear in the expected text with the struct's own
    // defaults.
    SyncConfig c;
    c.device_id = "dev";
    c.device_name = "Касса";
    c.psk = "key";
    c.shop_id = 3;
    c.peers.push_back(peer("p", "n", "h:1", true));
    c.relay.url = "wss://r.example/relay/ws";

    const std::string expected = R"({
  "device_id": "dev",
  "device_name": "Касса",
  "shop_id": 3,
  "shop_prefix": null,
  "listen_port": 7654,
  "api_port": 18765,
  "psk": "key",
  "enabled": true,
  "peers": [
    {
      "id": "p",
      "name": "n",
      "addr": "h:1",
      "last_seen": null,
      "online": true,
      "last_error": null,
      "psk": null,
      "enabled": true,
      "learnt_at": null
    }
  ],
  "last_sync_at": null,
  "public_addr": null,
  "relay": {
    "enabled": false,
    "url": "wss://r.example/relay/ws",
    "room": "",
    "token": "",
    "ca_file": ""
  }
})";
    EXPECT_EQ(sync_config_to_pretty_json(c), expected);
}

// The values are ones that a careless writer or reader would lose: quotes, a line break and a tab
// that need escaping, a negative shop, the ports 0 and 65535, and false where the default is true.
TEST(SyncConfigWrite, RoundTripKeepsEveryValue) {
    SyncConfig c;
    c.device_id = "6f1c0d7e-3b7a-4c1e-9a4f-1b2c3d4e5f60";
    c.device_name = "Склад \"Юг\"";
    c.shop_id = -5;
    c.shop_prefix = "ЮГ";
    c.listen_port = 0;
    c.api_port = 65535;
    c.psk = "k\n\t";
    c.enabled = false;
    // Filled by position, so reordering the members of PeerInfo would put these values into other
    // fields.
    c.peers.push_back(
        PeerInfo{"a", "A", "10.0.0.1:7654", "2024-01-01T00:00:00Z", true, "timeout", "pk", false, "2024-01-01T00:00:00Z", {}});
    c.peers.push_back(peer("b", "B", "[::1]:1", false));
    c.last_sync_at = "2024-02-02T12:00:00Z";
    c.public_addr = "203.0.113.4:7654";
    c.relay = RelayConfig{false, "wss://x/relay/ws", "room", "tok", "/etc/relay-ca.pem"};

    const std::string text = sync_config_to_pretty_json(c);
    auto back = parse_sync_config(text);
    ASSERT_TRUE(back) << back.error().message;
    // Writing the result again and comparing the texts covers every key written, without naming
    // each field.
    EXPECT_EQ(sync_config_to_pretty_json(*back), text);
    // The text comparison cannot notice a value that the writer leaves out, as it would be missing
    // from both texts. These fields are therefore checked by value.
    EXPECT_EQ(back->peers.at(0).last_error, "timeout");
    EXPECT_EQ(back->peers.at(0).learnt_at, "2024-01-01T00:00:00Z");
    EXPECT_FALSE(back->peers.at(1).psk);
}

// A missing file is no error: loading creates it, complete and readable by its owner alone, as it
// holds the psk.
TEST(SyncConfigFile, MissingFileGetsDefaultsWrittenOwnerOnly) {
    test::TempDir dir;
    const fs::path path = dir.file("config.json");

    auto first = load_sync_config(path);
    ASSERT_TRUE(first) << first.error().display();
    expect_full_defaults(*first);
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(mode_of(path), fs::perms::owner_read | fs::perms::owner_write);

    // The second load must find the identity that the first one wrote. Equal values can only come
    // from the file, since each parse without them draws new ones.
    auto second = load_sync_config(path);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->device_id, first->device_id);
    EXPECT_EQ(second->psk, first->psk);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"config.json"});
}

// Either part may be missing, and a device_id that is empty or only white space counts as missing
// too.
TEST(SyncConfigFile, IdentityDrawnForAnIncompleteFileIsWrittenBack) {
    const char* const texts[] = {R"({"device_name":"Касса"})", R"({"device_id":"fixed"})", R"({"psk":"fixed"})",
                                 R"({"device_id":"","psk":"fixed"})", R"({"device_id":"  ","psk":"fixed"})"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        test::TempDir dir;
        const fs::path path = dir.file("config.json");
        test::write_file(path, text);

        auto a = load_sync_config(path);
        // The second load sees what the first wrote back; without that, the drawn part would
        // differ between a and b.
        auto b = load_sync_config(path);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->device_id, b->device_id);
        // Needed besides the equality above: two loads that both kept the blank id would also
        // agree.
        EXPECT_FALSE(trim_white(a->device_id).empty());
        EXPECT_EQ(a->psk, b->psk);
        // The file now holds the full configuration in the writer's own form, not the short text
        // with one key added.
        EXPECT_EQ(test::read_file(path), sync_config_to_pretty_json(*a));
        EXPECT_EQ(mode_of(path), fs::perms::owner_read | fs::perms::owner_write);
    }
}

// Only a missing identity causes a write; other absent keys get their defaults in memory. Any
// rewrite would show here, because the writer indents its output and would drop "extra".
TEST(SyncConfigFile, CompleteFileIsLeftAsItIs) {
    test::TempDir dir;
    const fs::path path = dir.file("config.json");
    const std::string text = R"({"device_id":"d","psk":"k","extra":1})";
    test::write_file(path, text);

    auto c = load_sync_config(path);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->device_id, "d");
    EXPECT_EQ(test::read_file(path), text);
}

// A file that cannot be understood must not be replaced by defaults, which would destroy the
// stored identity. An empty file belongs here as well: it is an error and not the same as a
// missing one.
TEST(SyncConfigFile, UnreadableContentIsConfigErrorAndFileUntouched) {
    const char* const texts[] = {"{not json", "{} trailing", R"({"listen_port":70000})", R"({"psk":"a","psk":"b"})", ""};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        test::TempDir dir;
        const fs::path path = dir.file("config.json");
        test::write_file(path, text);

        auto r = load_sync_config(path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::Config);
        const std::string shown = r.error().display();
        EXPECT_TRUE(shown.starts_with("конфигурация: не удалось прочитать ")) << shown;
        // The message names the path, so the user can tell which file to mend.
        EXPECT_NE(shown.find(path.string()), std::string::npos) << shown;
        EXPECT_EQ(test::read_file(path), text);
    }
}

// The path exists but cannot be read as a file. That must come out as Io, neither as bad content
// nor as a missing file to be created.
TEST(SyncConfigFile, ReadFailureIsIo) {
    test::TempDir dir;
    const fs::path path = dir.path() / "config.json";
    fs::create_directory(path);  // a folder where the file should be
    auto r = load_sync_config(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Io);
}

TEST(SyncConfigFile, SaveReplacesAtomicallyOwnerOnly) {
    test::TempDir dir;
    const fs::path path = dir.file("config.json");
    test::write_file(path, "old content that is longer than nothing");
    // The old file is open to group and others, so the check of the mode below fails if a save
    // takes over the permissions it finds.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

    SyncConfig c = SyncConfig::json_defaults();
    ASSERT_TRUE(save_sync_config(c, path));
    c.device_name = "второе имя";
    // Saved a second time so that the replaced file is also one that the function wrote itself.
    ASSERT_TRUE(save_sync_config(c, path));

    EXPECT_EQ(test::read_file(path), sync_config_to_pretty_json(c));
    EXPECT_EQ(mode_of(path), fs::perms::owner_read | fs::perms::owner_write);
    // Nothing but the configuration itself may remain in the folder after the two saves.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"config.json"});
}

TEST(SyncConfigFile, SaveIntoMissingFolderIsIo) {
    test::TempDir dir;
    auto r = save_sync_config(SyncConfig::json_defaults(), dir.path() / "absent" / "config.json");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Io);
    // The failed save neither created the missing folder nor left a partial file beside it.
    EXPECT_TRUE(names_in(dir.path()).empty());
}
