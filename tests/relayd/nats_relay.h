/*
 * Starts a broker as a child process and connects relays to it, so several relays can share the
 * rooms of one broker. A relay's socket events go to its hub, and the hub answers through the
 * server. Arrivals from the broker take another way in: the store's wake callback defers a
 * delivery onto the server. A broker has to be up before a relay is built on its URL, and either
 * one aborts the process if it cannot start.
 */
#pragma once
// A real NATS JetStream broker for the relay's tests and benchmark: `nats-server -js` on a free
// loopback port with its store in a temporary folder, killed at the end; and a relay instance
// in this process whose rooms live on that broker, plain ws:// on loopback.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "support/test_support.h"
#include "net/relay_socket.h"
#include "relayd/hub.h"
#include "relayd/nats_store.h"

namespace tarvik::test {


// A single connection attempt, closed at once; a refusal simply means "not yet" to the caller's
// loop.
inline bool port_answers(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A started program's own output stays out of the test's.
inline void quiet_child() {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
    }
}

class NatsBroker {
public:
    // The port and both strings are settled before the fork, so parent and child agree on them and
    // the child has little left to do before exec.
    explicit NatsBroker(const std::filesystem::path& store_dir) : port_(free_loopback_port()) {
        const std::string port = std::to_string(port_);
        const std::string dir = store_dir.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            quiet_child();
            ::execl("/usr/sbin/nats-server", "nats-server", "-js", "-a", "127.0.0.1", "-p", port.c_str(), "-sd",
                    dir.c_str(), "--no_advertise", static_cast<char*>(nullptr));
            // Reached only when exec fails. _Exit leaves without running the exit handlers or
            // flushing the buffers copied from the test process.
            std::_Exit(127);
        }
        // Tries every 20 ms for up to ten seconds, since the broker needs a moment before it
        // listens.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!port_answers(port_) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!port_answers(port_)) {
            std::fprintf(stderr, "nats-server did not start\n");
            std::abort();
        }
    }
    ~NatsBroker() {
        // The guard matters: after a failed fork pid_ is -1, and kill(-1) would signal every
        // process this user may signal. waitpid then reaps the child so no zombie stays.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

private:
    std::uint16_t port_;
    pid_t pid_ = -1;
};

class NatsRelay {
public:
    NatsRelay(const std::string& nats_url, relayd::Limits limits = {}, net::RelayServer::Options options = {}) {
        relayd::NatsOptions n;
        n.url = nats_url;
        n.wake = [this] {
            server_->defer([this] {
                // hub_ stays null until the store has opened, and a wake may come before that.
                if (hub_) hub_->deliver_arrivals();
            });
        };
        net::RelayServer::Handlers h;
        h.on_open = [this](std::uint64_t c, std::string r) { hub_->opened(c, std::move(r), relayd::Hub::Clock::now()); };
        h.on_text = [this](std::uint64_t c, std::string t) { hub_->received(c, t, relayd::Hub::Clock::now()); };
        h.on_closed = [this](std::uint64_t c) { hub_->closed(c); };
        h.on_drained = [this](std::uint64_t c) { hub_->drained(c); };
        // Test members all come from loopback addresses, so the limits are raised to at least
        // 8192; a larger value from the caller is kept.
        options.max_per_address = std::max<std::size_t>(options.max_per_address, 8192);
        options.max_connections = std::max<std::size_t>(options.max_connections, 8192);
        auto s = net::RelayServer::start(options, h);
        if (!s) {
            std::fprintf(stderr, "%s\n", s.error().display().c_str());
            std::abort();
        }
        server_ = *s;
        // Opened on the server's thread, so no frame or connection meets a half-made hub.
        std::promise<std::string> made;
        // Capturing locals by reference works because the constructor waits on the future below
        // until this task has set it. An empty string means success, anything else is the error
        // text.
        server_->after(std::chrono::milliseconds(0), [&] {
            auto store = relayd::open_nats_store(n, limits);
            if (!store) return made.set_value(store.error().display());
            hub_ = std::make_shared<relayd::Hub>(
                std::move(*store), limits,
                [this](std::uint64_t c, std::string t) { server_->send(c, std::move(t)); },
                [this](std::uint64_t c) { server_->close_peer(c); });
            made.set_value("");
        });
        const std::string failed = made.get_future().get();
        if (!failed.empty()) {
            std::fprintf(stderr, "%s\n", failed.c_str());
            std::abort();
        }
    }
    ~NatsRelay() {
        // Handlers use hub_, so the server has to stop before the hub is released.
        server_->stop();
        hub_.reset();
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(server_->port()) + "/relay/ws"; }
    const relayd::Hub::Counters& counters() const { return hub_->counters(); }

private:
    std::shared_ptr<relayd::Hub> hub_;
    std::shared_ptr<net::RelayServer> server_;
};

}  // namespace tarvik::test
