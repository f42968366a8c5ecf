#include "sync/peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <mutex>

#include <fmt/format.h>

#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "sync/invites.h"

namespace tarvik::sync {

namespace {

// Closes the probe socket on every path out.
struct SocketCloser {
    int fd;
    ~SocketCloser() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::optional<std::string> detect_lan_address() {
    // IPv4 literals only: choosing the route needs no name look-up, and a UDP connect sends
    // nothing.
    static constexpr std::array<std::pair<const char*, std::uint16_t>, 4> kProbes{
        {{"8.8.8.8", 53}, {"1.1.1.1", 53}, {"192.168.1.1", 53}, {"10.0.0.1", 53}}};
    for (const auto& [host, port] : kProbes) {
        SocketCloser sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
        if (sock.fd < 0) continue;
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        any.sin_port = 0;
        if (::bind(sock.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) continue;
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        if (::inet_pton(AF_INET, host, &target.sin_addr) != 1) continue;
        if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) continue;
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        if (::getsockname(sock.fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (local.ss_family == AF_INET) {
            const auto& a = reinterpret_cast<const sockaddr_in&>(local).sin_addr;
            std::uint32_t v = ntohl(a.s_addr);
            if (v == 0 || (v >> 24) == 127) continue;
            if (!::inet_ntop(AF_INET, &a, text, sizeof text)) continue;
            return std::string(text);
        }
        if (local.ss_family == AF_INET6) {
            const auto& a = reinterpret_cast<const sockaddr_in6&>(local).sin6_addr;
            if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a)) continue;
            if (!::inet_ntop(AF_INET6, &a, text, sizeof text)) continue;
            return std::string(text);
        }
    }
    return std::nullopt;
}

Result<net::HostPort> parse_peer_address(std::string_view text, std::uint16_t default_port) {
    std::string trimmed = trim_white(text);
    std::string_view rest = trimmed;
    for (std::string_view scheme : {"ws://", "wss://", "http://", "https://"}) {
        if (rest.starts_with(scheme)) {
            rest.remove_prefix(scheme.size());
            break;
        }
    }
    std::string_view authority = rest.substr(0, rest.find('/'));
    if (authority.empty() && rest.find("://") == std::string_view::npos) return net::HostPort{"127.0.0.1", default_port};
    // Another scheme ("tcp://") leaves "tcp:" here, which must not read as a host.
    auto read = rest.find("://") == std::string_view::npos ? net::parse_host_port(authority, default_port)
                                                           : std::unexpected(net::AddressFault::Extra);
    if (!read)
        return fail(ErrorKind::Config,
                    fmt::format("адрес «{}» не подходит: {}", trimmed, net::address_fault_text(read.error())));
    return std::move(*read);
}

std::pair<std::string, std::uint16_t> advertised_address(const SyncConfig& c) {
    if (c.public_addr) {
        std::string trimmed = trim_white(*c.public_addr);
        if (!trimmed.empty()) {
            if (auto read = parse_peer_address(trimmed, c.listen_port)) return {std::move(read->host), read->port};
            else log_warn("{}", read.error().display());
        }
    }
    if (auto ip = detect_lan_address()) return {std::move(*ip), c.listen_port};
    return {"127.0.0.1", c.listen_port};
}

const PeerInfo* find_peer(const std::vector<PeerInfo>& peers, std::string_view id) {
    for (const auto& p : peers)
        if (p.id == id) return &p;
    return nullptr;
}

PeerInfo* find_peer(std::vector<PeerInfo>& peers, std::string_view id) {
    for (auto& p : peers)
        if (p.id == id) return &p;
    return nullptr;
}

bool upsert_peer(SyncConfig& c, PeerInfo p) {
    PeerInfo* known = find_peer(c.peers, p.id);
    if (!known) {
        c.peers.push_back(std::move(p));
        return true;
    }
    bool changed = false;
    auto replace = [&](std::string& field, std::string& value) {
        if (field == value) return;
        field = std::move(value);
        changed = true;
    };
    auto raise = [&](std::optional<std::string>& field, std::optional<std::string>& value) {
        if (!value || field == value) return;
        field = std::move(value);
        changed = true;
    };
    replace(known->name, p.name);
    replace(known->addr, p.addr);
    if (p.online && !known->online) {
        known->online = true;
        changed = true;
    }
    raise(known->last_seen, p.last_seen);
    raise(known->last_error, p.last_error);
    raise(known->psk, p.psk);
    return changed;
}

void confirm_peer(PeerInfo& p) {
    p.learnt_at.reset();
    p.candidate_addr.reset();
}

std::vector<PeerHint> build_peer_hints(const SyncConfig& c) {
    auto [host, port] = advertised_address(c);
    std::vector<PeerHint> hints;
    hints.push_back(PeerHint{c.device_id, c.device_name, join_host_port(host, port), std::nullopt});
    for (const auto& p : c.peers) {
        if (p.id == c.device_id || is_blank(p.addr) || !p.enabled || p.learnt_at) continue;
        hints.push_back(PeerHint{p.id, p.name, p.addr, std::nullopt});
    }
    return hints;
}

std::size_t merge_peer_hints(const AppState& s, const std::vector<PeerHint>& hints, std::size_t& new_left) {
    if (hints.empty()) return 0;
    std::size_t changed = 0;
    {
        auto cfg = s.config->write();
        const std::string self = cfg->device_id;
        const std::string now = now_rfc3339();
        for (const auto& h : hints) {
            if (is_blank(h.id) || is_blank(h.addr) || h.id == self) continue;
            if (PeerInfo* known = find_peer(cfg->peers, h.id)) {
                // A hint is only what another device says: it may rename a peer, never move it
                // elsewhere or change the key it is reached with. Where no address is known
                // yet (a device that joined by invite) it may say where to try.
                if (known->name != h.name) {
                    known->name = h.name;
                    ++changed;
                }
                if (is_blank(known->addr)) known->candidate_addr = h.addr;
                continue;
            }
            if (new_left == 0 || cfg->peers.size() >= kMaxLearntPeers) continue;
            PeerInfo p;
            p.id = h.id;
            p.name = h.name;
            p.addr = h.addr;
            p.online = false;
            p.enabled = true;
            p.learnt_at = now;
            if (upsert_peer(*cfg, std::move(p))) {
                ++changed;
                --new_left;
            }
        }
    }
    if (changed > 0) (void)persist_sync_config(s);
    return changed;
}

std::size_t merge_peer_hints(const AppState& s, const std::vector<PeerHint>& hints) {
    std::size_t new_left = kMaxNewPeersPerSession;
    return merge_peer_hints(s, hints, new_left);
}

std::vector<std::string> drop_stale_learnt_peers(SyncConfig& c, std::chrono::system_clock::time_point now) {
    const std::int64_t cutoff =
        std::chrono::duration_cast<std::chrono::nanoseconds>((now - kLearntPeerLifetime).time_since_epoch()).count();
    std::vector<std::string> dropped;
    std::erase_if(c.peers, [&](PeerInfo& p) {
        if (!p.learnt_at || p.online) return false;
        // A stamp that does not read tells nothing: the peer stays.
        auto heard = read_rfc3339(*p.learnt_at);
        if (!heard) return false;
        if (p.last_seen)
            if (auto seen = read_rfc3339(*p.last_seen)) heard = std::max(*heard, *seen);
        if (*heard > cutoff) return false;
        dropped.push_back(std::move(p.id));
        return true;
    });
    return dropped;
}

Status persist_sync_config(const AppState& s) {
    // The read lock is held through the write, so no change can slip in between the text
    // rendered and the file replaced, and a later save always writes the later state.
    auto cfg = s.config->read();
    std::string text;
    try {
        text = sync_config_to_pretty_json(*cfg);
    } catch (const std::exception& e) {
        return fail(ErrorKind::Serialization, e.what());
    }
    std::lock_guard<std::mutex> one_at_a_time(*s.config_saves);
    if (auto current = read_whole_file(s.config_path); current && *current == text) return {};
    // Sessions and discovery save as they go and have nobody to tell: the reason is logged here
    // for every caller, and the next save writes the whole state again.
    auto saved = save_sync_config(*cfg, s.config_path);
    if (!saved) log_warn("настройки синхронизации не сохранены: {}", saved.error().display());
    return saved;
}

Status change_sync_config(const AppState& s, const std::function<Result<bool>(SyncConfig&)>& change) {
    // The write lock is held through the save, so nobody sees, or saves, a change that did not
    // reach the file.
    auto cfg = s.config->write();
    SyncConfig next = *cfg;
    if (!TRY(change(next))) return {};
    std::lock_guard<std::mutex> one_at_a_time(*s.config_saves);
    TRY(save_sync_config(next, s.config_path));
    *cfg = std::move(next);
    return {};
}

std::string key_for_peer(const PeerInfo& p, const SyncConfig& c) {
    if (p.psk && !p.psk->empty()) return *p.psk;
    return c.psk;
}

}  // namespace tarvik::sync
