// The relay connection and the relay's listening side: the one WebSocket link (net/ws_link),
// with TLS or without it, read and written with callbacks on one I/O thread.
#include <boost/asio/dispatch.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "core/locks.h"
#include <strings.h>

#include "net/address.h"
#include "net/relay_socket.h"
#include "net/ws_link.h"

namespace tarvik::net {

namespace http = beast::http;

Result<RelayUrl> parse_relay_url(std::string_view url) {
    auto bad = [&](std::string_view why, const err::Code& code) {
        return std::unexpected(
            config_error(fmt::format("адрес релея «{}» не подходит: {}", url, why)).with(code, {{"url", url}}));
    };
    RelayUrl out;
    std::string_view rest;
    if (url.starts_with("wss://")) {
        rest = url.substr(6);
    } else if (url.starts_with("ws://")) {
        out.tls = false;
        rest = url.substr(5);
    } else {
        return bad("нужен адрес wss://", err::relay_url_needs_wss);
    }
    const auto slash = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, slash);
    out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (!out.target.starts_with("/")) out.target = "/" + out.target;
    if (auto hash = out.target.find('#'); hash != std::string::npos) out.target.resize(hash);
    if (authority.find('@') != std::string_view::npos) return bad("имя и пароль в адресе не принимаются", err::relay_url_credentials);
    auto read = parse_host_port(authority, out.tls ? 443 : 80);
    if (!read) {
        const auto fault = read.error();
        const err::Code& code = fault == AddressFault::NoHost                                   ? err::relay_url_no_host
                                : fault == AddressFault::NotANumber || fault == AddressFault::OutOfRange ? err::relay_url_bad_port
                                                                                                : err::relay_url_ipv6;
        return bad(address_fault_text(fault), code);
    }
    out.host = std::move(read->host);
    out.port = std::to_string(read->port);
    // Without TLS the rows' envelopes are still sealed, but the token would cross the network
    // in the clear: plain connections are for a relay on this machine only.
    beast::error_code ec;
    const auto ip = asio::ip::make_address(out.host, ec);
    const bool loopback = ec ? strcasecmp(out.host.c_str(), "localhost") == 0 : ip.is_loopback();
    if (!out.tls && !loopback)
        return bad("без TLS (ws://) можно подключаться только к релею на этом компьютере", err::relay_url_plain_remote);
    return out;
}

namespace {

// The relay's WebSocket link: a read loop, a write queue, one ending. The relay takes messages
// of up to 8 MiB, and a connection that went silent without a close (a dropped network) must end
// some time: after 90 s without a frame a ping goes out, and no answer ends it.
constexpr ws::Limits kRelayLimits{.max_message = kRelayMaxMessage, .keep_alive = std::chrono::seconds(90)};

class Link : public std::enable_shared_from_this<Link> {
public:
    Link(asio::io_context& io, ssl::context* tls) : ws(io, tls) {}
    Link(ws::Socket socket, ssl::context* tls) : ws(std::move(socket), tls) {}

    ws::WebSocket ws;
    std::function<void(std::string)> on_text;
    std::function<void(std::string)> on_closed;

    asio::any_io_executor executor() { return ws.get_executor(); }
    ws::Socket& socket() { return ws.next_layer().socket(); }

    // On the link's own thread the write starts at once (the relay forwards from its handlers);
    // from elsewhere it is handed over.
    bool post_send(std::string text) {
        if (ended_.load()) return false;
        asio::dispatch(executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
            self->queue(std::move(text));
        });
        return true;
    }
    // On the link's own thread. False when the text would take the queue past its cap: the
    // link is cut, since a peer that does not read must not hold the relay's memory.
    bool queue(std::string text) {
        if (ended_.load()) return true;
        if (cap_ && queued_ + text.size() > cap_) {
            cut("очередь отправки переполнена");
            return false;
        }
        account(static_cast<std::ptrdiff_t>(text.size()));
        out_.push_back(std::move(text));
        if (!writing_) write_front();
        return true;
    }
    // Counts the queue against its cap and, when given, against a total shared with other links.
    void bound_queue(std::size_t cap, std::size_t* total) {
        cap_ = cap;
        total_ = total;
    }
    std::size_t queued() const { return queued_; }
    // Closes the socket under whatever waits on it and ends the link.
    void cut(std::string reason) {
        close_socket();
        end(std::move(reason));
    }
    void close_socket() {
        beast::error_code ignored;
        socket().close(ignored);
    }
    void post_close() {
        asio::post(executor(), [self = shared_from_this()] {
            if (self->ended_.load() || self->closing_) return;
            self->closing_ = true;
            self->ws.async_close(websocket::close_code::normal, [self](beast::error_code) { self->end({}); });
        });
    }
    void end(std::string reason) {
        if (ended_.exchange(true)) return;
        // A write in flight still reads its text: that one goes when the write completes.
        while (out_.size() > (writing_ ? 1u : 0u)) pop_back();
        if (on_closed) on_closed(std::move(reason));
        on_text = nullptr;
        on_closed = nullptr;
        on_drained = nullptr;
    }
    bool ended() const { return ended_.load(); }

    void start_read() {
        ws.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->end(reason_of(ec));
            if (self->ws.got_text() && self->on_text) self->on_text(beast::buffers_to_string(self->buf_.data()));
            self->buf_.consume(self->buf_.size());
            // One large message must not leave its buffer held for the life of the connection.
            if (self->buf_.capacity() > (64u << 10)) self->buf_.shrink_to_fit();
            if (!self->ended()) self->start_read();
        });
    }

    // Called when the queue has emptied (the relay streams a replay as its member reads).
    std::function<void()> on_drained;
    std::shared_ptr<void> slot;  // the relay's count of this socket, from accept

private:
    static std::string reason_of(const beast::error_code& ec) {
        if (ec == websocket::error::closed || ec == asio::error::eof) return {};
        return ec.message();
    }
    void write_front() {
        writing_ = true;
        ws.text(true);
        ws.async_write(asio::buffer(out_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (!self->out_.empty()) self->pop_front();
            if (ec) {
                self->writing_ = false;
                return self->end(reason_of(ec));
            }
            if (!self->out_.empty() && !self->ended()) {
                self->write_front();
            } else {
                self->writing_ = false;
                if (self->on_drained && !self->ended()) self->on_drained();
            }
        });
    }
    void account(std::ptrdiff_t n) {
        queued_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(queued_) + n);
        if (total_) *total_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(*total_) + n);
    }
    void pop_front() {
        account(-static_cast<std::ptrdiff_t>(out_.front().size()));
        out_.pop_front();
    }
    void pop_back() {
        account(-static_cast<std::ptrdiff_t>(out_.back().size()));
        out_.pop_back();
    }
    std::deque<std::string> out_;
    std::size_t queued_ = 0;
    std::size_t cap_ = 0;  // 0: none
    std::size_t* total_ = nullptr;
    bool writing_ = false;
    bool closing_ = false;
    std::atomic<bool> ended_{false};
    beast::flat_buffer buf_;
};

// Frames are small and each is meant to go at once: an acknowledgement followed by a frame on
// the same connection must not wait for the other end's delayed ACK.
void no_delay(ws::Socket& s) {
    beast::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
}

}  // namespace

// ---- the client ------------------------------------------------------------------------

struct RelayConnection::Impl {
    asio::io_context io{1};
    std::shared_ptr<Link> link;
    std::thread thread;
    std::shared_ptr<ssl::context> tls;
    std::atomic<bool> dropping{false};
};

namespace {

// Reading the system's roots takes most of a hundred milliseconds, far more than the TLS
// handshake on a near relay: connections share one client context per CA file, read again when
// that file's contents change. OpenSSL lets connections on any thread use one context once it
// is set up.
Result<std::shared_ptr<ssl::context>> client_tls(const std::string& ca_file) {
    struct Kept {
        std::string ca;  // the CA file's contents when the context was made
        std::shared_ptr<ssl::context> ctx;
    };
    static std::mutex m;
    static std::map<std::string, Kept> kept;
    std::string ca;
    bool readable = true;
    if (!ca_file.empty()) {
        std::ifstream in(ca_file, std::ios::binary);
        ca.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        readable = !in.bad() && in.is_open();
    }
    std::lock_guard l(m);
    if (auto it = kept.find(ca_file); readable && it != kept.end() && it->second.ca == ca) return it->second.ctx;
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                     ssl::context::no_tlsv1_1);
    beast::error_code ec;
    ctx->set_default_verify_paths(ec);
    if (!ca_file.empty()) {
        ctx->load_verify_file(ca_file, ec);
        if (ec)
            return fail(ErrorKind::Other,
                        fmt::format("не удалось прочитать сертификат центра {}: {}", ca_file, ec.message()));
    }
    ctx->set_verify_mode(ssl::verify_peer);
    if (readable) kept[ca_file] = Kept{std::move(ca), ctx};
    return ctx;
}

}  // namespace

namespace {
constexpr std::string_view kOpeningTimedOut = "время ожидания истекло";
constexpr std::string_view kOpeningCut = "соединение прервано";
}  // namespace

Result<std::shared_ptr<RelayConnection>> RelayConnection::open(std::string_view url, const std::string& ca_file,
                                                               std::chrono::milliseconds timeout, Handlers handlers) {
    assert_database_not_held("relay connection");
    // The reason is the system's own words (a refused connection, a certificate), which the
    // code carries as they are; a timed-out or cut opening has a code of its own.
    auto failed = [&](std::string_view reason) {
        AppError e = make_error(ErrorKind::Other, fmt::format("не удалось подключиться к релею {}: {}", url, reason));
        return std::unexpected(std::move(e).with(err::relay_connect_failed, {{"url", url}, {"reason", reason}}));
    };
    auto failed_as = [&](std::string_view reason, const err::Code& code) {
        AppError e = make_error(ErrorKind::Other, fmt::format("не удалось подключиться к релею {}: {}", url, reason));
        return std::unexpected(std::move(e).with(code, {{"url", url}}));
    };
    auto parsed = parse_relay_url(url);
    if (!parsed) {
        AppError e = make_error(ErrorKind::Other,
                                fmt::format("не удалось подключиться к релею {}: {}", url, parsed.error().message));
        e.code = parsed.error().code;
        e.params = parsed.error().params;
        return std::unexpected(std::move(e));
    }
    const RelayUrl u = *parsed;
    auto impl = std::make_shared<Impl>();
    if (u.tls) {
        auto shared = client_tls(ca_file);
        if (!shared) return failed(shared.error().message);
        impl->tls = *shared;
    }
    impl->link = std::make_shared<Link>(impl->io, impl->tls.get());
    auto& ws = impl->link->ws;
    if (u.tls) {
        auto& layer = ws.next_layer().tls();
        if (!SSL_set_tlsext_host_name(layer.native_handle(), u.host.c_str()))
            return failed("не удалось задать имя узла для TLS");
        layer.set_verify_callback(ssl::host_name_verification(u.host));
    }
    ws::configure(ws, beast::role_type::client, kRelayLimits);
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
        req.set(http::field::user_agent, "tarvik");
    }));
    const HostPort to{u.host, parse_port(u.port).value_or(0)};
    const auto host_header = join_host_port(u.host, to.port);
    // The opening runs on this thread; the reads afterwards on the connection's own.
    ws::Opening opened;
    {
        ws::Driver driver(impl->io, ws.next_layer());
        opened = ws::open_client(driver, ws, to, host_header, u.target, std::chrono::steady_clock::now() + timeout);
    }
    if (!opened.ok()) {
        if (opened.out.how == ws::Ended::Cut) return failed_as(kOpeningCut, err::relay_connection_cut);
        if (opened.out.how != ws::Ended::Done) return failed_as(kOpeningTimedOut, err::relay_connect_timeout);
        if (opened.no_address) return failed(asio::error::make_error_code(asio::error::host_not_found).message());
        const auto reason = opened.out.ec.message();
        return failed(opened.stage == ws::Stage::Tls ? "TLS: " + reason : reason);
    }
    impl->link->on_text = std::move(handlers.on_text);
    impl->link->on_closed = [impl_raw = impl.get(), closed = std::move(handlers.on_closed)](std::string why) {
        if (closed) closed(std::move(why));
        if (impl_raw->dropping) impl_raw->io.stop();
    };
    impl->io.restart();
    impl->link->start_read();
    impl->thread = std::thread([impl] {
        auto work = asio::make_work_guard(impl->io);
        (void)work;
        impl->io.run();
    });
    return std::shared_ptr<RelayConnection>(new RelayConnection(impl));
}

bool RelayConnection::send(std::string text) { return impl_->link->post_send(std::move(text)); }

void RelayConnection::close() { impl_->link->post_close(); }

RelayConnection::~RelayConnection() {
    if (!impl_) return;
    auto impl = impl_;
    impl->dropping = true;
    // What waits in the connection's loop holds the connection weakly: the loop may stop with
    // it still there (a close answered before the wait below ends, a link that ended as this
    // began), and a strong hold would keep the connection, its loop and that work alive
    // through each other for ever. This function's own hold keeps it while the loop runs.
    const std::weak_ptr<Impl> weak = impl;
    asio::post(impl->io, [weak] {
        auto held = weak.lock();
        if (!held) return;
        if (held->link->ended()) return held->io.stop();
        held->link->post_close();
        // A relay that does not answer the close frame is not waited for long.
        auto timer = std::make_shared<asio::steady_timer>(held->io, std::chrono::seconds(1));
        timer->async_wait([weak, timer](beast::error_code) {
            auto again = weak.lock();
            if (!again) return;
            again->link->end({});
            again->io.stop();
        });
    });
    if (impl->thread.joinable()) {
        if (impl->thread.get_id() == std::this_thread::get_id())
            impl->thread.detach();
        else
            impl->thread.join();
    }
}

// ---- the relay's side ------------------------------------------------------------------

struct RelayServer::Impl : std::enable_shared_from_this<RelayServer::Impl> {
    Options options;
    Handlers handlers;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::optional<ssl::context> tls;
    std::unordered_map<std::uint64_t, std::shared_ptr<Link>> links;  // touched only on the server's thread
    std::uint64_t next_id = 1;
    std::thread thread;
    std::atomic<bool> stopped{false};
    // Sockets from accept to close, opening ones as well (server's thread only): a handshake
    // holds a descriptor as much as a member does.
    std::size_t open = 0;
    std::unordered_map<std::string, std::size_t> per_address;
    std::size_t answering_busy = 0;
    std::size_t queued_total = 0;  // bytes in every link's send queue

    // Held by a socket's link from accept: its place under the caps is given back when it goes.
    struct Slot {
        std::weak_ptr<Impl> impl;
        std::string address;
        bool busy = false;
        ~Slot() {
            auto i = impl.lock();
            if (!i) return;
            if (busy) {
                --i->answering_busy;
                return;
            }
            --i->open;
            if (auto it = i->per_address.find(address); it != i->per_address.end() && --it->second == 0)
                i->per_address.erase(it);
        }
    };
    std::shared_ptr<Slot> take_slot(const std::string& address, bool busy) {
        auto slot = std::make_shared<Slot>();
        slot->impl = weak_from_this();
        slot->address = address;
        slot->busy = busy;
        if (busy) {
            ++answering_busy;
        } else {
            ++open;
            ++per_address[address];
        }
        return slot;
    }

    void accept() {
        acceptor.async_accept(io.get_executor(), [self = shared_from_this()](beast::error_code ec, ws::Socket s) {
            if (ec) {
                if (self->stopped) return;
                // Out of descriptors (or the like): trying again at once would only spin.
                auto timer = std::make_shared<asio::steady_timer>(self->io, std::chrono::milliseconds(100));
                timer->async_wait([self, timer](beast::error_code) {
                    if (!self->stopped) self->accept();
                });
                return;
            }
            beast::error_code rec;
            auto ep = s.remote_endpoint(rec);
            const std::string remote = rec ? std::string() : ep.address().to_string();
            auto share = self->per_address.find(remote);
            const bool full = self->open >= self->options.max_connections ||
                              (share != self->per_address.end() && share->second >= self->options.max_per_address);
            if (!full) {
                self->serve(std::move(s), remote, false);
            } else if (self->answering_busy < self->options.busy_answers) {
                self->serve(std::move(s), remote, true);
            } else {
                beast::error_code ignored;
                s.close(ignored);
            }
            self->accept();
        });
    }

    void read_upgrade(std::shared_ptr<Link> link, std::string remote, std::shared_ptr<asio::steady_timer> deadline,
                      bool busy) {
        auto req = std::make_shared<http::request<http::string_body>>();
        auto buffer = std::make_shared<beast::flat_buffer>();
        // Shuts the socket down, for a request that is no upgrade and after the busy answer.
        auto drop = [link, deadline] {
            deadline->cancel();
            beast::error_code ignored;
            link->socket().shutdown(tcp::socket::shutdown_both, ignored);
            link->socket().close(ignored);
        };
        http::async_read(link->ws.next_layer(), *buffer, *req,
                         [self = shared_from_this(), link, req, buffer, remote, deadline, busy, drop](beast::error_code ec,
                                                                                                    std::size_t) {
                             if (ec || !websocket::is_upgrade(*req) || req->target() != self->options.path) return drop();
                             if (busy) {
                                 // Full: an answer a client can tell from a network fault, and when to retry.
                                 auto res = std::make_shared<http::response<http::string_body>>(
                                     http::status::service_unavailable, req->version());
                                 res->set(http::field::retry_after, "30");
                                 res->set(http::field::connection, "close");
                                 res->body() = "busy";
                                 res->prepare_payload();
                                 http::async_write(link->ws.next_layer(), *res,
                                                   [res, drop](beast::error_code, std::size_t) { drop(); });
                                 return;
                             }
                             ws::configure(link->ws, beast::role_type::server, kRelayLimits);
                             link->ws.async_accept(*req, [self, link, remote, deadline](beast::error_code e) {
                                 deadline->cancel();
                                 if (e) return;
                                 self->admit(link, remote);
                             });
                         });
    }

    void admit(const std::shared_ptr<Link>& link, const std::string& remote) {
        const std::uint64_t id = next_id++;
        links[id] = link;
        link->on_text = [self = shared_from_this(), id](std::string text) {
            if (self->handlers.on_text) self->handlers.on_text(id, std::move(text));
        };
        link->on_closed = [self = shared_from_this(), id](std::string) {
            asio::post(self->io, [self, id] {
                if (self->links.erase(id) && self->handlers.on_closed) self->handlers.on_closed(id);
            });
        };
        link->bound_queue(options.max_queue, &queued_total);
        if (handlers.on_drained)
            link->on_drained = [self = shared_from_this(), id] {
                if (self->handlers.on_drained) self->handlers.on_drained(id);
            };
        if (handlers.on_open) handlers.on_open(id, remote);
        link->start_read();
    }

    // Nobody gets to hold a socket open without finishing the upgrade: the socket is closed
    // under whatever waits on it.
    std::shared_ptr<asio::steady_timer> opening_deadline(const std::shared_ptr<Link>& link, bool busy) {
        auto deadline = std::make_shared<asio::steady_timer>(io, busy ? options.opening_time / 2 : options.opening_time);
        deadline->async_wait([weak = std::weak_ptr<Link>(link)](beast::error_code ec) {
            if (ec) return;
            if (auto l = weak.lock()) l->close_socket();
        });
        return deadline;
    }

    void serve(ws::Socket s, const std::string& remote, bool busy) {
        no_delay(s);
        auto link = std::make_shared<Link>(std::move(s), tls ? &*tls : nullptr);
        link->slot = take_slot(remote, busy);
        auto deadline = opening_deadline(link, busy);
        if (!link->ws.next_layer().secure()) return read_upgrade(link, remote, deadline, busy);
        link->ws.next_layer().tls().async_handshake(
            ssl::stream_base::server, [self = shared_from_this(), link, remote, deadline, busy](beast::error_code ec) {
                if (ec) {
                    deadline->cancel();
                    return;
                }
                self->read_upgrade(link, remote, deadline, busy);
            });
    }

    // The total of the send queues is past its bound: the link holding most of it goes.
    void relieve() {
        for (;;) {
            // What links already cut still hold goes with their last write.
            std::size_t live = 0;
            Link* largest = nullptr;
            for (auto& [id, link] : links) {
                if (link->ended()) continue;
                live += link->queued();
                if (!largest || link->queued() > largest->queued()) largest = link.get();
            }
            if (live <= options.max_queued_total || !largest) return;
            largest->cut("память релея на пределе");
        }
    }
};

Result<std::shared_ptr<RelayServer>> RelayServer::start(Options options, Handlers handlers) {
    auto impl = std::make_shared<Impl>();
    impl->options = std::move(options);
    impl->handlers = std::move(handlers);
    const auto& o = impl->options;
    auto failed = [&](std::string_view why) {
        return fail(ErrorKind::Other, fmt::format("не удалось открыть порт {}:{}: {}", o.host, o.port, why));
    };
    if (o.cert_file.empty() != o.key_file.empty()) return failed("нужны и сертификат, и ключ");
    beast::error_code ec;
    const auto addr = asio::ip::make_address(o.host, ec);
    if (ec) return failed(ec.message());
    if (o.cert_file.empty() && !addr.is_loopback()) return failed("без TLS релей слушает только на этом компьютере");
    if (!o.cert_file.empty()) {
        impl->tls.emplace(ssl::context::tls_server);
        impl->tls->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                               ssl::context::no_tlsv1_1);
        impl->tls->use_certificate_chain_file(o.cert_file, ec);
        if (ec) return failed("сертификат: " + ec.message());
        impl->tls->use_private_key_file(o.key_file, ssl::context::pem, ec);
        if (ec) return failed("ключ: " + ec.message());
    }
    tcp::endpoint ep(addr, o.port);
    impl->acceptor.open(ep.protocol(), ec);
    if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(ep, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return failed(ec.message());
    impl->accept();
    impl->thread = std::thread([impl] { impl->io.run(); });
    return std::shared_ptr<RelayServer>(new RelayServer(impl));
}

std::uint16_t RelayServer::port() const { return impl_->acceptor.local_endpoint().port(); }

bool RelayServer::send(std::uint64_t conn, std::string text) {
    if (impl_->stopped) return false;
    asio::dispatch(impl_->io, [impl = impl_, conn, text = std::move(text)]() mutable {
        // Every link runs on the server's one thread, where this runs.
        auto it = impl->links.find(conn);
        if (it == impl->links.end()) return;
        it->second->queue(std::move(text));
        if (impl->queued_total > impl->options.max_queued_total) impl->relieve();
    });
    return true;
}

void RelayServer::defer(std::function<void()> task) { asio::post(impl_->io, std::move(task)); }

void RelayServer::close_peer(std::uint64_t conn) {
    asio::post(impl_->io, [impl = impl_, conn] {
        auto it = impl->links.find(conn);
        if (it != impl->links.end()) it->second->post_close();
    });
}

void RelayServer::after(std::chrono::milliseconds delay, std::function<void()> task) {
    asio::post(impl_->io, [impl = impl_, delay, task = std::move(task)]() mutable {
        auto timer = std::make_shared<asio::steady_timer>(impl->io, delay);
        timer->async_wait([timer, task = std::move(task)](beast::error_code ec) {
            if (!ec) task();
        });
    });
}

void RelayServer::stop() {
    if (impl_->stopped.exchange(true)) return;
    asio::post(impl_->io, [impl = impl_] {
        beast::error_code ec;
        impl->acceptor.close(ec);
        for (auto& [id, link] : impl->links) link->end("остановлен");
        impl->links.clear();
        impl->io.stop();
    });
    if (!impl_->thread.joinable()) return;
    impl_->thread.join();
    // What the loop left queued when it stopped (the cancelled accept and reads, the links' last
    // notices) holds the server and its links: run once, it lets them go.
    impl_->io.restart();
    for (int round = 0; round < 100 && impl_->io.poll() > 0; ++round) {
    }
}

RelayServer::~RelayServer() { stop(); }

}  // namespace tarvik::net
