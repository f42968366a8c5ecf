#pragma once
// The LAN sync connection: one WebSocket over TLS 1.3 keyed by the installations' shared key
// (an external pre-shared key, derived from the key text by a slow derivation done once for
// each text), so the key authenticates both ends and never crosses the wire.
// Each connection has its own I/O loop and is driven, blocking, by the one thread that owns it;
// the Asio and Beast code stays in sync_socket.cpp and the WebSocket link it shares with the
// relay (net/ws_link).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "net/sync_channel.h"

namespace tarvik::net {

// Frame and message limits of every connection, both ends.
inline constexpr std::size_t kSyncMaxFrame = 16u * 1024 * 1024;
inline constexpr std::size_t kSyncMaxMessage = 64u * 1024 * 1024;

class SyncSocket : public SyncChannel {
public:
    SyncSocket();
    ~SyncSocket() override;
    SyncSocket(SyncSocket&&) noexcept;
    SyncSocket& operator=(SyncSocket&&) noexcept;

    // Opens TCP to "host:port" (a missing port is 80; an IPv6 host in brackets), makes the TLS
    // handshake with `key` and the WebSocket opening handshake (path "/"). `timeout` bounds the
    // whole opening. Failure: Other "не удалось подключиться к {url}: {reason}", url being
    // sync_url(address); a TLS refusal because the two keys differ names that in the reason, and
    // one because the other device speaks an older or newer version of the protocol says so.
    static Result<SyncSocket> connect(std::string_view address, std::string_view key, std::chrono::milliseconds timeout);

    // One unfragmented text frame, flushed. Failure: Other "отправка не удалась: {}".
    Status send_text(std::string_view text) override;
    // The next text message within `timeout`; nothing when the peer closed (close frame or end
    // of stream). Pings are answered with a pong of the same payload and restart the full
    // time-out; binary messages and pongs are dropped and restart it too. Failures: Other
    // "таймаут ожидания сообщения", "ошибка чтения: {}", or the bare description when the
    // pong could not be sent.
    Result<std::optional<std::string>> recv_text(std::chrono::milliseconds timeout) override;
    // A close frame without code or reason; nothing is reported, the peer's answer not awaited.
    void close() override;
    // Every wait and send ends by `at` at the latest, pings or not, as the listener's session
    // deadline ends a served connection; the connecting side bounds its whole session with it.
    // Failures after it: "... срок сеанса истёк".
    void set_deadline(std::chrono::steady_clock::time_point at) override;

    // Address of the other end ("ip:port"), for rate limits and logs.
    std::string remote_address() const override;
    explicit operator bool() const { return impl_ != nullptr; }

    // For tests that play a misbehaving peer: raw frames the protocol itself never sends.
    Status send_ping(std::string_view payload);
    Status send_binary(std::string_view payload);

    struct Impl;
    explicit SyncSocket(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// "wss://{address}/" as error texts show it.
std::string sync_url(std::string_view address);

// The listener of the LAN sync server, on its own threads.
class SyncListener {
public:
    struct Options {
        std::string bind_host = "0.0.0.0";
        std::uint16_t port = 0;  // 0: the system picks one (tests)
        // The key a new connection must be keyed with, read anew for each handshake.
        std::function<std::string()> key;
        // At most this many keyed sessions at once; a further connection is closed once its
        // handshake is done.
        unsigned max_sessions = 16;
        // Connections whose keyed handshake is not done yet (openings) have places of their own,
        // apart from the sessions': so many from one address, so many in all. When all are
        // taken, the oldest opening of the address holding the most gives way to a new one
        // from an address that completed a keyed handshake within the hour, or from one that
        // holds fewer; openings of such proven addresses give way to none.
        unsigned max_openings = 32;
        unsigned max_openings_per_address = 4;
        // Each session ends after this long, whatever it is doing.
        std::chrono::milliseconds session_deadline = std::chrono::minutes(5);
        // A TLS or WebSocket opening must be done within this.
        std::chrono::milliseconds handshake_timeout = std::chrono::seconds(10);
        // Addresses whose openings failed (a wrong key, no keyed handshake within the handshake
        // time, or giving way to another) `max_failures` times within `failure_window` are
        // refused without a handshake until the window has passed.
        unsigned max_failures = 5;
        std::chrono::milliseconds failure_window = std::chrono::minutes(1);
        // A refused connection is left unanswered this long before it is closed, so that
        // retrying costs time; at most `max_held` at once, further ones are closed at once.
        std::chrono::milliseconds refusal_delay = std::chrono::seconds(2);
        unsigned max_held = 256;
    };
    // Runs `session` on a thread of its own for each connection that completed both
    // handshakes. Failure to bind: Other "не удалось открыть порт {}: {}".
    static Result<std::shared_ptr<SyncListener>> start(Options options, std::function<void(SyncSocket&)> session);
    ~SyncListener();
    std::uint16_t port() const;
    // Counts a failure of the peer at `remote` (an address as remote_address() gives it) against
    // the same limit as failed openings: the server calls it for refused hellos and joins.
    void note_failure(std::string_view remote);
    // Stops accepting and waits for the running sessions to end (their deadline bounds it).
    void stop();

    struct Impl;

private:
    explicit SyncListener(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace tarvik::net
