#pragma once
// The one WebSocket link under the LAN sync and the relay, for the translation units of net/
// that speak Asio and Beast: Beast's WebSocket over a TCP socket with TLS or without it, one
// type either way; its limits and keep-alive pings; the opening of a client connection within
// a deadline; operations driven, blocking, from the thread that owns the connection.
// The TLS contexts (a pre-shared key for the sync, certificates for the relay) stay with their
// users.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/address.h"

// The names the WebSocket code of net/ writes these libraries by.
namespace tarvik::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
}  // namespace tarvik::net

namespace tarvik::net::ws {

using Clock = std::chrono::steady_clock;

// A bare socket of one I/O context: every link runs on a context of its own or its server's.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using TlsLayer = ssl::stream<Socket&>;

// The one way another thread may end a connection: shutdown(2) on its descriptor, which wakes
// whatever waits on it. The owner closes the descriptor under the same lock, so a number reused
// in the meantime is never touched.
struct Cutoff {
    std::mutex mu;
    int fd = -1;
    std::atomic<bool> cut{false};
    // The TLS hello has arrived, so a keyed opening is about to finish (the sync listener's).
    std::atomic<bool> greeted{false};

    void attach(Socket& s);
    void drop(Socket& s);
    void forget();
    void cut_now();
};

// Follows the bytes read after the opening handshake's header block frame by frame, so that a
// frame announcing more than the limit fails as soon as its header arrives. Beast limits only
// whole messages.
class FrameScan {
public:
    bool feed(const unsigned char* p, std::size_t n, std::size_t max_frame);

private:
    enum class Phase { Http, Header, Payload };
    Phase phase_ = Phase::Http;
    int matched_ = 0;
    std::array<unsigned char, 14> head_{};
    std::size_t have_ = 0;
    std::uint64_t remaining_ = 0;
};

// What a link takes and keeps up, both ends alike.
struct Limits {
    std::size_t max_message = 0;
    // Frames announcing more fail at their header (0: only the message limit).
    std::size_t max_frame = 0;
    // After this long without a frame a ping goes out, and no answer ends the link (a dropped
    // network); Beast's own opening and closing times apply then too. Zero: none of Beast's
    // timers, the owner bounds every wait itself.
    std::chrono::seconds keep_alive{0};
    // Long messages in frames of Beast's write buffer, or each message one frame.
    bool fragment = true;
    // After the close frame: end TLS and TCP in turn and wait for the other end (Beast's way),
    // or close the socket at once without waiting for a peer that may read nothing.
    bool drop_on_close = false;
};

using Erased = asio::any_completion_handler<void(beast::error_code, std::size_t)>;

// The layer under Beast's WebSocket: a TCP socket, with TLS over it when the link was made with
// a context. It scans the frames read against the frame limit, notes failed writes (a pong that
// could not be sent) and, when asked to, ends the connection at once when Beast tears it down.
// Operations are erased on the way down, so the TLS stream's are compiled once rather than once
// for each of Beast's.
class Stream {
public:
    using executor_type = Socket::executor_type;

    Stream(asio::io_context& io, ssl::context* tls);
    // An accepted connection.
    Stream(Socket socket, ssl::context* tls);
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    // Beast's get_lowest_layer() reaches the socket through this, TLS or not.
    Socket& next_layer() noexcept { return socket_; }
    const Socket& next_layer() const noexcept { return socket_; }
    Socket& socket() noexcept { return socket_; }
    bool secure() const noexcept { return tls_.has_value(); }
    TlsLayer& tls() { return *tls_; }
    const std::shared_ptr<Cutoff>& cutoff() const { return cutoff_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto handler, asio::mutable_buffer b) { start_read(b, Erased(std::move(handler))); }, token,
            first_buffer(buffers));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        std::size_t n = 0;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && n < gather_.size();
             ++it)
            gather_[n++] = asio::const_buffer(*it);
        gathered_ = n;
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto handler) { start_write(Erased(std::move(handler))); }, token);
    }

    void set_limits(const Limits& limits) {
        max_frame_ = limits.max_frame;
        drop_on_close_ = limits.drop_on_close;
    }
    bool drops_on_close() const { return drop_on_close_; }
    // Shuts the socket down and closes it, under the cutoff's lock.
    void drop() { cutoff_->drop(socket_); }
    // After the socket is open: from now on another thread may cut it.
    void attach() { cutoff_->attach(socket_); }

    bool write_failed = false;

private:
    template <class Buffers>
    static asio::mutable_buffer first_buffer(const Buffers& buffers) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            asio::mutable_buffer b(*it);
            if (b.size() > 0) return b;
        }
        return {};
    }
    void start_read(asio::mutable_buffer b, Erased h);
    void start_write(Erased h);

    std::shared_ptr<Cutoff> cutoff_ = std::make_shared<Cutoff>();
    Socket socket_;
    std::optional<TlsLayer> tls_;
    std::size_t max_frame_ = 0;
    bool drop_on_close_ = false;
    FrameScan scan_;
    // What Beast hands a write: a frame's header and its payload, seldom more.
    std::array<asio::const_buffer, 16> gather_{};
    std::size_t gathered_ = 0;
};

// Beast's close ends here: at once, or TLS's close and TCP's in turn.
template <class Handler>
void async_teardown(beast::role_type role, Stream& s, Handler&& handler) {
    if (s.drops_on_close()) {
        s.drop();
        asio::post(s.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), beast::error_code{}));
        return;
    }
    if (s.secure()) {
        beast::async_teardown(role, s.tls(), std::forward<Handler>(handler));
    } else {
        websocket::async_teardown(role, s.socket(), std::forward<Handler>(handler));
    }
}

using WebSocket = websocket::stream<Stream>;

// The limits on both layers, and Beast's timers as `limits.keep_alive` says.
void configure(WebSocket& ws, beast::role_type role, const Limits& limits);

// "ip:port", "[v6]:port" for IPv6.
std::string endpoint_text(const tcp::endpoint& ep);

enum class Ended { Done, TimedOut, Expired, Cut };

struct Outcome {
    Ended how = Ended::Done;
    beast::error_code ec;
    bool ok() const { return how == Ended::Done && !ec; }
};

// Runs one operation of a link at a time on its I/O context, on the calling thread, until it
// completes or its time runs out; then the socket is dropped, which ends the operation.
class Driver {
public:
    Driver(asio::io_context& io, Stream& stream) : io_(io), stream_(stream), timer_(io) {}

    // The one completion of every operation run below, so that each of Beast's operations is
    // compiled once.
    struct Completion {
        Driver* driver;
        void operator()(beast::error_code ec, std::size_t = 0) const { driver->complete(ec); }
        void operator()(beast::error_code ec, const tcp::endpoint&) const { driver->complete(ec); }
    };

    template <class Start>
    Outcome run(Clock::time_point until, Start&& start) {
        if (auto early = prepare(until)) return *early;
        start(Completion{this});
        return wait();
    }

    // Every operation ends by this at the latest (Expired after it).
    Clock::time_point hard_deadline = Clock::time_point::max();
    // The end of the operation under way; a ping moves it.
    Clock::time_point wait_until{};

private:
    struct TimerDone {
        Driver* driver;
        void operator()(beast::error_code) const { driver->on_timer(); }
    };
    std::optional<Outcome> prepare(Clock::time_point until);
    Outcome wait();
    void complete(beast::error_code ec);
    void on_timer();

    asio::io_context& io_;
    Stream& stream_;
    asio::steady_timer timer_;
    Outcome op_;
    bool op_done_ = false;
    bool timer_done_ = false;
};

// How far a client's opening came.
enum class Stage { Lookup, Connect, Tls, Upgrade };
struct Opening {
    Stage stage = Stage::Upgrade;
    Outcome out;
    // The lookup found nothing, without an error of its own.
    bool no_address = false;
    // The TLS handshake finished but `accept_tls` refused it.
    bool refused = false;
    bool ok() const { return out.ok() && !no_address && !refused; }
};

// A client's opening, all by `until`: the lookup (a name on a thread of its own, left behind
// when time runs out; numeric addresses need none), TCP (without delayed sends: the messages
// are small and meant to go at once), the TLS handshake when the link has TLS, checked by
// `accept_tls` when given, and the WebSocket handshake to `host_header` and `target`.
Opening open_client(Driver& driver, WebSocket& ws, const HostPort& to, const std::string& host_header,
                    const std::string& target, Clock::time_point until,
                    const std::function<bool()>& accept_tls = nullptr);

}  // namespace tarvik::net::ws
