// Connection and invitation links, pasted from a message another device's user sent.
#include <charconv>

#include "fuzz/fuzz.h"
#include "sync/links.h"

TARVIK_FUZZ_TARGET(links) {
    using namespace tarvik::sync;
    const std::string_view text = tarvik::fuzz::text_of(data, size);
    (void)parse_invite_params(text);
    auto peer = parse_connection_link(text);
    if (!peer) return 0;
    // A link written again from what was read reads back to the same device.
    const auto colon = peer->addr.rfind(':');
    if (colon == std::string::npos) __builtin_trap();
    const std::string host = peer->addr.substr(0, colon);
    std::string_view port_text = std::string_view(peer->addr).substr(colon + 1);
    if (port_text.starts_with('+')) port_text.remove_prefix(1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) __builtin_trap();
    auto again = parse_connection_link(build_connection_link(peer->id, peer->name, host,
                                                             static_cast<std::uint16_t>(port), peer->psk.value_or("")));
    if (!again || again->id != peer->id || again->name != peer->name || again->psk != peer->psk ||
        again->addr != host + ":" + std::to_string(port))
        __builtin_trap();
    return 0;
}
