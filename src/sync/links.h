#pragma once
// Connection links: one line "tarvik://connect?v=1&id=..&name=..&host=..&port=..[&psk=..]",
// extended for invites by "&invite=..[&role=..][&email=..]".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/error.h"

namespace tarvik::sync {

std::string percent_encode(std::string_view text);
std::string percent_decode(std::string_view text);

std::string build_connection_link(std::string_view device_id, std::string_view device_name, std::string_view host,
                                  std::uint16_t port, std::string_view psk);
// The link's device as a peer record (online false, enabled true); Config errors.
Result<PeerInfo> parse_connection_link(std::string_view link);

struct InviteParams {
    std::optional<std::string> token;
    std::optional<std::string> role;
    std::optional<std::string> email;
};
Result<InviteParams> parse_invite_params(std::string_view link);

std::string peer_name_or_default(const std::optional<std::string>& name);

}  // namespace tarvik::sync
