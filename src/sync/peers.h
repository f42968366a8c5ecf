#pragma once
// The configured peers, the hints two installations hand each other, the advertised address
// and the writing of config.json.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "state/app_state.h"
#include "sync/messages.h"

namespace tarvik::sync {

inline constexpr std::uint16_t kDefaultSyncPort = 7654;
// Devices learnt from the network (discovery, hints) join the list only while it is shorter than
// this: a neighbour announcing ever new ids must not grow config.json without end.
inline constexpr std::size_t kMaxLearntPeers = 256;

// ---- addresses ------------------------------------------------------------------------
// The IPv4 address of the interface that carries the default route (a UDP socket connected to
// probe targets, nothing sent); none when there is no such route or it is loopback.
std::optional<std::string> detect_lan_address();
// Host and port of a typed address: scheme ws/wss/http/https and a path stripped, "[v6]:port",
// "host:port"; anything else is the host with `default_port`. Blank: "127.0.0.1".
std::pair<std::string, std::uint16_t> parse_host_port(std::string_view text, std::uint16_t default_port);
// public_addr when set, else the detected LAN address, else 127.0.0.1; with listen_port.
std::pair<std::string, std::uint16_t> advertised_address(const SyncConfig& c);
// "host:port"; an IPv6 host is put in brackets so the address can be connected to.
std::string join_host_port(std::string_view host, std::uint16_t port);

// ---- the peer list --------------------------------------------------------------------
const PeerInfo* find_peer(const std::vector<PeerInfo>& peers, std::string_view id);
PeerInfo* find_peer(std::vector<PeerInfo>& peers, std::string_view id);
// Appends a new id; merges into a known one: name and addr when they differ, online only
// upwards, last_seen/last_error/psk only to a present, different value; enabled never.
bool upsert_peer(SyncConfig& c, PeerInfo p);

// This device first (no key: keys never travel in hints), then the enabled peers with an
// address other than this device, without their keys.
std::vector<PeerHint> build_peer_hints(const SyncConfig& c);
// Adds the hinted devices this one does not know yet (enabled, offline, without a key); a hint
// about a known peer changes nothing but its name: neither its address nor its key. Returns
// the number of peers added or renamed; saves the configuration when above 0.
std::size_t merge_peer_hints(const AppState& s, const std::vector<PeerHint>& hints);

// Writes config.json when its text differs from what this process last wrote or read there;
// taken under the configuration read lock.
Status persist_sync_config(const AppState& s);

// The key to present to `p`: its own when set and not empty, else this device's.
std::string key_for_peer(const PeerInfo& p, const SyncConfig& c);

}  // namespace tarvik::sync
