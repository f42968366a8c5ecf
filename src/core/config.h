#pragma once
// The device and synchronisation configuration, config.json.
#include <cstdint>
#include <string_view>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/record.h"

namespace tarvik {


struct PeerInfo {
    std::string id;
    std::string name;
    std::string addr;  // "host:port"
    std::optional<std::string> last_seen;
    bool online = false;
    std::optional<std::string> last_error;
    std::optional<std::string> psk;
    bool enabled = true;
    // When discovery or a hint added it; cleared once the user confirms it (a link, an invite, a
    // change of the peer) or a session with it succeeds. Peers from older files have none and
    // count as confirmed.
    std::optional<std::string> learnt_at;
    // An address at which the network says this peer now is, other than `addr`: the next session
    // tries it and stores it only when a keyed session there succeeds. Never written to the file.
    std::optional<std::string> candidate_addr;
    // The last error's code and params (core/error_codes.h) while the program runs, for the
    // page's own words; never written to the file, which keeps the text alone.
    std::string last_error_code{};
    std::string last_error_params = "{}";

    static constexpr auto fields() {
        return rec::fields(rec::field("id", &PeerInfo::id, rec::Required),
                           rec::field("name", &PeerInfo::name, rec::Required),
                           rec::field("addr", &PeerInfo::addr, rec::Required),
                           rec::field("last_seen", &PeerInfo::last_seen),
                           rec::field("online", &PeerInfo::online, rec::Required),
                           rec::field("last_error", &PeerInfo::last_error),
                           rec::field("psk", &PeerInfo::psk),
                           rec::field("enabled", &PeerInfo::enabled),
                           rec::field("learnt_at", &PeerInfo::learnt_at));
    }
};

// The relay stays off until someone connects this device to a room.
struct RelayConfig {
    bool enabled = false;
    std::string url;
    std::string room;
    std::string token;
    // The CA that signed a self-hosted relay's certificate, trusted besides the system's roots.
    std::string ca_file;

    static constexpr auto fields() {
        return rec::fields(rec::field("enabled", &RelayConfig::enabled),
                           rec::field("url", &RelayConfig::url),
                           rec::field("room", &RelayConfig::room),
                           rec::field("token", &RelayConfig::token),
                           rec::field("ca_file", &RelayConfig::ca_file));
    }
};

struct SyncConfig {
    std::string device_id;
    std::string device_name;
    std::optional<std::int64_t> shop_id;
    std::optional<std::string> shop_prefix;
    std::uint16_t listen_port = 7654;
    std::uint16_t api_port = 18765;
    std::string psk;
    bool enabled = true;
    std::vector<PeerInfo> peers;
    std::optional<std::string> last_sync_at;
    std::optional<std::string> public_addr;
    RelayConfig relay;

    // First-run values: new random device id and key, the machine's name.
    static SyncConfig json_defaults();
    static constexpr auto fields() {
        return rec::fields(rec::field("device_id", &SyncConfig::device_id),
                           rec::field("device_name", &SyncConfig::device_name),
                           rec::field("shop_id", &SyncConfig::shop_id),
                           rec::field("shop_prefix", &SyncConfig::shop_prefix),
                           rec::field("listen_port", &SyncConfig::listen_port),
                           rec::field("api_port", &SyncConfig::api_port),
                           rec::field("psk", &SyncConfig::psk),
                           rec::field("enabled", &SyncConfig::enabled),
                           rec::field("peers", &SyncConfig::peers),
                           rec::field("last_sync_at", &SyncConfig::last_sync_at),
                           rec::field("public_addr", &SyncConfig::public_addr),
                           rec::field("relay", &SyncConfig::relay));
    }
};

std::string default_device_name();

// Reads a SyncConfig from JSON text; a Config error with the reader's message.
Result<SyncConfig> parse_sync_config(std::string_view text);
// Also reports whether device_id or psk had to be drawn because the text lacked them (a blank
// device_id counts as lacking).
Result<SyncConfig> parse_sync_config(std::string_view text, bool& drew_identity);

std::string sync_config_to_pretty_json(const SyncConfig& c);

// Loads config.json; a missing file gives the defaults, which are written there. A file that
// lacked device_id or psk is written back with the values drawn for it, so the identity does
// not change from one start to the next.
Result<SyncConfig> load_sync_config(const std::filesystem::path& path);
// Replaces the whole file atomically, readable by the owner only (it holds keys).
Status save_sync_config(const SyncConfig& c, const std::filesystem::path& path);

}  // namespace tarvik
