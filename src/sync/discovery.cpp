#include "sync/discovery.h"

#include <atomic>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/time.h"
#include "sync/mdns.h"
#include "sync/peers.h"

namespace tarvik::sync {

namespace {

constexpr const char* kServiceType = "_tarvik-crm._tcp.local.";
constexpr const char* kUnnamedPeer = "tarvik-peer";

// A TXT string holds 255 bytes; a longer device name is cut at a character boundary.
std::string fit_txt_value(std::string_view key, std::string value) {
    const std::size_t room = 255 - key.size() - 1;
    if (value.size() <= room) return value;
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
    value.resize(cut);
    return value;
}

// The first IPv4 address (the browser lists the ones reachable from elsewhere first), else the
// first of any family.
std::optional<std::string> choose_address(const std::vector<std::string>& addresses) {
    for (const auto& a : addresses)
        if (a.find(':') == std::string::npos) return a;
    if (addresses.empty()) return std::nullopt;
    return addresses.front();
}

class Discovery {
public:
    explicit Discovery(AppState state) : state_(std::move(state)) {}

    void on_event(const mdns::BrowseEvent& event) {
        if (ended_) return;
        try {
            if (const auto* r = std::get_if<mdns::ResolvedService>(&event))
                on_resolved(*r);
            else
                on_removed(std::get<mdns::RemovedService>(event));
        } catch (const LockPoisoned&) {
            // The configuration can no longer be trusted: discovery ends for this run.
            ended_ = true;
        }
    }

private:
    void on_resolved(const mdns::ResolvedService& service) {
        const auto id = service.txt.find("id");
        if (id == service.txt.end() || id->second.empty()) return;
        if (state_.config->read()->device_id == id->second) return;
        const auto name = service.txt.find("name");
        const auto address = choose_address(service.addresses);
        if (!address) return;
        const std::string announced = join_host_port(*address, service.port);
        {
            auto cfg = state_.config->write();
            PeerInfo peer;
            if (PeerInfo* known = find_peer(cfg->peers, id->second)) {
                // Anyone can announce any id: a peer this device talks to is not moved by it. The
                // address waits as a candidate until a keyed session there succeeds.
                if (known->enabled && !announces(service, known->addr)) {
                    known->candidate_addr = announced;
                    return;
                }
                peer = *known;
                if (!known->enabled) peer.addr = announced;
            } else {
                if (cfg->peers.size() >= kMaxLearntPeers) return;
                // Found, not trusted: nothing is exchanged until the user switches it on.
                peer.id = id->second;
                peer.enabled = false;
                peer.addr = announced;
                peer.learnt_at = now_rfc3339();
            }
            peer.name = name == service.txt.end() ? std::string(kUnnamedPeer) : name->second;
            peer.online = true;
            peer.last_seen = now_rfc3339();
            upsert_peer(*cfg, std::move(peer));
        }
        (void)persist_sync_config(state_);
    }

    void on_removed(const mdns::RemovedService& service) {
        if (service.instance.empty()) return;
        {
            auto cfg = state_.config->write();
            PeerInfo* known = find_peer(cfg->peers, service.instance);
            // Only the address the peer is kept at may say it has gone.
            if (!known || service.from.empty()) return;
            auto kept = parse_peer_address(known->addr, kDefaultSyncPort);
            if (!kept || kept->host != service.from) return;
            known->online = false;
        }
        (void)persist_sync_config(state_);
    }

    // Whether `addr` is one of the addresses the service announces, at its port.
    static bool announces(const mdns::ResolvedService& service, const std::string& addr) {
        for (const auto& a : service.addresses)
            if (join_host_port(a, service.port) == addr) return true;
        return false;
    }

    AppState state_;
    std::atomic<bool> ended_ = false;
};

struct Running {
    std::shared_ptr<Discovery> discovery;
    std::unique_ptr<mdns::Responder> responder;

    ~Running() {
        // The responder's task is the one that calls into discovery: it ends first.
        responder.reset();
    }
};

}  // namespace

std::shared_ptr<void> start_discovery(AppState state) {
    std::string device_id, device_name;
    std::uint16_t port = 0;
    try {
        auto cfg = state.config->read();
        device_id = cfg->device_id;
        device_name = cfg->device_name;
        port = cfg->listen_port;
    } catch (const LockPoisoned&) {
        return nullptr;
    }
    // The probe sends nothing and needs no lock.
    const std::string address = detect_lan_address().value_or("127.0.0.1");

    mdns::ResponderOptions options;
    options.status = state.service_status;
    auto responder = mdns::Responder::start(options);
    if (!responder) {
        set_service_status(state, options.status_name, "ошибка: " + responder.error().display());
        return nullptr;
    }
    auto service = mdns::make_service(kServiceType, device_id, fmt::format("{}.local.", address), address, port,
                                      {{"id", device_id}, {"name", fit_txt_value("name", device_name)}});
    if (!service) return nullptr;
    service->auto_addresses = true;
    // Unannounced, this device still learns of the others.
    (void)(*responder)->register_service(std::move(*service));

    auto running = std::make_shared<Running>();
    running->discovery = std::make_shared<Discovery>(std::move(state));
    std::weak_ptr<Discovery> weak = running->discovery;
    auto browsing = (*responder)->browse(kServiceType, [weak](const mdns::BrowseEvent& e) {
        if (auto d = weak.lock()) d->on_event(e);
    });
    if (!browsing) return nullptr;
    running->responder = std::move(*responder);
    return running;
}

}  // namespace tarvik::sync
