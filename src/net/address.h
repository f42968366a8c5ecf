#pragma once
// Addresses as people and peers write them: "host", "host:port", "[v6]" or "[v6]:port". The one
// reader of them, for the sync peers, the sync socket, the relay's URL, the HTTP server's Host
// check and the relay server's --listen.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarvik::net {

struct HostPort {
    std::string host;  // an IPv6 literal without its brackets
    std::uint16_t port = 0;
};

// What is wrong with an address that does not read.
enum class AddressFault { NoHost, Bracket, NotANumber, OutOfRange, Extra };

// A port: decimal digits only, 1 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

// Reads "host", "host:port", "[v6]" or "[v6]:port" with curl's URL parser. A bare IPv6 literal is
// the host whole where `bare_ipv6` allows it (what a person types), else refused: in a stored
// address "::1:7654" could be a port too. Without a port the address has `default_port`, and
// without that it is refused. A user name, a path or anything after the address is refused, as
// is port 0.
std::expected<HostPort, AddressFault> parse_host_port(std::string_view text, std::optional<std::uint16_t> default_port,
                                                       bool bare_ipv6 = true);

// The fault in words, for the user ("порт вне диапазона").
std::string_view address_fault_text(AddressFault fault);

// "[v6]:port" for an IPv6 host, "host:port" otherwise.
std::string join_host_port(std::string_view host, std::uint16_t port);

}  // namespace tarvik::net
