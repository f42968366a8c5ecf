#pragma once
// The messages of the LAN sync protocol: what the connecting side says (ClientMessage) and what
// the accepting side answers (ServerMessage), one JSON object each, tagged by "type".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/json_fwd.h"

namespace tarvik::sync {

inline constexpr std::uint32_t kProtocolVersion = 2;

struct PeerHint {
    std::string id;
    std::string name;
    std::string addr;
    std::optional<std::string> psk;  // left out of the object when absent
};

namespace client {
struct Hello {
    std::uint32_t version = kProtocolVersion;
    std::string device_id;
    std::string device_name;
    // The key travels in the TLS handshake only; this field stays empty when sent.
    std::string psk;
};
struct Pull {
    std::string table;
    std::optional<std::string> since;
};
struct Join {
    std::uint32_t version = kProtocolVersion;
    std::string device_id;
    std::string device_name;
    std::string psk;  // empty when sent, as in Hello
    std::string token;
    bool consume = false;
};
struct Peers {
    std::vector<PeerHint> peers;
};
struct Bye {};
}  // namespace client

namespace server {
struct Welcome {
    std::string server_id;
    std::string server_name;
};
struct Rejected {
    std::string reason;
};
struct Changes {
    std::string table;
    std::vector<json::Json> rows;
    std::optional<std::string> next_since;
};
struct Error {
    std::string message;
};
struct JoinGrant {
    std::string host_id;
    std::string host_name;
    std::optional<std::string> role_name;
    std::optional<std::string> email;
};
struct Peers {
    std::vector<PeerHint> peers;
};
}  // namespace server

using ClientMessage = std::variant<client::Hello, client::Pull, client::Join, client::Peers, client::Bye>;
using ServerMessage = std::variant<server::Welcome, server::Rejected, server::Changes, server::Error,
                                   server::JoinGrant, server::Peers>;

// Compact JSON text, "type" first, fields in their declared order; never fails.
std::string to_json(const ClientMessage& m);
std::string to_json(const ServerMessage& m);

// The strict readers: one JSON object (at most 127 levels deep), "type" once, every required
// field once and of its kind, unknown keys ignored. The error is a Serialization error whose
// message describes the fault ("missing field `psk`", "trailing characters at line 1 column
// 40" ...), which the transport wraps as "битый JSON: {}".
Result<ClientMessage> read_client_message(std::string_view text);
Result<ServerMessage> read_server_message(std::string_view text);

// Diagnostic rendering of what a receive returned: "None" for a closed connection, else
// "Some(Rejected { reason: \"...\" })" and the like; a hint's key is never rendered.
std::string render_server_message(const std::optional<ServerMessage>& m);

}  // namespace tarvik::sync
