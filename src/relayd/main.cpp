// tarvik-relay: the relay that installations of one business meet at when they cannot reach
// each other on a local network. It keeps rooms and sealed frames, never rows or keys.
//
//   tarvik-relay [--listen ADDR:PORT] [--tls-cert FILE --tls-key FILE] [--state DIR | --nats URL]
//                [--max-memory MIB] [--queue-cap MIB] [--max-connections N] [--per-address N]
//                [--max-rooms N] [--rooms-per-hour N] [--room-idle TIME]
//
// With --nats every instance keeps rooms and frames on one NATS JetStream broker, so any of
// them serves any member of any room.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/address.h"
#include "net/relay_socket.h"
#include "relayd/hub.h"
#include "relayd/nats_store.h"

using namespace tarvik;

namespace {

int usage(std::string_view why) {
    std::fprintf(stderr,
                 "tarvik-relay: %.*s\n"
                 "usage: tarvik-relay [--listen ADDR:PORT] [--tls-cert FILE --tls-key FILE] [--state DIR | --nats URL]\n"
                 "                    [--max-memory MIB] [--queue-cap MIB] [--max-connections N] [--per-address N]\n"
                 "                    [--max-rooms N] [--rooms-per-hour N] [--room-idle TIME (30d, 12h, 90s)]\n",
                 static_cast<int>(why.size()), why.data());
    return 2;
}

// A whole number from `low` to `high`, digits only.
std::optional<std::uint64_t> number(std::string_view s, std::uint64_t low, std::uint64_t high) {
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (n < low || n > high) return std::nullopt;
    return n;
}

// "90s", "15m", "12h", "30d", or bare seconds.
std::optional<std::chrono::seconds> duration(std::string_view s) {
    std::uint64_t unit = 1;
    if (!s.empty()) {
        switch (s.back()) {
            case 's': unit = 1; break;
            case 'm': unit = 60; break;
            case 'h': unit = 3600; break;
            case 'd': unit = 86400; break;
            default: unit = 0;
        }
        if (unit) s.remove_suffix(1);
        else unit = 1;
    }
    auto n = number(s, 1, 3650ull * 86400 / unit);
    if (!n) return std::nullopt;
    return std::chrono::seconds(*n * unit);
}

// Every connection is a descriptor: the soft limit goes up to the hard one.
std::uint64_t raise_descriptor_limit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
    if (r.rlim_cur < r.rlim_max) {
        rlimit want = r;
        want.rlim_cur = r.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &want) == 0) r = want;
    }
    return r.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : static_cast<std::uint64_t>(r.rlim_cur);
}

std::filesystem::path default_state_dir() {
    if (const char* s = std::getenv("XDG_STATE_HOME"); s && *s) return std::filesystem::path(s) / "tarvik-relay";
    if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".local/state/tarvik-relay";
    return "tarvik-relay-state";
}

}  // namespace

int main(int argc, char** argv) {
    net::RelayServer::Options options;
    options.port = 7655;
    std::filesystem::path state = default_state_dir();
    std::string nats_url;
    relayd::Limits limits{};
    std::size_t max_memory = 256u << 20;
    std::optional<std::size_t> queue_cap;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--listen") {
            const char* v = value();
            if (!v) return usage("--listen needs ADDR:PORT");
            auto read = net::parse_host_port(v, std::nullopt);
            if (!read)
                return usage(std::string("--listen ADDR:PORT: the port must be a number from 1 to 65535, not \"") + v +
                             "\"");
            options.host = std::move(read->host);
            options.port = read->port;
        } else if (a == "--tls-cert") {
            const char* v = value();
            if (!v) return usage("--tls-cert needs a file");
            options.cert_file = v;
        } else if (a == "--tls-key") {
            const char* v = value();
            if (!v) return usage("--tls-key needs a file");
            options.key_file = v;
        } else if (a == "--state") {
            const char* v = value();
            if (!v) return usage("--state needs a folder");
            state = v;
        } else if (a == "--nats") {
            const char* v = value();
            if (!v) return usage("--nats needs nats://HOST:PORT");
            nats_url = v;
        } else if (a == "--max-memory" || a == "--queue-cap" || a == "--max-connections" || a == "--per-address" ||
                   a == "--max-rooms" || a == "--rooms-per-hour") {
            const char* v = value();
            const bool mib = a == "--max-memory" || a == "--queue-cap";
            auto n = v ? number(v, 1, mib ? 1u << 20 : 1u << 30) : std::nullopt;
            if (!n) return usage(std::string(a) + " needs a whole number" + (mib ? " of MiB" : "") + " above 0");
            if (a == "--max-memory") max_memory = static_cast<std::size_t>(*n) << 20;
            else if (a == "--queue-cap") queue_cap = static_cast<std::size_t>(*n) << 20;
            else if (a == "--max-connections") options.max_connections = *n;
            else if (a == "--per-address") options.max_per_address = *n;
            else if (a == "--max-rooms") limits.max_rooms = *n;
            else limits.rooms_per_hour = *n;
        } else if (a == "--room-idle") {
            const char* v = value();
            auto d = v ? duration(v) : std::nullopt;
            if (!d) return usage("--room-idle needs a time such as 30d, 12h, 15m or 90s");
            limits.room_idle = *d;
        } else {
            return usage(("unknown argument " + std::string(a)).c_str());
        }
    }

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::shared_ptr<net::RelayServer> server;
    std::weak_ptr<net::RelayServer> weak;
    std::weak_ptr<relayd::Hub> weak_hub;
    // The memory bound: half for the send queues together, a quarter for frames waiting for
    // their commit, the rest for reading and the store. One queue holds at least two frames.
    if (max_memory < (16u << 20)) return usage("--max-memory must be at least 16 MiB");
    options.max_queued_total = max_memory / 2;
    limits.pending_bytes = max_memory / 4;
    options.max_queue = std::min(queue_cap.value_or(16u << 20), options.max_queued_total);
    if (options.max_queue < (1u << 20)) return usage("--queue-cap must be at least 1 MiB");
    limits.max_frame = std::min(limits.max_frame, options.max_queue / 2);
    limits.replay_page = std::min(limits.replay_page, options.max_queue / 4);
    // Descriptors besides connections: the store, the broker, the 503 answers and a margin.
    const std::uint64_t descriptors = raise_descriptor_limit();
    const std::uint64_t spare = options.busy_answers + 64;
    options.max_connections = static_cast<std::size_t>(
        std::min<std::uint64_t>(options.max_connections, descriptors > spare + 16 ? descriptors - spare : 16));
    options.max_per_address = std::min(options.max_per_address, options.max_connections);
    Result<std::unique_ptr<relayd::Store>> store = std::unique_ptr<relayd::Store>();
    if (nats_url.empty()) {
        store = relayd::open_sqlite_store(state);
    } else {
        relayd::NatsOptions n;
        n.url = nats_url;
        // Frames from the broker are forwarded on the server's thread, with the hub's other work.
        n.wake = [&weak, &weak_hub] {
            auto s = weak.lock();
            if (!s) return;
            s->defer([&weak_hub] {
                if (auto h = weak_hub.lock()) h->deliver_arrivals();
            });
        };
        store = relayd::open_nats_store(n, limits);
    }
    if (!store) {
        std::fprintf(stderr, "tarvik-relay: %s\n", store.error().display().c_str());
        return 1;
    }
    auto hub = std::make_shared<relayd::Hub>(
        std::move(*store), limits,
        [&weak](std::uint64_t conn, std::string text) {
            if (auto s = weak.lock()) s->send(conn, std::move(text));
        },
        [&weak](std::uint64_t conn) {
            if (auto s = weak.lock()) s->close_peer(conn);
        },
        [&weak](std::function<void()> task) {
            if (auto s = weak.lock()) s->defer(std::move(task));
        });
    weak_hub = hub;
    net::RelayServer::Handlers handlers;
    handlers.on_open = [hub](std::uint64_t c, std::string remote) {
        hub->opened(c, std::move(remote), relayd::Hub::Clock::now());
    };
    handlers.on_text = [hub](std::uint64_t c, std::string text) {
        hub->received(c, text, relayd::Hub::Clock::now());
    };
    handlers.on_closed = [hub](std::uint64_t c) { hub->closed(c); };
    handlers.on_drained = [hub](std::uint64_t c) { hub->drained(c); };
    auto started = net::RelayServer::start(options, handlers);
    if (!started) {
        std::fprintf(stderr, "tarvik-relay: %s\n", started.error().display().c_str());
        return 1;
    }
    server = *started;
    weak = server;
    std::function<void()> sweep;
    int sweeps = 0;
    sweep = [&] {
        hub->sweep(relayd::Hub::Clock::now());
        // Memory freed by a dropped queue or a long replay goes back to the system.
        if (++sweeps % 10 == 0) malloc_trim(0);
        if (auto s = weak.lock()) s->after(std::chrono::seconds(1), sweep);
    };
    server->after(std::chrono::seconds(1), sweep);
    const bool ipv6 = options.host.find(':') != std::string::npos;
    std::printf("Релей: %s://%s%s%s:%u/relay/ws\n", options.cert_file.empty() ? "ws" : "wss", ipv6 ? "[" : "",
                options.host.c_str(), ipv6 ? "]" : "", server->port());
    const auto idle = limits.room_idle.count();
    std::printf("Пределы: память %zu МиБ (очередь соединения %zu МиБ, кадр до %zu байт); соединений %zu, "
                "с одного адреса %zu; дескрипторов %llu; комнат %zu, новых с адреса %zu в час; "
                "комната без дела освобождается через %lld с\n",
                max_memory >> 20, options.max_queue >> 20, hub->max_frame(), options.max_connections,
                options.max_per_address, static_cast<unsigned long long>(descriptors), limits.max_rooms,
                limits.rooms_per_hour, static_cast<long long>(idle));
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stop_signals, &sig);
    server->stop();
    hub->close();  // what waits is kept, and the next start knows this stop was clean
    return 0;
}
