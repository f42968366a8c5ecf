// The one reader of "host:port" addresses, which the sync peers and socket, the relay's URL, the
// HTTP server's Host check, the mail server's URL and the relay server's --listen all use.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/address.h"

using namespace tarvik;
using net::AddressFault;

// One table drives the parser through addresses it must read and addresses it must refuse. A
// refused row checks the exact fault and goes no further. A row that is read checks host and port,
// then joins the two and parses the result again with no default port and no bare IPv6, so the
// written form has to carry its own port and brackets.
TEST(Address, GoodAndBadAddresses) {
    struct Case {
        const char* text;
        // Stands in when the text has no port or ends in its colon: "h:" with 80 reads as port 80,
        // with nullopt it is NotANumber.
        std::optional<std::uint16_t> default_port;
        // When false, an IPv6 host needs brackets: in "::1:7654" the last group could be part of
        // the host or a port, so it is refused.
        bool bare_ipv6;
        std::string host;  // when read
        std::uint16_t port;
        std::optional<AddressFault> fault;  // when refused
    };
    // Ports 1 and 65535 are the accepted ends. 4294967377 is 2^32 + 81, which would wrap to port
    // 81 in 32 bits, so the range has to be checked before narrowing.
    const Case cases[] = {
        {"relay.example.org", 443, true, "relay.example.org", 443, {}},
        {"relay.example.org:7655", 443, true, "relay.example.org", 7655, {}},
        {"127.0.0.1:1", std::nullopt, true, "127.0.0.1", 1, {}},
        {"h:65535", std::nullopt, true, "h", 65535, {}},
        {"h:080", std::nullopt, true, "h", 80, {}},
        {"[::1]:7654", std::nullopt, true, "::1", 7654, {}},
        {"[fe80::1]", 80, true, "fe80::1", 80, {}},
        {"fe80::1", 7654, true, "fe80::1", 7654, {}},
        {"почта.рф:25", std::nullopt, true, "почта.рф", 25, {}},
        {"h:", 80, true, "h", 80, {}},
        {"h", std::nullopt, true, "", 0, AddressFault::NotANumber},
        {"h:", std::nullopt, true, "", 0, AddressFault::NotANumber},
        {"h:abc", 80, true, "", 0, AddressFault::NotANumber},
        {"h:+80", 80, true, "", 0, AddressFault::NotANumber},
        {"h:-1", 80, true, "", 0, AddressFault::NotANumber},
        {"h:0", 80, true, "", 0, AddressFault::OutOfRange},
        {"h:65536", 80, true, "", 0, AddressFault::OutOfRange},
        {"h:70000", 80, true, "", 0, AddressFault::OutOfRange},
        {"h:4294967377", 80, true, "", 0, AddressFault::OutOfRange},
        {"", 80, true, "", 0, AddressFault::NoHost},
        {":80", 80, true, "", 0, AddressFault::NoHost},
        {"[]:5", 80, true, "", 0, AddressFault::Bracket},
        {"[::1", 80, true, "", 0, AddressFault::Bracket},
        {"::1:7654", 80, false, "", 0, AddressFault::Bracket},
        {"a:b:c", 80, true, "", 0, AddressFault::Bracket},
        {"[::1]x", 80, true, "", 0, AddressFault::Extra},
        {"[::1]x:80", 80, true, "", 0, AddressFault::Extra},
        {"user@h:80", 80, true, "", 0, AddressFault::Extra},
        {"h:80/path", 80, true, "", 0, AddressFault::Extra},
        {"h:80?q", 80, true, "", 0, AddressFault::Extra},
        {"two words:80", 80, true, "", 0, AddressFault::Extra},
    };
    for (const Case& c : cases) {
        auto read = net::parse_host_port(c.text, c.default_port, c.bare_ipv6);
        if (c.fault) {
            // The message is built only when the assertion fails, so read is dereferenced only
            // when it holds an address.
            ASSERT_FALSE(read) << c.text << " read as " << read->host << " " << read->port;
            EXPECT_EQ(read.error(), *c.fault) << c.text << ": " << net::address_fault_text(read.error());
            continue;
        }
        ASSERT_TRUE(read) << c.text << ": " << net::address_fault_text(read.error());
        EXPECT_EQ(read->host, c.host) << c.text;
        EXPECT_EQ(read->port, c.port) << c.text;
        // What is written back reads as the same address.
        auto again = net::parse_host_port(net::join_host_port(read->host, read->port), std::nullopt, false);
        ASSERT_TRUE(again) << c.text;
        EXPECT_EQ(again->host, c.host);
        EXPECT_EQ(again->port, c.port);
    }
}
