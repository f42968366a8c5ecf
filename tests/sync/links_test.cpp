#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/links.h"

namespace tarvik::sync {
namespace {

TEST(SyncLinks, PercentEncoding) {
    // Encoding works on UTF-8 bytes and writes uppercase hex: "К" is the two bytes D0 9A, giving
    // %D0%9A. A space becomes %20, not a plus sign.
    const std::vector<std::pair<std::string, std::string>> encoded = {
        {"a+b&c=d", "a%2Bb%26c%3Dd"},
        {"Касса 2", "%D0%9A%D0%B0%D1%81%D1%81%D0%B0%202"},
        {"~ok_.-", "~ok_.-"},
        {"100% /:@", "100%25%20%2F%3A%40"},
        {"", ""},
    };
    for (const auto& [text, out] : encoded) EXPECT_EQ(percent_encode(text), out) << text;

    // Decoding has no failure result. Incomplete or non-hex escapes stay as typed, and "+" is not
    // turned into a space. Bytes that are not valid UTF-8 become U+FFFD (EF BF BD): the cut-off
    // sequence E2 82 gives one replacement, while in C3 28 only C3 is replaced and 28 survives as
    // "(". The expected literal is split before "b" because b is a hex digit and would extend the
    // \xBD escape.
    const std::vector<std::pair<std::string, std::string>> decoded = {
        {"%d0%9a", "К"},
        {"%D0%9A", "К"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%zz", "%zz"},
        {"a+b", "a+b"},
        {"%FF", "\xEF\xBF\xBD"},
        {"a%E2%82b",
         "a\xEF\xBF\xBD"
         "b"},
        {"%C3%28", "\xEF\xBF\xBD("},
        {"%41%", "A%"},
    };
    for (const auto& [text, out] : decoded) EXPECT_EQ(percent_decode(text), out) << text;
}

TEST(SyncLinks, BuiltLinkHasTheFixedForm) {
    // Parameter order is part of the expected string, and an empty key leaves out psk entirely
    // instead of writing "psk=".
    EXPECT_EQ(build_connection_link("3f0c2a9e-5b1d-4c6e-9a7f-1e2d3c4b5a69", "Касса 2", "192.168.1.20", 7654, ""),
              "tarvik://connect?v=1&id=3f0c2a9e-5b1d-4c6e-9a7f-1e2d3c4b5a69&name=%D0%9A%D0%B0%D1%81%D1%81%D0%B0%202"
              "&host=192.168.1.20&port=7654");
    EXPECT_EQ(build_connection_link("i", "n", "h", 1, "k&y"),
              "tarvik://connect?v=1&id=i&name=n&host=h&port=1&psk=k%26y");
}

TEST(SyncLinks, WrittenLinksReadBack) {
    struct Case {
        std::string id, name, host;
        std::uint16_t port;
        std::string psk;
    };
    // These values contain the link's own delimiters, so the round trip works only if each value
    // is encoded before joining and decoded after splitting.
    const std::vector<Case> cases = {
        {"id-1", "Касса 2", "192.168.1.20", 7654, "секрет & = %"},
        {"a=b&c", "", "fe80::1", 0, ""},
        {"x", "имя с пробелами+плюсом", "host.lan", 65535, "k"},
    };
    for (const auto& c : cases) {
        auto p = parse_connection_link(build_connection_link(c.id, c.name, c.host, c.port, c.psk));
        // ASSERT leaves the test on failure, which keeps the lines below from dereferencing a
        // result that holds no value.
        ASSERT_TRUE(p) << c.id << ": " << p.error().message;
        EXPECT_EQ(p->id, c.id);
        EXPECT_EQ(p->name, c.name.empty() ? "tarvik-peer" : c.name);
        // Host and port are joined without brackets even for IPv6, so the second case expects
        // "fe80::1:0".
        EXPECT_EQ(p->addr, c.host + ":" + std::to_string(c.port));
        EXPECT_EQ(p->psk, c.psk.empty() ? std::nullopt : std::optional<std::string>(c.psk));
        EXPECT_FALSE(p->online);
        EXPECT_TRUE(p->enabled);
        EXPECT_FALSE(p->last_seen);
        EXPECT_FALSE(p->last_error);
    }
}

TEST(SyncLinks, ConnectionLinkReader) {
    struct Case {
        std::string link;
        std::string error;  // empty: the link reads
        // The defaults let rows that expect an error stop after the message.
        std::string id = {}, name = {}, addr = {};
        std::optional<std::string> psk = {};
    };
    const std::string bad = "неверная ссылка подключения (ожидается tarvik://connect?...)";
    // The last occurrence of a key wins even when empty, so "id=abc&id=" fails for lack of an id.
    // Keys are case-sensitive, and unknown ones are ignored. With everything missing, the id is
    // reported first. The port is range-checked as a number but kept as decoded text: %2B%31 ends
    // up as "h:+1" and 07654 keeps its zero, while 65536 is rejected.
    const std::vector<Case> cases = {
        {"tarvik://connect", bad},
        {"tarvik://connect?", "в ссылке отсутствует id устройства"},
        {" tarvik://connect?id=a&host=h&port=1", bad},
        {"TARVIK://connect?id=a&host=h&port=1", bad},
        {"tarvik://connect/?id=a&host=h&port=1", bad},
        {"", bad},
        {"tarvik://connect?id=&id=abc&host=h&port=1", "", "abc", "tarvik-peer", "h:1"},
        {"tarvik://connect?id=abc&id=&host=h&port=1", "в ссылке отсутствует id устройства"},
        {"tarvik://connect?ID=abc&host=h&port=1", "в ссылке отсутствует id устройства"},
        {"tarvik://connect?id=abc&port=1", "в ссылке отсутствует адрес (host)"},
        {"tarvik://connect?id=abc&host=&port=1", "в ссылке отсутствует адрес (host)"},
        {"tarvik://connect?id=abc&host=h", "в ссылке отсутствует порт (port)"},
        {"tarvik://connect?id=abc&host=h&port=", "в ссылке отсутствует порт (port)"},
        {"tarvik://connect?id=abc&host=h&port=65535", "", "abc", "tarvik-peer", "h:65535"},
        {"tarvik://connect?id=abc&host=h&port=65536", "неверный порт в ссылке: 65536"},
        {"tarvik://connect?id=abc&host=h&port=+", "неверный порт в ссылке: +"},
        {"tarvik://connect?id=abc&host=h&port=-1", "неверный порт в ссылке: -1"},
        {"tarvik://connect?id=abc&host=h&port=1x", "неверный порт в ссылке: 1x"},
        {"tarvik://connect?id=abc&host=h&port=%2B%31", "", "abc", "tarvik-peer", "h:+1"},
        {"tarvik://connect?id=abc&host=h&port=0", "", "abc", "tarvik-peer", "h:0"},
        {"tarvik://connect?id=abc&host=h&port=+7654", "", "abc", "tarvik-peer", "h:+7654"},
        {"tarvik://connect?id=abc&host=h&port=07654", "", "abc", "tarvik-peer", "h:07654"},
        {"tarvik://connect?id=a%3Db&host=h&port=1", "", "a=b", "tarvik-peer", "h:1"},
        {"tarvik://connect?x&&id=a&v=9&invite=t&host=h&port=1&name=", "", "a", "tarvik-peer", "h:1"},
        {"tarvik://connect?id=a&name=%D0%9A&host=h&port=1&psk=", "", "a", "К", "h:1"},
        {"tarvik://connect?id=a&host=h&port=1&psk=k1&psk=k%202", "", "a", "tarvik-peer", "h:1", "k 2"},
        {"tarvik://connect?id=a&host=h&port=1&Psk=k", "", "a", "tarvik-peer", "h:1"},
    };
    for (const auto& c : cases) {
        auto p = parse_connection_link(c.link);
        if (!c.error.empty()) {
            ASSERT_FALSE(p) << c.link;
            EXPECT_EQ(p.error().kind, ErrorKind::Config) << c.link;
            EXPECT_EQ(p.error().message, c.error) << c.link;
            // A failed result has no peer to inspect, so the field checks are skipped.
            continue;
        }
        ASSERT_TRUE(p) << c.link << ": " << p.error().message;
        EXPECT_EQ(p->id, c.id) << c.link;
        EXPECT_EQ(p->name, c.name) << c.link;
        EXPECT_EQ(p->addr, c.addr) << c.link;
        EXPECT_EQ(p->psk, c.psk) << c.link;
    }
}

TEST(SyncLinks, InviteParams) {
    struct Case {
        std::string query;
        std::optional<std::string> token, role, email;
    };
    // "invite" and "token" fill the same field, and the last non-empty value wins. Unlike the id
    // in the connection reader, a later empty value does not erase an earlier one:
    // "invite=t1&token=" still gives t1. Rows without id, host or port succeed, as this reader
    // does not require them.
    const std::vector<Case> cases = {
        {"id=a&host=h&port=1", std::nullopt, std::nullopt, std::nullopt},
        {"invite=t1&role=%D0%9F&email=a%40b", "t1", "П", "a@b"},
        {"token=t1", "t1", std::nullopt, std::nullopt},
        {"invite=t1&token=", "t1", std::nullopt, std::nullopt},
        {"invite=t1&token=t2", "t2", std::nullopt, std::nullopt},
        {"token=t1&invite=t2&role=&role=r&email=e&email=", "t2", "r", "e"},
        {"INVITE=x&Role=y", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto p = parse_invite_params("tarvik://connect?" + c.query);
        ASSERT_TRUE(p) << c.query;
        EXPECT_EQ(p->token, c.token) << c.query;
        EXPECT_EQ(p->role, c.role) << c.query;
        EXPECT_EQ(p->email, c.email) << c.query;
    }
    auto bad = parse_invite_params("tarvik://connect");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::Config);
    EXPECT_EQ(bad.error().message, "неверная ссылка подключения (ожидается tarvik://connect?...)");
}

TEST(SyncLinks, PeerNameDefault) {
    EXPECT_EQ(peer_name_or_default(std::nullopt), "tarvik-peer");
    EXPECT_EQ(peer_name_or_default(std::string("Склад")), "Склад");
    // Only an absent name gets the default here; an empty string passes through unchanged,
    // although parse_connection_link reads "name=" as "tarvik-peer".
    EXPECT_EQ(peer_name_or_default(std::string()), "");
}

}  // namespace
}  // namespace tarvik::sync
