// The LAN sync connection: the one WebSocket link (net/ws_link) over TLS keyed with an external
// pre-shared key through OpenSSL, driven blocking by the thread that owns it.
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/locks.h"

#include "net/sync_socket.h"

#include "net/address.h"
#include "net/ws_link.h"

namespace tarvik::net {

using ws::Clock;
using ws::Ended;
using ws::Outcome;

namespace {

// The protocol's name and version: the salt of the key derivation, and what the identity says.
constexpr std::string_view kProtocolName = "tarvik-lan-sync/3";
constexpr std::string_view kIdentity = "tarvik-lan/3";
// What devices sent before the derivation became slow; their keys are not taken any more.
constexpr std::string_view kOldIdentity = "tarvik-lan";
constexpr std::string_view kKeyRefused = "неверный ключ синхронизации (PSK) или это не устройство Tarvik";
constexpr std::string_view kPeerOlder =
    "устройство говорит на старой версии протокола синхронизации: обновите программу на нём";
constexpr std::string_view kPeerNewer =
    "устройство говорит на более новой версии протокола синхронизации: обновите программу на этом устройстве";
constexpr std::string_view kConnectTimeout = "таймаут подключения";
constexpr std::string_view kNoAddress = "адрес не найден";
constexpr std::string_view kBadAddress = "неверный адрес";
// The close frame goes out without waiting for the peer, but writing it may still block on a
// peer that reads nothing.
constexpr std::chrono::seconds kCloseWrite{1};
// Keeps "no deadline" from overflowing the clock.
constexpr std::chrono::hours kLongestSession{24 * 365};
// A connection just accepted has a moment to send its TLS hello, and one whose hello has arrived
// has a while to finish (a keyed one does within a round trip); until then no newer opening
// pushes it out.
constexpr std::chrono::milliseconds kHelloGrace{50};
constexpr std::chrono::milliseconds kFinishGrace{1000};
// How long an address that completed a keyed handshake goes before others' openings.
constexpr std::chrono::hours kTrustedFor{1};
// Bounds the failure and trust tables against a flood of addresses.
constexpr std::size_t kMaxTrackedPeers = 4096;

using SyncKey = std::array<unsigned char, 32>;

// Both ends turn the key text into the TLS key the same way, so equal texts give equal keys.
// One captured handshake lets a key be tested offline, so each test costs a slow, memory-hard
// derivation (scrypt, 16 MiB, about a tenth of a second); the salt names the protocol.
SyncKey derive_sync_key(std::string_view key) {
    SyncKey out{};
    constexpr std::uint64_t kN = 1u << 14, kR = 8, kP = 1;
    constexpr std::uint64_t kMaxMem = 64u << 20;
    bool ok = EVP_PBE_scrypt(key.data(), key.size(), reinterpret_cast<const unsigned char*>(kProtocolName.data()),
                             kProtocolName.size(), kN, kR, kP, kMaxMem, out.data(), out.size()) == 1;
    // Without a key no handshake can succeed; a key of zeros would be a known one.
    if (!ok) RAND_bytes(out.data(), static_cast<int>(out.size()));
    return out;
}

// The derivation runs once for each key text, never on each connection: the keys of the last
// few texts stay, and callers of one text wait for the one derivation under way.
class KeyCache {
public:
    SyncKey get(std::string_view text) {
        std::shared_ptr<Entry> entry;
        {
            std::lock_guard lk(mu_);
            auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->text == text; });
            if (it != entries_.end()) {
                entry = *it;
                entries_.erase(it);
            } else {
                entry = std::make_shared<Entry>();
                entry->text = std::string(text);
                if (entries_.size() >= kKept) entries_.pop_back();
            }
            entries_.push_front(entry);
        }
        std::call_once(entry->once, [&] { entry->key = derive_sync_key(entry->text); });
        return entry->key;
    }

private:
    static constexpr std::size_t kKept = 8;
    struct Entry {
        std::string text;
        std::once_flag once;
        SyncKey key{};
        ~Entry() {
            OPENSSL_cleanse(key.data(), key.size());
            OPENSSL_cleanse(text.data(), text.size());
        }
    };
    std::mutex mu_;
    std::list<std::shared_ptr<Entry>> entries_;
};

SyncKey sync_key(std::string_view text) {
    static KeyCache cache;
    return cache.get(text);
}

// Asio keeps its own pointer in the connection's app data, so the key has an index of its own.
int key_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// And so has the flag the server raises when a connection's hello has arrived.
int hello_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

SSL_SESSION* psk_session(SSL* ssl) {
    const auto* key = static_cast<const SyncKey*>(SSL_get_ex_data(ssl, key_index()));
    static constexpr unsigned char kSuite[] = {0x13, 0x01};  // TLS_AES_128_GCM_SHA256
    const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, kSuite);
    if (!key || !cipher) return nullptr;
    SSL_SESSION* session = SSL_SESSION_new();
    if (session && SSL_SESSION_set1_master_key(session, key->data(), key->size()) == 1 &&
        SSL_SESSION_set_cipher(session, cipher) == 1 && SSL_SESSION_set_protocol_version(session, TLS1_3_VERSION) == 1)
        return session;
    SSL_SESSION_free(session);
    return nullptr;
}

int use_psk(SSL* ssl, const EVP_MD* md, const unsigned char** id, std::size_t* idlen, SSL_SESSION** sess) {
    *sess = nullptr;
    SSL_SESSION* session = psk_session(ssl);
    if (!session) return 0;
    if (md && md != SSL_CIPHER_get_handshake_digest(SSL_SESSION_get0_cipher(session))) {
        SSL_SESSION_free(session);
        return 1;
    }
    *sess = session;
    *id = reinterpret_cast<const unsigned char*>(kIdentity.data());
    *idlen = kIdentity.size();
    return 1;
}

int find_psk(SSL* ssl, const unsigned char* id, std::size_t idlen, SSL_SESSION** sess) {
    *sess = nullptr;
    // A stranger's identity gets no key, and without a certificate its handshake fails.
    if (std::string_view(reinterpret_cast<const char*>(id), idlen) != kIdentity) return 1;
    *sess = psk_session(ssl);
    return *sess ? 1 : 0;
}

// A device of the version before this one names its key with the old identity. It cannot be
// served, and telling it so with the version alert keeps that apart from a wrong key; the
// identities are read straight from the hello, before any key is looked up.
bool offers_old_identity(SSL* ssl) {
    const unsigned char* data = nullptr;
    std::size_t len = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_psk, &data, &len) != 1 || len < 2) return false;
    std::size_t list = (std::size_t{data[0]} << 8) | data[1];
    std::size_t at = 2;
    const std::size_t end = std::min(len, 2 + list);
    while (at + 2 <= end) {
        std::size_t id_len = (std::size_t{data[at]} << 8) | data[at + 1];
        at += 2;
        if (at + id_len + 4 > end) return false;
        if (std::string_view(reinterpret_cast<const char*>(data + at), id_len) == kOldIdentity) return true;
        at += id_len + 4;  // the identity and its ticket age
    }
    return false;
}

int check_hello(SSL* ssl, int* alert, void*) {
    if (auto* greeted = static_cast<std::atomic<bool>*>(SSL_get_ex_data(ssl, hello_index()))) *greeted = true;
    if (!offers_old_identity(ssl)) return SSL_CLIENT_HELLO_SUCCESS;
    *alert = SSL_AD_PROTOCOL_VERSION;
    return SSL_CLIENT_HELLO_ERROR;
}

ssl::context make_context(bool server) {
    ssl::context ctx(server ? ssl::context::tls_server : ssl::context::tls_client);
    SSL_CTX* c = ctx.native_handle();
    SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(c, "TLS_AES_128_GCM_SHA256");
    // Every connection is keyed afresh: no tickets, nothing resumed.
    SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(c, 0);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    // Only the shared key proves the other end: a certificate, whoever signed it, is refused,
    // so a device without the key cannot finish a handshake by presenting one.
    if (server)
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    else
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 0; });
    if (server) {
        SSL_CTX_set_client_hello_cb(c, check_hello, nullptr);
        SSL_CTX_set_psk_find_session_callback(c, find_psk);
    } else {
        SSL_CTX_set_psk_use_session_callback(c, use_psk);
    }
    return ctx;
}

ssl::context& client_context() {
    static ssl::context ctx = make_context(false);
    return ctx;
}

// A finished handshake that did not use the shared key proves nothing.
bool keyed(SSL* ssl) { return SSL_session_reused(ssl) == 1; }

// The opening handshake adds no headers of its own.
struct BareHeaders {
    void operator()(websocket::request_type& req) const { req.erase(beast::http::field::user_agent); }
    void operator()(websocket::response_type& res) const { res.erase(beast::http::field::server); }
};

// Every wait has its own timer here, so Beast keeps none; a frame over 16 MiB fails at its
// header; each message goes as one frame.
constexpr ws::Limits kSyncLimits{.max_message = kSyncMaxMessage,
                                 .max_frame = kSyncMaxFrame,
                                 .keep_alive = std::chrono::seconds(0),
                                 .fragment = false,
                                 .drop_on_close = true};

std::string ended_reason(Ended how) {
    switch (how) {
    case Ended::Expired: return "срок сеанса истёк";
    case Ended::Cut: return "сервер синхронизации остановлен";
    default: return "таймаут";
    }
}

Status sent(const Outcome& out) {
    if (out.how != Ended::Done)
        return fail(ErrorKind::Other, fmt::format("отправка не удалась: {}", ended_reason(out.how)));
    if (out.ec) return fail(ErrorKind::Other, fmt::format("отправка не удалась: {}", out.ec.message()));
    return {};
}

// The host part of "ip:port" or "[ip]:port" (the address of an accepted connection).
std::string host_of(std::string_view remote) {
    auto read = parse_host_port(remote, std::nullopt);
    return read ? std::move(read->host) : std::string(remote);
}

}  // namespace

struct SyncSocket::Impl {
    explicit Impl(ssl::context& ctx) : client(true), ws(io, &ctx) { setup(); }
    // The server end of an accepted connection, moved onto this connection's own loop.
    Impl(ssl::context& ctx, const tcp::socket::protocol_type& protocol, tcp::socket::native_handle_type fd)
        : client(false), ws(io, &ctx) {
        setup();
        beast::error_code ec;
        lowest().assign(protocol, fd, ec);
        if (ec) {
            ::close(fd);
            return;
        }
        ws.next_layer().attach();
        auto ep = lowest().remote_endpoint(ec);
        if (!ec) remote = ws::endpoint_text(ep);
    }
    ~Impl() {
        cutoff()->forget();
        OPENSSL_cleanse(key.data(), key.size());
    }

    void setup() {
        SSL_set_ex_data(tls().native_handle(), key_index(), &key);
        SSL_set_ex_data(tls().native_handle(), hello_index(), &cutoff()->greeted);
        ws::configure(ws, client ? beast::role_type::client : beast::role_type::server, kSyncLimits);
        ws.set_option(websocket::stream_base::decorator(BareHeaders{}));
        ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            last_control = kind;
            if (kind == websocket::frame_type::close)
                peer_closed = true;
            else
                driver.wait_until = Clock::now() + wait_for;  // a ping or pong: the full time-out again
        });
    }

    ws::TlsLayer& tls() { return ws.next_layer().tls(); }
    ws::Socket& lowest() { return ws.next_layer().socket(); }
    const std::shared_ptr<ws::Cutoff>& cutoff() { return ws.next_layer().cutoff(); }
    void drop() { ws.next_layer().drop(); }

    // Runs one asynchronous operation on this connection's own loop, on the calling thread,
    // until it completes or its time runs out; then the socket is dropped, which ends it.
    template <class Start>
    Outcome run(Clock::time_point until, Start&& start) {
        return driver.run(until, std::forward<Start>(start));
    }

    asio::io_context io{1};
    SyncKey key{};
    bool client;
    ws::WebSocket ws;
    ws::Driver driver{io, ws.next_layer()};
    std::string remote;
    // State of the receive under way, moved by the control callback.
    std::chrono::milliseconds wait_for{0};
    bool peer_closed = false;
    websocket::frame_type last_control = websocket::frame_type::pong;
};

SyncSocket::SyncSocket() = default;
SyncSocket::~SyncSocket() = default;
SyncSocket::SyncSocket(SyncSocket&&) noexcept = default;
SyncSocket& SyncSocket::operator=(SyncSocket&&) noexcept = default;
SyncSocket::SyncSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::string sync_url(std::string_view address) { return fmt::format("wss://{}/", address); }

namespace {

// OpenSSL's own refusals. A device of the next version answers this one's identity with the
// version alert; one of the version before knows no key by this identity and, having no
// certificate either, fails the handshake as such. Any other: the keys differ, or the other end
// speaks no TLS of this kind.
std::string_view tls_refusal(const beast::error_code& ec) {
    switch (ERR_GET_REASON(static_cast<unsigned long>(ec.value()))) {
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION: return kPeerNewer;
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE: return kPeerOlder;
    default: return kKeyRefused;
    }
}

}  // namespace

Result<SyncSocket> SyncSocket::connect(std::string_view address, std::string_view key,
                                       std::chrono::milliseconds timeout) {
    assert_database_not_held("sync connection and handshake");
    const std::string url = sync_url(address);
    // The system's own reason travels as it is; ours have codes of their own.
    auto failed = [&](std::string_view reason) {
        AppError e = make_error(ErrorKind::Other, fmt::format("не удалось подключиться к {}: {}", url, reason));
        if (reason == kKeyRefused) return std::unexpected(std::move(e).with(err::sync_key_refused));
        if (reason == kPeerOlder) return std::unexpected(std::move(e).with(err::sync_peer_older));
        if (reason == kPeerNewer) return std::unexpected(std::move(e).with(err::sync_peer_newer));
        if (reason == kConnectTimeout) return std::unexpected(std::move(e)
                .with(err::sync_connect_timeout, {{"url", url}}));
        if (reason == kNoAddress || reason == kBadAddress)
            return std::unexpected(std::move(e).with(err::sync_address_not_found, {{"url", url}}));
        return std::unexpected(std::move(e).with(err::sync_connect_failed, {{"url", url}, {"reason", reason}}));
    };
    // A stored address: a bare IPv6 literal there could end in a port, so it is refused.
    auto hp = parse_host_port(address, 80, false);
    if (!hp) return failed(kBadAddress);
    const auto until = Clock::now() + timeout;

    auto impl = std::make_unique<Impl>(client_context());
    impl->key = sync_key(key);
    auto& s = *impl;
    const auto opened = ws::open_client(s.driver, s.ws, *hp, std::string(address), "/", until,
                                        [&] { return keyed(s.tls().native_handle()); });
    if (!opened.ok()) {
        if (opened.out.how != Ended::Done) return failed(kConnectTimeout);
        if (opened.no_address) return failed(kNoAddress);
        if (opened.refused) return failed(kKeyRefused);
        const auto& ec = opened.out.ec;
        if (opened.stage == ws::Stage::Tls && ec.category() == asio::error::get_ssl_category())
            return failed(tls_refusal(ec));
        return failed(ec.message());
    }
    beast::error_code ec;
    auto ep = s.lowest().remote_endpoint(ec);
    if (!ec) s.remote = ws::endpoint_text(ep);
    return SyncSocket(std::move(impl));
}

Status SyncSocket::send_text(std::string_view text) {
    assert_database_not_held("sync send");
    if (!impl_) return fail(ErrorKind::Other, "отправка не удалась: соединения нет");
    auto& s = *impl_;
    s.ws.text(true);
    auto out = s.run(Clock::time_point::max(), [&](auto done) {
        s.ws.async_write(asio::const_buffer(text.data(), text.size()), done);
    });
    return sent(out);
}

Status SyncSocket::send_binary(std::string_view payload) {
    if (!impl_) return fail(ErrorKind::Other, "отправка не удалась: соединения нет");
    auto& s = *impl_;
    s.ws.binary(true);
    auto out = s.run(Clock::time_point::max(), [&](auto done) {
        s.ws.async_write(asio::const_buffer(payload.data(), payload.size()), done);
    });
    s.ws.text(true);
    return sent(out);
}

Status SyncSocket::send_ping(std::string_view payload) {
    if (!impl_) return fail(ErrorKind::Other, "отправка не удалась: соединения нет");
    if (payload.size() > websocket::ping_data::static_capacity)
        return fail(ErrorKind::Other, "отправка не удалась: ping длиннее 125 байт");
    auto& s = *impl_;
    websocket::ping_data data(payload.data(), payload.size());
    auto out = s.run(Clock::time_point::max(), [&](auto done) { s.ws.async_ping(data, done); });
    return sent(out);
}

Result<std::optional<std::string>> SyncSocket::recv_text(std::chrono::milliseconds timeout) {
    assert_database_not_held("sync read");
    if (!impl_) return fail(ErrorKind::Other, "ошибка чтения: соединения нет");
    auto& s = *impl_;
    for (;;) {
        beast::flat_buffer buffer;
        s.wait_for = timeout;
        s.peer_closed = false;
        s.last_control = websocket::frame_type::pong;
        s.ws.next_layer().write_failed = false;
        auto out = s.run(Clock::now() + timeout, [&](auto done) {
            s.ws.async_read(buffer, done);
        });
        if (out.how == Ended::TimedOut) return std::unexpected(validation_error("таймаут ожидания сообщения"));
        if (out.how != Ended::Done)
            return fail(ErrorKind::Other, fmt::format("ошибка чтения: {}", ended_reason(out.how)));
        if (out.ec) {
            // The peer's close frame counts even when answering it failed; so does an end of
            // stream, with or without TLS's own close.
            if (s.peer_closed || out.ec == websocket::error::closed || out.ec == asio::error::eof ||
                out.ec == ssl::error::stream_truncated)
                return std::optional<std::string>{};
            if (s.ws.next_layer().write_failed && s.last_control == websocket::frame_type::ping)
                return fail(ErrorKind::Other, out.ec.message());
            return fail(ErrorKind::Other, fmt::format("ошибка чтения: {}", out.ec.message()));
        }
        if (!s.ws.got_text()) continue;  // binary: dropped, and the wait starts over
        return std::optional<std::string>{beast::buffers_to_string(buffer.data())};
    }
}

void SyncSocket::close() {
    if (!impl_) return;
    auto& s = *impl_;
    if (s.ws.is_open() && s.lowest().is_open()) {
        // Beast's close waits for the peer's answering close frame; this one does not. Between
        // messages the connection is idle, so the frame can go below Beast.
        std::array<unsigned char, 6> frame{0x88, 0x00, 0, 0, 0, 0};
        std::size_t len = 2;
        if (s.client) {
            frame[1] = 0x80;  // masked, with an empty payload
            RAND_bytes(frame.data() + 2, 4);
            len = 6;
        }
        (void)s.run(Clock::now() + kCloseWrite, [&](auto done) {
            asio::async_write(s.ws.next_layer(), asio::const_buffer(frame.data(), len), done);
        });
    }
    s.drop();
}

void SyncSocket::set_deadline(Clock::time_point at) {
    if (impl_) impl_->driver.hard_deadline = at;
}

std::string SyncSocket::remote_address() const { return impl_ ? impl_->remote : std::string(); }

// ---- listener --------------------------------------------------------------------------

struct SyncListener::Impl : std::enable_shared_from_this<SyncListener::Impl> {
    Impl(Options o, std::function<void(SyncSocket&)> s) : options(std::move(o)), session(std::move(s)) {}

    enum class Phase { Opening, Session, Evicted };
    struct Running {
        std::thread thread;
        std::shared_ptr<ws::Cutoff> cutoff;
        std::string ip;
        Clock::time_point since;
        Phase phase = Phase::Opening;
        bool proven = false;  // its address proved the key lately
        bool done = false;
    };
    // A refused connection, left unanswered until its timer closes it.
    struct Held {
        tcp::socket socket;
        asio::steady_timer timer;
    };

    Options options;
    std::function<void(SyncSocket&)> session;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer pause{io};
    ssl::context ctx = make_context(true);
    std::thread accept_thread;
    std::uint16_t port = 0;
    // The accept thread's alone, and stop()'s once that thread has ended.
    std::list<Held> held;

    std::mutex mu;
    std::list<Running> running;
    std::map<std::string, std::deque<Clock::time_point>> failures;
    std::map<std::string, Clock::time_point> trusted;
    bool stopped = false;

    void prune(std::deque<Clock::time_point>& times, Clock::time_point now) {
        while (!times.empty() && now - times.front() >= options.failure_window) times.pop_front();
    }

    bool refused(const std::string& ip) {
        if (options.max_failures == 0) return false;
        std::lock_guard lk(mu);
        auto it = failures.find(ip);
        if (it == failures.end()) return false;
        prune(it->second, Clock::now());
        if (it->second.empty()) {
            failures.erase(it);
            return false;
        }
        return it->second.size() >= options.max_failures;
    }

    Clock::time_point count_failure(const std::string& ip) {
        auto now = Clock::now();
        std::lock_guard lk(mu);
        if (failures.size() >= kMaxTrackedPeers) {
            for (auto it = failures.begin(); it != failures.end();) {
                prune(it->second, now);
                it = it->second.empty() ? failures.erase(it) : std::next(it);
            }
            if (failures.size() >= kMaxTrackedPeers) failures.erase(failures.begin());
        }
        auto& times = failures[ip];
        prune(times, now);
        times.push_back(now);
        return now;
    }

    void forgive(const std::string& ip, Clock::time_point at) {
        std::lock_guard lk(mu);
        auto it = failures.find(ip);
        if (it == failures.end()) return;
        if (auto t = std::find(it->second.begin(), it->second.end(), at); t != it->second.end()) it->second.erase(t);
        if (it->second.empty()) failures.erase(it);
    }

    void accept_next() {
        acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
            if (ec) {
                // Out of descriptors and the like: try again shortly rather than serve no one
                // for the rest of the run.
                pause.expires_after(std::chrono::milliseconds(200));
                pause.async_wait([this](beast::error_code e) {
                    if (!e) accept_next();
                });
                return;
            }
            take(std::move(socket));
            accept_next();
        });
    }

    // Retrying a refused connection costs its time; past the cap of held ones, it closes at once.
    void hold(tcp::socket socket) {
        if (options.refusal_delay <= std::chrono::milliseconds(0) || held.size() >= options.max_held) return;
        held.push_back(Held{std::move(socket), asio::steady_timer(io)});
        auto it = std::prev(held.end());
        it->timer.expires_after(options.refusal_delay);
        it->timer.async_wait([this, it](beast::error_code) { held.erase(it); });
    }

    void reap() {
        for (auto it = running.begin(); it != running.end();) {
            if (!it->done) {
                ++it;
                continue;
            }
            it->thread.join();
            it = running.erase(it);
        }
    }

    // Addresses that completed a keyed handshake lately: only the key earns that. Under `mu`.
    bool known(const std::string& ip, Clock::time_point now) {
        auto it = trusted.find(ip);
        if (it == trusted.end()) return false;
        if (now - it->second < kTrustedFor) return true;
        trusted.erase(it);
        return false;
    }

    void trust(const std::string& ip) {
        auto now = Clock::now();
        std::lock_guard lk(mu);
        if (!trusted.contains(ip) && trusted.size() >= kMaxTrackedPeers)
            trusted.erase(std::min_element(trusted.begin(), trusted.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; }));
        trusted[ip] = now;
    }

    // Whether an opening from `ip` may start, making room when all places are taken. An address
    // that proved the key lately takes the place of the oldest opening of an unproven address
    // that holds the most; an unproven one only that of an address holding more than it does,
    // so that no set of addresses keeps the others out by holding the places idle. Under `mu`.
    bool admit(const std::string& ip, bool proven) {
        std::map<std::string_view, unsigned> count;
        unsigned openings = 0;
        for (const auto& r : running)
            if (r.phase == Phase::Opening && !r.done) {
                ++count[r.ip];
                ++openings;
            }
        const unsigned own = count.contains(ip) ? count[ip] : 0;
        if (own >= options.max_openings_per_address) return false;
        // Evicted openings end within moments, but until then they are threads.
        if (!proven && running.size() >= options.max_sessions + 2 * std::size_t{options.max_openings}) return false;
        if (openings < options.max_openings) return true;
        const auto now = Clock::now();
        auto sheltered = [&](const Running& r) {
            return now - r.since < (r.cutoff->greeted ? kFinishGrace : kHelloGrace);
        };
        Running* victim = nullptr;
        for (auto& r : running) {
            if (r.phase != Phase::Opening || r.done || r.proven) continue;
            if (!proven && (sheltered(r) || count[r.ip] <= own)) continue;
            if (!victim || count[r.ip] > count[victim->ip] ||
                (count[r.ip] == count[victim->ip] && r.since < victim->since))
                victim = &r;
        }
        if (!victim) return false;
        victim->phase = Phase::Evicted;
        victim->cutoff->cut_now();
        return true;
    }

    void take(tcp::socket socket) {
        const auto accepted = Clock::now();
        beast::error_code ec;
        auto peer = socket.remote_endpoint(ec);
        if (ec) return;
        std::string ip = peer.address().to_string();
        if (refused(ip)) return hold(std::move(socket));
        socket.set_option(tcp::no_delay(true), ec);

        std::unique_lock lk(mu);
        reap();
        if (stopped) return;
        const bool proven = known(ip, accepted);
        if (!admit(ip, proven)) {
            lk.unlock();
            return hold(std::move(socket));
        }

        auto protocol = peer.protocol();
        auto fd = socket.release(ec);
        if (ec) return;
        auto conn = std::make_unique<SyncSocket::Impl>(ctx, protocol, fd);
        conn->driver.hard_deadline = accepted + std::min<Clock::duration>(options.session_deadline, kLongestSession);
        auto& slot = running.emplace_back();
        slot.cutoff = conn->cutoff();
        slot.ip = ip;
        slot.since = accepted;
        slot.proven = proven;
        try {
            // The thread keeps the listener's state alive: a session that stops its own
            // listener cannot be waited for, and outlives the stop.
            auto self = shared_from_this();
            slot.thread = std::thread([this, self, &slot, ip, conn = std::move(conn)]() mutable {
                serve(std::move(conn), ip, slot);
                std::lock_guard done_lk(mu);
                slot.done = true;
            });
        } catch (const std::system_error&) {
            running.pop_back();
        }
    }

    // A keyed connection becomes a session if there is room for one. Under `mu`.
    bool promote(Running& slot) {
        if (stopped || slot.phase != Phase::Opening) return false;
        std::size_t sessions = 0;
        for (const auto& r : running)
            if (r.phase == Phase::Session && !r.done) ++sessions;
        if (sessions >= options.max_sessions) return false;
        slot.phase = Phase::Session;
        return true;
    }

    // One connection on its own thread: both openings within the handshake time, then the session.
    void serve(std::unique_ptr<SyncSocket::Impl> conn, const std::string& ip, Running& slot) {
        auto& s = *conn;
        if (!s.lowest().is_open()) return;
        const auto until = std::min(Clock::now() + options.handshake_timeout, s.driver.hard_deadline);
        s.key = sync_key(options.key ? options.key() : std::string());
        // Counted as failed until it succeeds: the peer learns of a refusal before this side
        // has finished with it, and parallel guesses must not pass the limit either. An opening
        // that runs out of time, or gives way to a newer one, stays counted.
        const auto attempt = count_failure(ip);
        auto out = s.run(until, [&](auto done) { s.tls().async_handshake(ssl::stream_base::server, done); });
        if (!out.ok() || !keyed(s.tls().native_handle())) return;
        forgive(ip, attempt);
        trust(ip);
        {
            std::lock_guard lk(mu);
            if (!promote(slot)) return;
        }
        out = s.run(until, [&](auto done) { s.ws.async_accept(done); });
        if (!out.ok()) return;
        SyncSocket socket(std::move(conn));
        session(socket);
    }

    void stop() {
        {
            std::lock_guard lk(mu);
            if (stopped) return;
            stopped = true;
        }
        io.stop();
        bool joined = false;
        if (accept_thread.joinable()) {
            if (accept_thread.get_id() == std::this_thread::get_id()) {
                accept_thread.detach();
            } else {
                accept_thread.join();
                joined = true;
            }
        }
        beast::error_code ec;
        acceptor.close(ec);
        if (joined) held.clear();
        // Nothing adds sessions any more; the list is this thread's to walk.
        {
            std::lock_guard lk(mu);
            for (auto& r : running) r.cutoff->cut_now();
        }
        for (auto& r : running) {
            if (!r.thread.joinable()) continue;
            if (r.thread.get_id() == std::this_thread::get_id())
                r.thread.detach();
            else
                r.thread.join();
        }
    }
};

SyncListener::SyncListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

SyncListener::~SyncListener() {
    if (impl_) impl_->stop();
}

Result<std::shared_ptr<SyncListener>> SyncListener::start(Options options, std::function<void(SyncSocket&)> session) {
    const auto port = options.port;
    auto failed = [&](const beast::error_code& ec) {
        return fail(ErrorKind::Other, fmt::format("не удалось открыть порт {}: {}", port, ec.message()));
    };
    auto impl = std::make_shared<Impl>(std::move(options), std::move(session));
    beast::error_code ec;
    auto addr = asio::ip::make_address(impl->options.bind_host, ec);
    if (ec) return failed(ec);
    tcp::endpoint ep(addr, port);
    auto& a = impl->acceptor;
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return failed(ec);
    impl->port = a.local_endpoint(ec).port();
    if (ec) return failed(ec);
    impl->accept_next();
    try {
        impl->accept_thread = std::thread([raw = impl.get()] {
            // The key is derived before the first connection is taken, which waits meanwhile.
            if (raw->options.key) (void)sync_key(raw->options.key());
            raw->io.run();
        });
    } catch (const std::system_error& e) {
        return failed(e.code());
    }
    return std::shared_ptr<SyncListener>(new SyncListener(std::move(impl)));
}

std::uint16_t SyncListener::port() const { return impl_->port; }

void SyncListener::note_failure(std::string_view remote) { impl_->count_failure(host_of(remote)); }

void SyncListener::stop() { impl_->stop(); }

}  // namespace tarvik::net
