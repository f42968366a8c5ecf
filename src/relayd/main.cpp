// tarvik-relay: the relay that installations of one business meet at when they cannot reach
// each other on a local network. It keeps rooms and sealed frames, never rows or keys.
//
//   tarvik-relay [--listen ADDR:PORT] [--tls-cert FILE --tls-key FILE] [--state DIR | --nats URL]
//
// With --nats every instance keeps rooms and frames on one NATS JetStream broker, so any of
// them serves any member of any room.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "net/relay_socket.h"
#include "relayd/hub.h"
#include "relayd/nats_store.h"

using namespace tarvik;

namespace {

int usage(const char* why) {
    std::fprintf(stderr,
                 "tarvik-relay: %s\n"
                 "usage: tarvik-relay [--listen ADDR:PORT] [--tls-cert FILE --tls-key FILE] [--state DIR | --nats URL]\n",
                 why);
    return 2;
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
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--listen") {
            const char* v = value();
            if (!v) return usage("--listen needs ADDR:PORT");
            std::string_view s = v;
            const auto colon = s.rfind(':');
            if (colon == std::string_view::npos) return usage("--listen needs ADDR:PORT");
            std::string host(s.substr(0, colon));
            if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
            options.host = host;
            options.port = static_cast<std::uint16_t>(std::atoi(std::string(s.substr(colon + 1)).c_str()));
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
    const relayd::Limits limits{};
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
    auto started = net::RelayServer::start(options, handlers);
    if (!started) {
        std::fprintf(stderr, "tarvik-relay: %s\n", started.error().display().c_str());
        return 1;
    }
    server = *started;
    weak = server;
    std::function<void()> sweep;
    sweep = [&] {
        hub->sweep(relayd::Hub::Clock::now());
        if (auto s = weak.lock()) s->after(std::chrono::seconds(1), sweep);
    };
    server->after(std::chrono::seconds(1), sweep);
    const bool ipv6 = options.host.find(':') != std::string::npos;
    std::printf("Релей: %s://%s%s%s:%u/relay/ws\n", options.cert_file.empty() ? "ws" : "wss", ipv6 ? "[" : "",
                options.host.c_str(), ipv6 ? "]" : "", server->port());
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stop_signals, &sig);
    server->stop();
    hub->close();  // what waits is kept, and the next start knows this stop was clean
    return 0;
}
