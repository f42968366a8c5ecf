/*
 * Wires a hub and a socket server together so that tests can reach a relay by URL. Server events
 * go to the hub, and the hub's sends, closes and deferred tasks go back through the server. The
 * state folder outlives the object, so a second relay on it acts as a restart.
 */
#pragma once
// The relay server in the test process: the rooms of relayd::Hub behind the real WebSocket
// listener on a loopback port, plain ws://.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "net/relay_socket.h"
#include "relayd/hub.h"

namespace tarvik::test {

class InProcessRelay {
public:
    explicit InProcessRelay(const std::filesystem::path& state, relayd::Limits limits = {},
                            net::RelayServer::Options options = {}) {
        auto store = relayd::open_sqlite_store(state);
        EXPECT_TRUE(store);
        // The callbacks look up server_ when they run, which lets the hub be built before the
        // server exists.
        hub_ = std::make_shared<relayd::Hub>(
            std::move(*store), limits, [this](std::uint64_t c, std::string t) { server_->send(c, std::move(t)); },
            [this](std::uint64_t c) { server_->close_peer(c); },
            [this](std::function<void()> task) { server_->defer(std::move(task)); });
        net::RelayServer::Handlers h;
        h.on_open = [this](std::uint64_t c, std::string r) { hub_->opened(c, std::move(r), relayd::Hub::Clock::now()); };
        h.on_text = [this](std::uint64_t c, std::string t) { hub_->received(c, t, relayd::Hub::Clock::now()); };
        h.on_closed = [this](std::uint64_t c) { hub_->closed(c); };
        h.on_drained = [this](std::uint64_t c) { hub_->drained(c); };
        auto s = net::RelayServer::start(options, h);
        EXPECT_TRUE(s) << (s ? "" : s.error().display());
        server_ = *s;
    }
    // The server stops first because its handlers call into the hub.
    ~InProcessRelay() {
        server_->stop();
        hub_->close();
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(server_->port()) + "/relay/ws"; }
    std::uint16_t port() const { return server_->port(); }
    // Runs the hub's sweep as if `ahead` had passed.
    void sweep(std::chrono::seconds ahead) {
        // Queued on the server and not waited for, so a test must give the sweep time to run.
        server_->after(std::chrono::milliseconds(0), [this, ahead] { hub_->sweep(relayd::Hub::Clock::now() + ahead); });
    }

private:
    std::shared_ptr<relayd::Hub> hub_;
    std::shared_ptr<net::RelayServer> server_;
};

}  // namespace tarvik::test
