// The HTTP/1.1 wire side of the loopback servers. This is the one translation unit that
// includes Beast for HTTP; everything else sees the plain records of http.h.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <strings.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>

#include <fmt/format.h>

#include "net/address.h"
#include "net/http.h"
#include "net/runtime_impl.h"

namespace tarvik::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
constexpr auto kTuple = asio::as_tuple(use_awaitable);

const std::string* HttpRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return &v;
    return nullptr;
}

HttpResponse HttpResponse::json(int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", "application/json");
    return r;
}

HttpResponse HttpResponse::text(int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    return r;
}

HttpResponse HttpResponse::empty(int status) {
    HttpResponse r;
    r.status = status;
    return r;
}

bool is_loopback_host(std::string_view host, std::uint16_t port) {
    auto read = parse_host_port(host, 80, false);
    if (!read) return false;
    const std::string& name = read->host;
    const bool loopback_name = name == "127.0.0.1" || name == "::1" || strcasecmp(name.c_str(), "localhost") == 0;
    return loopback_name && read->port == port;
}

namespace {

// Hand-off point between the connection's coroutine and whoever answers the request: a reply,
// or the head of a stream followed by chunks. The coroutine sleeps on the timer until woken.
struct Exchange {
    explicit Exchange(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}

    std::mutex mu;
    asio::steady_timer timer;
    std::optional<HttpResponse> response;
    bool streaming = false;
    std::deque<std::string> chunks;
    bool stream_closed = false;
    bool aborted = false;
    std::atomic<bool> peer_gone{false};
    // A body in pieces (start_body): `chunks` holds them, `queued` their bytes not yet taken by
    // the client; its writer waits on `room` while the client lags.
    bool pieces = false;
    bool chunked_ok = false;  // HTTP/1.1 and not HEAD, set by the session before the handler runs
    std::size_t queued = 0;
    bool body_done = false;
    bool body_cut = false;
    std::condition_variable room;

    void wake() {
        asio::post(timer.get_executor(), [this, keep = keep_alive.lock()] {
            if (keep) timer.cancel();
        });
    }
    std::weak_ptr<Exchange> keep_alive;
};

class StreamImpl : public EventStream {
public:
    explicit StreamImpl(std::shared_ptr<Exchange> x) : x_(std::move(x)) {}
    ~StreamImpl() override { close(); }
    bool send(std::string chunk) override {
        if (x_->peer_gone) return false;
        {
            std::lock_guard lk(x_->mu);
            if (x_->stream_closed) return false;
            x_->chunks.push_back(std::move(chunk));
        }
        x_->wake();
        return true;
    }
    void close() override {
        {
            std::lock_guard lk(x_->mu);
            if (x_->stream_closed) return;
            x_->stream_closed = true;
        }
        x_->wake();
    }

private:
    std::shared_ptr<Exchange> x_;
};

// The pieces of a body, handed to the connection as they come.
class BodyImpl : public BodyStream {
public:
    explicit BodyImpl(std::shared_ptr<Exchange> x) : x_(std::move(x)) {}
    ~BodyImpl() override {
        {
            std::lock_guard lk(x_->mu);
            if (x_->body_done) return;
            x_->body_cut = true;
        }
        x_->wake();
    }
    bool write(std::string piece) override {
        {
            std::unique_lock lk(x_->mu);
            x_->room.wait(lk, [&] { return x_->peer_gone || x_->queued < kBodyQueueBytes; });
            if (x_->peer_gone) return false;
            if (piece.empty()) return true;
            x_->queued += piece.size();
            x_->chunks.push_back(std::move(piece));
        }
        x_->wake();
        return true;
    }
    void finish() override {
        {
            std::lock_guard lk(x_->mu);
            x_->body_done = true;
        }
        x_->wake();
    }

private:
    std::shared_ptr<Exchange> x_;
};

// The pieces gathered into one reply, where the request cannot take chunks.
class GatheredBody : public BodyStream {
public:
    GatheredBody(std::shared_ptr<Responder> to, HttpResponse head) : to_(std::move(to)), head_(std::move(head)) {}
    ~GatheredBody() override {
        if (to_) to_->abort();
    }
    bool write(std::string piece) override {
        head_.body += piece;
        return true;
    }
    void finish() override {
        std::exchange(to_, nullptr)->reply(std::move(head_));
    }

private:
    std::shared_ptr<Responder> to_;
    HttpResponse head_;
};

class ResponderImpl : public Responder, public std::enable_shared_from_this<ResponderImpl> {
public:
    explicit ResponderImpl(std::shared_ptr<Exchange> x) : x_(std::move(x)) {}
    ~ResponderImpl() override {
        // A handler that dropped its responder without answering must not hang the connection.
        std::lock_guard lk(x_->mu);
        if (!x_->response) {
            x_->response = HttpResponse::text(500, "no reply");
            x_->wake();
        }
    }
    void reply(HttpResponse r) override {
        {
            std::lock_guard lk(x_->mu);
            if (x_->response) return;
            x_->response = std::move(r);
        }
        x_->wake();
    }
    std::shared_ptr<EventStream> start_stream(HttpResponse head) override {
        {
            std::lock_guard lk(x_->mu);
            if (x_->response) return nullptr;
            x_->response = std::move(head);
            x_->streaming = true;
        }
        x_->wake();
        return std::make_shared<StreamImpl>(x_);
    }
    std::unique_ptr<BodyStream> start_body(HttpResponse head) override {
        {
            std::lock_guard lk(x_->mu);
            if (x_->response) return nullptr;
            if (x_->chunked_ok) {
                x_->response = std::move(head);
                x_->pieces = true;
            }
        }
        if (!x_->pieces) return std::make_unique<GatheredBody>(shared_from_this(), std::move(head));
        x_->wake();
        return std::make_unique<BodyImpl>(x_);
    }
    void abort() override {
        {
            std::lock_guard lk(x_->mu);
            if (x_->response) return;
            x_->response.emplace();
            x_->aborted = true;
        }
        x_->wake();
    }

private:
    std::shared_ptr<Exchange> x_;
};

// What the server knows of one open connection. `socket` is touched only on `ex`, the
// connection's own strand; `place` and `at` only under ServerShared::mu.
struct Connection {
    explicit Connection(asio::any_io_executor e) : ex(std::move(e)) {}
    asio::any_io_executor ex;
    tcp::socket* socket = nullptr;
    enum class Place { None, Counted, Unkeyed } place = Place::None;
    std::list<std::shared_ptr<Connection>>::iterator at;
};

struct ServerShared {
    HttpHandler handler;
    HttpServerOptions options;
    std::mutex mu;
    std::size_t counted = 0;                          // held against max_connections
    std::list<std::shared_ptr<Connection>> unkeyed;  // oldest first
};

// One of the server's open connections, held for as long as its session lives.
class ConnectionSlot {
public:
    // Takes a place for a connection just accepted: without a head check, one of the counted
    // places if there is one left; with it, an unkeyed place, closing the oldest unkeyed
    // connection when all are taken.
    ConnectionSlot(std::shared_ptr<ServerShared> shared, asio::any_io_executor ex)
        : shared_(std::move(shared)), conn_(std::make_shared<Connection>(std::move(ex))) {
        const auto& opt = shared_->options;
        std::shared_ptr<Connection> evicted;
        {
            std::lock_guard lk(shared_->mu);
            if (!opt.check_head) {
                if (shared_->counted >= opt.max_connections) return;
                ++shared_->counted;
                conn_->place = Connection::Place::Counted;
                return;
            }
            if (shared_->unkeyed.size() >= std::max<std::size_t>(opt.max_unkeyed, 1)) {
                evicted = shared_->unkeyed.front();
                shared_->unkeyed.pop_front();
                evicted->place = Connection::Place::None;
            }
            conn_->at = shared_->unkeyed.insert(shared_->unkeyed.end(), conn_);
            conn_->place = Connection::Place::Unkeyed;
        }
        if (evicted)
            asio::post(evicted->ex, [evicted] {
                beast::error_code ec;
                if (evicted->socket) evicted->socket->close(ec);
            });
    }
    ConnectionSlot(ConnectionSlot&& other) noexcept = default;
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;
    ~ConnectionSlot() {
        if (!shared_) return;
        std::lock_guard lk(shared_->mu);
        leave_place();
    }

    bool admitted() {
        std::lock_guard lk(shared_->mu);
        return conn_->place != Connection::Place::None;
    }
    const std::shared_ptr<Connection>& connection() const { return conn_; }

    // The connection showed the key: it leaves the unkeyed places for a counted one. False when
    // none is left or it was closed to make room meanwhile.
    bool promote() {
        std::lock_guard lk(shared_->mu);
        if (conn_->place == Connection::Place::Counted) return true;
        if (conn_->place == Connection::Place::None) return false;
        leave_place();
        if (shared_->counted >= shared_->options.max_connections) return false;
        ++shared_->counted;
        conn_->place = Connection::Place::Counted;
        return true;
    }

private:
    void leave_place() {
        if (conn_->place == Connection::Place::Counted) --shared_->counted;
        if (conn_->place == Connection::Place::Unkeyed) shared_->unkeyed.erase(conn_->at);
        conn_->place = Connection::Place::None;
    }

    std::shared_ptr<ServerShared> shared_;
    std::shared_ptr<Connection> conn_;
};

// The body is moved, not copied: a large reply is held once, and only while it is written.
http::response<http::string_body> to_beast(HttpResponse r, unsigned version, bool keep_alive) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), version};
    for (const auto& [k, v] : r.headers) res.insert(k, v);
    res.body() = std::move(r.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    return res;
}

// A client that stops reading is dropped after `timeout`, which frees the reply.
awaitable<void> write_response(beast::tcp_stream& stream, HttpResponse r, unsigned version, bool keep_alive,
                               bool head_only, std::chrono::milliseconds timeout, beast::error_code& ec) {
    auto res = to_beast(std::move(r), version, keep_alive);
    stream.expires_after(timeout);
    if (head_only) {
        http::response<http::empty_body> head{res.result(), version};
        for (const auto& f : res) head.insert(f.name_string(), f.value());
        head.keep_alive(keep_alive);
        http::response_serializer<http::empty_body> sr{head};
        sr.split(true);
        std::tie(ec, std::ignore) = co_await http::async_write_header(stream, sr, kTuple);
        co_return;
    }
    // The time-out counts from the last progress, so a slow reader of a large reply is served
    // and only one that stopped reading is dropped.
    http::response_serializer<http::string_body> sr{res};
    while (!sr.is_done()) {
        stream.expires_after(timeout);
        std::tie(ec, std::ignore) = co_await http::async_write_some(stream, sr, kTuple);
        if (ec) co_return;
    }
}

awaitable<void> serve_stream(beast::tcp_stream& stream, std::shared_ptr<Exchange> x, const HttpResponse& head,
                             unsigned version, std::chrono::milliseconds write_timeout) {
    // A stream has no length: the body runs until the connection closes.
    std::string text = fmt::format("HTTP/1.{} {} {}\r\n", version % 10, head.status,
                                   std::string(http::obsolete_reason(static_cast<http::status>(head.status))));
    for (const auto& [k, v] : head.headers) text += k + ": " + v + "\r\n";
    text += "Connection: close\r\nCache-Control: no-store\r\n\r\n";
    stream.expires_after(write_timeout);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(text), kTuple);
    while (!ec) {
        std::deque<std::string> out;
        bool closed = false;
        {
            std::lock_guard lk(x->mu);
            out.swap(x->chunks);
            closed = x->stream_closed;
        }
        for (auto& c : out) {
            stream.expires_after(write_timeout);
            std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer(c), kTuple);
            if (ec) break;
        }
        if (ec || closed) break;
        x->timer.expires_at(asio::steady_timer::time_point::max());
        {
            std::lock_guard lk(x->mu);
            if (!x->chunks.empty() || x->stream_closed) continue;
        }
        stream.expires_never();
        auto [wait_ec] = co_await x->timer.async_wait(kTuple);
        (void)wait_ec;
    }
    x->peer_gone = true;
}

// Writes a body's pieces as chunks as they come; true when the connection may serve its next
// request. A client that takes no piece for `write_timeout` is dropped, which frees the pieces
// and tells the writer to stop.
awaitable<bool> serve_pieces(beast::tcp_stream& stream, std::shared_ptr<Exchange> x, const HttpResponse& head,
                             unsigned version, bool keep_alive, std::chrono::milliseconds write_timeout) {
    http::response<http::empty_body> res{static_cast<http::status>(head.status), version};
    for (const auto& [k, v] : head.headers) res.insert(k, v);
    res.keep_alive(keep_alive);
    res.chunked(true);
    http::response_serializer<http::empty_body> sr{res};
    // The pieces are large; the small writes between them (a head, the last chunk) must not wait
    // for the client's delayed acknowledgement.
    beast::error_code ignored;
    stream.socket().set_option(tcp::no_delay(true), ignored);
    stream.expires_after(write_timeout);
    auto [ec, n] = co_await http::async_write_header(stream, sr, kTuple);
    bool whole = false;
    while (!ec) {
        std::deque<std::string> out;
        bool done = false, cut = false;
        {
            std::lock_guard lk(x->mu);
            out.swap(x->chunks);
            done = x->body_done;
            cut = x->body_cut;
        }
        for (auto& c : out) {
            stream.expires_after(write_timeout);
            // The last piece goes out with the end of the body in one write.
            if (done && &c == &out.back()) {
                std::tie(ec, n) = co_await asio::async_write(
                    stream, beast::buffers_cat(http::make_chunk(asio::buffer(c)), http::make_chunk_last()), kTuple);
                whole = !ec;
            } else {
                std::tie(ec, n) = co_await asio::async_write(stream, http::make_chunk(asio::buffer(c)), kTuple);
            }
            {
                std::lock_guard lk(x->mu);
                x->queued -= c.size();
            }
            x->room.notify_all();
            std::string().swap(c);
            if (ec) break;
        }
        if (ec || cut || whole) break;
        if (done) {
            stream.expires_after(write_timeout);
            std::tie(ec, n) = co_await asio::async_write(stream, http::make_chunk_last(), kTuple);
            whole = !ec;
            break;
        }
        x->timer.expires_at(asio::steady_timer::time_point::max());
        {
            std::lock_guard lk(x->mu);
            if (!x->chunks.empty() || x->body_done || x->body_cut) continue;
        }
        stream.expires_never();
        auto [wait_ec] = co_await x->timer.async_wait(kTuple);
        (void)wait_ec;
    }
    if (!whole) {
        {
            std::lock_guard lk(x->mu);
            x->peer_gone = true;
            x->chunks.clear();
        }
        x->room.notify_all();
    }
    co_return whole && keep_alive;
}

bool expects_continue(const http::request_parser<http::string_body>& parser) {
    const auto& head = parser.get();
    return head.version() >= 11 && beast::iequals(head[http::field::expect], "100-continue");
}

// The client left, went quiet, or the server closed the connection to make room.
bool connection_ended(const beast::error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
           ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

// The largest request head a server reads.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// The request as the handler sees it, without its body yet.
HttpRequest request_head(const http::request<http::string_body>& breq) {
    HttpRequest req;
    req.method = std::string(breq.method_string());
    req.target = std::string(breq.target());
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    for (const auto& f : breq) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    return req;
}

// Answers a request whose body is not wanted, then closes. When a body follows, what the client
// still sends is read into a small buffer and dropped for a moment, up to a bound, so that a
// client busy sending sees the answer rather than a reset.
awaitable<void> refuse_unread(beast::tcp_stream& stream, HttpResponse r, unsigned version, bool head_only,
                              bool body_follows, std::chrono::milliseconds write_timeout) {
    constexpr std::size_t kDrainBytes = 256 * 1024;
    constexpr auto kDrainTime = std::chrono::milliseconds(500);
    beast::error_code ec;
    co_await write_response(stream, std::move(r), version, false, head_only, write_timeout, ec);
    if (ec || !body_follows) co_return;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(kDrainTime);
    std::array<char, 16 * 1024> scratch;
    for (std::size_t drained = 0; drained < kDrainBytes;) {
        auto [rec, n] = co_await stream.async_read_some(asio::buffer(scratch), kTuple);
        if (rec) break;
        drained += n;
    }
}

// `slot` is held for the session: the connection keeps its place until the session ends.
awaitable<void> session(tcp::socket socket, std::shared_ptr<ServerShared> shared, ConnectionSlot slot) {
    const HttpServerOptions& opt = shared->options;
    beast::tcp_stream stream(std::move(socket));
    // Lets the server close this connection to make room while it has not shown the key.
    const std::shared_ptr<Connection> conn = slot.connection();
    conn->socket = &stream.socket();
    struct Forget {
        Connection& c;
        ~Forget() { c.socket = nullptr; }
    } forget{*conn};
    const bool checked = static_cast<bool>(opt.check_head);
    bool keyed = !checked;
    auto timeout = [&](std::chrono::milliseconds t) { return keyed ? t : std::min(t, opt.unkeyed_timeout); };
    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
        // A kept-alive connection may wait a while for its next request; once that begins,
        // its header has the header's time like the first one.
        if (!first && buffer.size() == 0) {
            stream.expires_after(timeout(opt.idle_timeout));
            auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kTuple);
            if (ec) break;
            buffer.commit(n);
        }
        http::request_parser<http::string_body> parser;
        // With a head check the length is weighed only once the head has passed it.
        if (checked)
            parser.body_limit(boost::none);
        else
            parser.body_limit(opt.body_limit);
        parser.header_limit(kHeaderLimit);
        stream.expires_after(timeout(opt.header_timeout));
        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
        HttpRequest req;
        if (!ec) req = request_head(parser.get());
        if (!ec && checked) {
            const unsigned version = parser.get().version();
            const bool head_only = parser.get().method() == http::verb::head;
            HeadVerdict verdict = opt.check_head(req);
            if (!verdict.refusal && verdict.keyed && !keyed) {
                if (slot.promote())
                    keyed = true;
                else
                    verdict.refusal = HttpResponse::text(503, "too many open connections").with_header("Retry-After", "1");
            }
            if (verdict.refusal) {
                co_await refuse_unread(stream, std::move(*verdict.refusal), version, head_only, !parser.is_done(),
                                       opt.write_timeout);
                break;
            }
            if (auto length = parser.content_length(); length && *length > opt.body_limit)
                ec = http::error::body_limit;
            else
                parser.body_limit(opt.body_limit);
        }
        if (!ec && !parser.is_done()) {
            // The header was taken (a length over the limit fails above): a client that waits
            // to be told so may send the body now.
            if (expects_continue(parser)) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                stream.expires_after(opt.write_timeout);
                auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(kContinue), kTuple);
                if (wec) break;
            }
            stream.expires_after(opt.body_timeout);
            std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, kTuple);
        }
        if (connection_ended(ec)) break;
        if (ec) {
            // A Content-Length over the limit is refused while the head is still being read.
            bool too_large = ec == http::error::body_limit;
            HttpResponse r = (too_large || parser.is_header_done()) && opt.body_error
                                 ? opt.body_error(too_large, too_large ? "length limit exceeded" : ec.message())
                                 : HttpResponse::text(400, "Bad Request");
            beast::error_code wec;
            co_await write_response(stream, std::move(r), 11, false, false, opt.write_timeout, wec);
            break;
        }
        auto& breq = parser.get();
        req.body = std::move(breq.body());
        {
            beast::error_code rec;
            auto peer = stream.socket().remote_endpoint(rec);
            if (!rec) req.remote = peer.address().to_string();
        }
        const unsigned version = breq.version();
        const bool keep_alive = breq.keep_alive();
        const bool head_only = breq.method() == http::verb::head;

        auto x = std::make_shared<Exchange>(stream.get_executor());
        x->keep_alive = x;
        x->chunked_ok = version >= 11 && !head_only;
        auto responder = std::make_shared<ResponderImpl>(x);
        try {
            shared->handler(std::move(req), std::move(responder));
        } catch (const std::exception&) {
            // A fatal fault of the handler: close this connection without a reply.
            break;
        }
        for (;;) {
            {
                std::lock_guard lk(x->mu);
                if (x->response) break;
            }
            stream.expires_never();
            auto [wait_ec] = co_await x->timer.async_wait(kTuple);
            (void)wait_ec;
            x->timer.expires_at(asio::steady_timer::time_point::max());
        }
        HttpResponse r;
        bool streaming = false;
        bool aborted = false;
        bool pieces = false;
        {
            std::lock_guard lk(x->mu);
            r = std::move(*x->response);
            streaming = x->streaming;
            aborted = x->aborted;
            pieces = x->pieces;
        }
        if (aborted) break;
        if (pieces) {
            if (!co_await serve_pieces(stream, x, r, version, keep_alive, opt.write_timeout)) break;
            continue;
        }
        if (r.delay > std::chrono::milliseconds::zero()) {
            asio::steady_timer hold(stream.get_executor());
            hold.expires_after(r.delay);
            stream.expires_never();
            auto [hold_ec] = co_await hold.async_wait(kTuple);
            (void)hold_ec;
        }
        if (streaming) {
            co_await serve_stream(stream, x, r, version, opt.write_timeout);
            break;
        }
        beast::error_code wec;
        co_await write_response(stream, std::move(r), version, keep_alive, head_only, opt.write_timeout, wec);
        if (wec || !keep_alive) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// Answers a connection over the cap without waiting on it: a fresh socket's send buffer has
// room for these few bytes, and whatever the client sent is not read.
template <class Socket>
void refuse_busy(Socket& socket) {
    static const std::string kBusy = [] {
        constexpr std::string_view body = "too many open connections";
        return fmt::format("HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
                           "Content-Length: {}\r\nRetry-After: 1\r\nConnection: close\r\n\r\n{}",
                           body.size(), body);
    }();
    beast::error_code ec;
    socket.non_blocking(true, ec);
    if (!ec) socket.write_some(asio::buffer(kBusy), ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
}

class ServerImpl : public HttpServer, public std::enable_shared_from_this<ServerImpl> {
public:
    ServerImpl(asio::io_context& io, std::shared_ptr<ServerShared> shared)
        : io_(io), acceptor_(asio::make_strand(io)), retry_(acceptor_.get_executor()), shared_(std::move(shared)) {}

    Status open(const std::string& address, std::uint16_t port) {
        beast::error_code ec;
        auto addr = asio::ip::make_address(address, ec);
        if (ec) return fail(ErrorKind::Io, ec.message());
        tcp::endpoint ep(addr, port);
        acceptor_.open(ep.protocol(), ec);
        if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(ep, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return fail(ErrorKind::Io, ec.message());
        port_ = acceptor_.local_endpoint().port();
        return {};
    }

    void start() {
        asio::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()), asio::detached);
    }

    std::uint16_t port() const override { return port_; }
    void close() override {
        asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
            beast::error_code ec;
            self->acceptor_.close(ec);
            self->retry_.cancel();
        });
    }

private:
    static awaitable<void> accept_loop(std::shared_ptr<ServerImpl> self) {
        const HttpServerOptions& opt = self->shared_->options;
        for (;;) {
            auto [ec, socket] = co_await self->acceptor_.async_accept(asio::make_strand(self->io_), kTuple);
            if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) co_return;
            if (ec == asio::error::connection_aborted) continue;  // the peer left while queued
            if (ec) {
                // Out of descriptors or memory: the connection stays queued and an immediate
                // retry fails the same way, so wait a little for some to be freed.
                self->retry_.expires_after(opt.accept_retry_delay);
                auto [wait_ec] = co_await self->retry_.async_wait(kTuple);
                (void)wait_ec;
                continue;
            }
            auto ex = socket.get_executor();
            ConnectionSlot slot(self->shared_, ex);
            if (!slot.admitted()) {
                refuse_busy(socket);
                continue;
            }
            asio::co_spawn(ex, session(std::move(socket), self->shared_, std::move(slot)), asio::detached);
        }
    }

    asio::io_context& io_;
    tcp::acceptor acceptor_;
    asio::steady_timer retry_;  // the pause after a refused accept
    std::shared_ptr<ServerShared> shared_;
    std::uint16_t port_ = 0;
};

}  // namespace

std::optional<HttpRequest> parse_request(std::string_view bytes, std::size_t body_limit) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(body_limit);
    parser.eager(true);
    beast::error_code ec;
    while (!bytes.empty() && !parser.is_done()) {
        const std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
        if (ec || used == 0) break;
        bytes.remove_prefix(used);
    }
    if (!parser.is_done() && !ec && bytes.empty()) parser.put_eof(ec);
    if (ec || !parser.is_done()) return std::nullopt;
    HttpRequest req = request_head(parser.get());
    req.body = std::move(parser.get().body());
    return req;
}

Result<std::shared_ptr<HttpServer>> listen_http(Runtime& rt, const std::string& address, std::uint16_t port,
                                                HttpHandler handler, HttpServerOptions options) {
    auto shared = std::make_shared<ServerShared>();
    shared->handler = std::move(handler);
    shared->options = std::move(options);
    auto server = std::make_shared<ServerImpl>(rt.impl().io, shared);
    TRY(server->open(address, port));
    server->start();
    return std::static_pointer_cast<HttpServer>(server);
}

}  // namespace tarvik::net
