#pragma once
// The WebSocket connection to a relay, on the client side and on the relay's own side: text
// messages both ways, served by one I/O thread per connection (client) or per server. "wss" is
// TLS with the certificate and host name checked against the system's roots and, when given, a
// CA file of the relay's own; plain "ws" only to a loopback host. The Asio and Beast code stays
// in relay_socket.cpp and the WebSocket link it shares with the sync (net/ws_link).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarvik::net {

inline constexpr std::size_t kRelayMaxMessage = 8u * 1024 * 1024;

struct RelayUrl {
    bool tls = true;
    std::string host;  // without brackets
    std::string port;
    std::string target;  // path and query, "/" at least
};
// "wss://host[:port]/path" or "ws://…" (the latter only to a loopback host); the error names
// what is wrong with it.
Result<RelayUrl> parse_relay_url(std::string_view url);

class RelayConnection {
public:
    struct Handlers {
        // Each received text message, on the connection's thread, in order.
        std::function<void(std::string)> on_text;
        // Once, when the connection has ended: empty for a close by the other end, else the reason.
        std::function<void(std::string)> on_closed;
    };

    // Opens TCP, TLS (for wss) and the WebSocket handshake within `timeout`; then reads on a
    // thread of its own. Failure: Other "не удалось подключиться к релею {url}: {reason}".
    static Result<std::shared_ptr<RelayConnection>> open(std::string_view url, const std::string& ca_file,
                                                         std::chrono::milliseconds timeout, Handlers handlers);
    ~RelayConnection();

    // Queued and written in order, from any thread. False once the connection has ended.
    bool send(std::string text);
    // A close frame, from any thread; on_closed follows.
    void close();

    struct Impl;

private:
    explicit RelayConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

// The relay's listening side: every accepted connection gets an id and its messages go to the
// handlers on the server's thread; `send` and `close_peer` may be called from any thread (on the
// server's thread `send` starts writing at once).
class RelayServer {
public:
    struct Options {
        std::string host = "127.0.0.1";
        std::uint16_t port = 0;  // 0: the system picks one
        std::string cert_file;   // both set: wss; both empty: ws, loopback only
        std::string key_file;
        std::string path = "/relay/ws";
        // Sockets from accept on, handshakes included, and of those one address's share.
        std::size_t max_connections = 1024;
        std::size_t max_per_address = 64;
        // Past the caps a few more are answered HTTP 503 (Retry-After) rather than cut.
        std::size_t busy_answers = 64;
        std::chrono::milliseconds opening_time{10000};  // TCP accept to WebSocket upgrade
        // One connection's unsent bytes: a peer that does not read past this is dropped; and the
        // total over every connection, past which the one holding most is dropped.
        std::size_t max_queue = 16u << 20;
        std::size_t max_queued_total = 128u << 20;
    };
    struct Handlers {
        std::function<void(std::uint64_t conn, std::string remote)> on_open;
        std::function<void(std::uint64_t conn, std::string text)> on_text;
        std::function<void(std::uint64_t conn)> on_closed;
        // The connection's send queue has emptied.
        std::function<void(std::uint64_t conn)> on_drained;
    };
    static Result<std::shared_ptr<RelayServer>> start(Options options, Handlers handlers);
    ~RelayServer();
    std::uint16_t port() const;
    bool send(std::uint64_t conn, std::string text);
    void close_peer(std::uint64_t conn);
    // Runs `task` on the server's thread after `delay` (the relay's own timers).
    void after(std::chrono::milliseconds delay, std::function<void()> task);
    // Runs `task` on the server's thread after what is already waiting there.
    void defer(std::function<void()> task);
    void stop();

    struct Impl;

private:
    explicit RelayServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace tarvik::net
