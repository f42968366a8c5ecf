#pragma once
// The configured peers, the hints two installations hand each other, the advertised address
// and the writing of config.json.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "net/address.h"
#include "state/app_state.h"
#include "sync/messages.h"

namespace tarvik::sync {

inline constexpr std::uint16_t kDefaultSyncPort = 7654;
// Devices learnt from the network (discovery, hints) join the list only while it is shorter than
// this: a neighbour announcing ever new ids must not grow config.json without end.
inline constexpr std::size_t kMaxLearntPeers = 256;
// Hints add at most this many new peers in one session, however many they name.
inline constexpr std::size_t kMaxNewPeersPerSession = 16;
// A learnt peer not heard from for this long (no session succeeded, nothing announced) goes.
inline constexpr std::chrono::hours kLearntPeerLifetime{24 * 30};

// ---- addresses ------------------------------------------------------------------------
// The IPv4 address of the interface that carries the default route (a UDP socket connected to
// probe targets, nothing sent); none when there is no such route or it is loopback.
std::optional<std::string> detect_lan_address();
// Host and port of a typed peer address: a scheme ws/wss/http/https and a path stripped, then read
// by net::parse_host_port (a bare IPv6 address is a host; without a port, `default_port`).
// Blank: "127.0.0.1". A Config error naming what is wrong otherwise.
Result<net::HostPort> parse_peer_address(std::string_view text, std::uint16_t default_port);
// public_addr when it reads, else the detected LAN address, else 127.0.0.1; with listen_port.
std::pair<std::string, std::uint16_t> advertised_address(const SyncConfig& c);
using net::join_host_port;

// ---- the peer list --------------------------------------------------------------------
const PeerInfo* find_peer(const std::vector<PeerInfo>& peers, std::string_view id);
PeerInfo* find_peer(std::vector<PeerInfo>& peers, std::string_view id);
// Appends a new id; merges into a known one: name and addr when they differ, online only
// upwards, last_seen/last_error/psk only to a present, different value; enabled never.
bool upsert_peer(SyncConfig& c, PeerInfo p);

// The user's word on a peer (a link, an invite, a change in the peer list): it is no longer
// only learnt, and the network's candidate address gives way to what the user said.
void confirm_peer(PeerInfo& p);

// This device first (no key: keys never travel in hints), then the enabled peers with an
// address other than this device that are confirmed (what was only heard is not passed on),
// without their keys.
std::vector<PeerHint> build_peer_hints(const SyncConfig& c);
// Adds the hinted devices this one does not know yet (enabled, offline, without a key, learnt
// now), at most `new_left` of them, which it counts down; a hint about a known peer changes
// nothing but its name: neither its address nor its key; a known peer without an address takes
// the hint's as a candidate. Returns the number of peers added or renamed; saves the
// configuration when above 0.
std::size_t merge_peer_hints(const AppState& s, const std::vector<PeerHint>& hints, std::size_t& new_left);
// The same with a budget of its own of kMaxNewPeersPerSession.
std::size_t merge_peer_hints(const AppState& s, const std::vector<PeerHint>& hints);
// Drops the learnt peers that are offline and were last heard of (learnt, or seen) at least
// kLearntPeerLifetime before `now`. Returns the ids of those that went.
std::vector<std::string> drop_stale_learnt_peers(SyncConfig& c, std::chrono::system_clock::time_point now);

// Writes config.json when its text differs from what this process last wrote or read there;
// taken under the configuration read lock. A failure is logged with its reason as well as
// returned, so a caller with nobody to tell may drop it.
Status persist_sync_config(const AppState& s);
// All or nothing: `change` edits a copy of the configuration under the write lock; when it
// returns true the copy is written to config.json and, only once that succeeded, becomes the
// configuration in memory. An error of either leaves both as they were.
Status change_sync_config(const AppState& s, const std::function<Result<bool>(SyncConfig&)>& change);

// The key to present to `p`: its own when set and not empty, else this device's.
std::string key_for_peer(const PeerInfo& p, const SyncConfig& c);

}  // namespace tarvik::sync
