// The LAN sync connection between real ends on loopback: keys that match and keys that do not,
// devices of another version, the limits on frames and messages, control frames, time-outs,
// closing, and the listener's refusals (repeated failures, openings that time out, too many
// sessions, idle connections from many addresses, the session deadline, stopping). A client
// written by hand against OpenSSL and RFC 6455 plays the peer that sends what the socket never
// does, and pins the key derivation that other installations rely on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "net/sync_socket.h"

using namespace tarvik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kWait = 10s;  // generous: only what a test waits for, never what it asserts on
constexpr const char* kKey = "secret-of-the-shop";

// What the other thread saw, handed over in order.
class Mailbox {
public:
    // Runs on session threads, while the test thread takes. Items keep their arrival order, so a
    // test expecting "text:hello" and then "closed" can compare one take after another.
    void put(std::string s) {
        std::lock_guard lk(mu_);
        items_.push_back(std::move(s));
        cv_.notify_all();
    }
    // Blocks for up to kWait. When nothing comes it gives a marker text instead of throwing or
    // hanging, so the test goes on to fail on a comparison that shows what was missing.
    std::string take() {
        std::unique_lock lk(mu_);
        // The predicate is checked before waiting too, so an item put before this call is found at
        // once, and a spurious wake-up goes back to waiting.
        if (!cv_.wait_for(lk, kWait, [&] { return !items_.empty(); })) return "<nothing arrived>";
        auto s = std::move(items_.front());
        items_.pop_front();
        return s;
    }
    // A snapshot, stale as soon as the lock is released. StopEndsRunningSessions can assert on it
    // because stop() has ended the session that puts items.
    std::size_t size() {
        std::lock_guard lk(mu_);
        return items_.size();
    }

private:
    // Guards items_ and pairs with cv_; every access to the queue is made while holding it.
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> items_;
};

// Flattens the three ways a receive can end into one comparable text. The error has to be ruled
// out before the optional is looked at, and an empty optional means the peer closed. Long texts
// are given by size, so two joined fragments of 10 MiB read "text of 20971520 bytes" rather than
// filling the log.
std::string outcome(const Result<std::optional<std::string>>& r) {
    if (!r) return "error:" + r.error().display();
    if (!*r) return "closed";
    if ((*r)->size() > 64) return fmt::format("text of {} bytes", (*r)->size());
    return "text:" + **r;
}

std::string local(std::uint16_t port) { return fmt::format("127.0.0.1:{}", port); }

// What a connecting device is told when the other end is not keyed as it is.
std::string key_refused(std::uint16_t port) {
    // Tests compare against this whole text, so both the URL form with its trailing slash and the
    // wording of the reason are pinned.
    return fmt::format("не удалось подключиться к wss://{}/: {}", local(port),
                       "неверный ключ синхронизации (PSK) или это не устройство Tarvik");
}

// A socket listening on a loopback port of its own, which it gives.
int listening_socket(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // Zeroing the address leaves the port at 0, which makes the kernel choose a free one at bind.
    // getsockname below then reads the choice back, in network byte order, hence the ntohs. The
    // descriptor belongs to the caller.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// A port with nothing listening on it.
std::uint16_t free_port() {
    // The kernel picks the number, and closing the socket straight away leaves the port without a
    // listener, so a connection to it is refused instead of hanging.
    std::uint16_t port = 0;
    ::close(listening_socket(port));
    return port;
}

// A plain TCP connection to a loopback port.
int tcp_connect(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect closes the descriptor here, so the caller has something to close only when
    // the result is not negative.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A plain TCP connection to a loopback port from the loopback address `from` (any of
// 127.0.0.0/8), or -1.
int tcp_connect_from(const std::string& from, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Binding before connecting fixes the source address the listener sees. The source port stays
    // 0, so the kernel gives each connection its own and one address can hold many of them.
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On Linux the send time-out also bounds connect, so a listener whose queue is full holds the
    // calling thread for two seconds at most and then gives -1.
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits until the other end ends the connection; how long that took.
Clock::duration until_closed(int fd) {
    // Bounds the wait for a peer that neither sends nor closes: the read then fails and the result
    // is about ten seconds, where a plain read would hang the test.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    auto started = Clock::now();
    char byte;
    // Bytes the peer sends are thrown away. An orderly end (0) and a reset (-1) both stop the
    // loop, so either counts as the end of the connection.
    while (::read(fd, &byte, 1) > 0) {
    }
    return Clock::now() - started;
}

// ---- a client by hand --------------------------------------------------------------------

using Key = std::array<unsigned char, 32>;

// The TLS key of a key text as every installation derives it: scrypt (N 2^14, r 8, p 1) salted
// with the protocol's name. Kept for each text, since each derivation is slow by design.
Key derive(std::string_view text) {
    // Held through the derivation as well as the lookup, so two threads asking for the same text
    // do the slow work once.
    static std::mutex mu;
    // The transparent comparator lets find take the string_view as it is; a std::string is built
    // only when a new key is stored.
    static std::map<std::string, Key, std::less<>> done;
    std::lock_guard lk(mu);
    if (auto it = done.find(text); it != done.end()) return it->second;
    Key k{};
    // Salt and cost numbers both shape the key. Change either here and the hand-made client stops
    // matching the listener, which is how a change of derivation in the socket shows up in these
    // tests.
    constexpr std::string_view kSalt = "tarvik-lan-sync/3";
    // The last number before the output is a memory ceiling. scrypt needs about 128 * N * r bytes,
    // here 128 * 16384 * 8 = 16 MiB, so 64 MiB leaves room; a ceiling below the need would make
    // the call fail.
    EVP_PBE_scrypt(text.data(), text.size(), reinterpret_cast<const unsigned char*>(kSalt.data()), kSalt.size(),
                   1u << 14, 8, 1, 64u << 20, k.data(), k.size());
    return done.emplace(std::string(text), k).first->second;
}

// What a device of the version before this one derived and sent.
Key derive_old(std::string_view text) {
    // One SHA-256 over the prefix, a newline and the key text. The digest is 32 bytes and fills
    // the key exactly, so the same text gives a different key than derive does.
    Key k{};
    std::string input = std::string("tarvik-lan-sync/2\n") + std::string(text);
    unsigned int len = 0;
    EVP_Digest(input.data(), input.size(), k.data(), &len, EVP_sha256(), nullptr);
    return k;
}

// The identity travels in the client's hello, ahead of any agreed secret, so a server can tell
// which protocol a peer speaks even when it cannot match the key.
constexpr std::string_view kIdentity = "tarvik-lan/3";
constexpr std::string_view kOldIdentity = "tarvik-lan";

// The key a hand-made end offers or takes, and the identity it goes by.
struct Offer {
    // Has to be 32 bytes made by the derivation that goes with the identity: derive for the
    // current one, derive_old for the old one.
    Key key;
    // Defaults to the current protocol, so Offer{derive(text)} is enough for it and an old device
    // names both parts. The view refers to the constants above, which outlive any handshake.
    std::string_view identity = kIdentity;
};

// TLS 1.3 takes an external key in the form of a session, so this fills in the three things such a
// session needs: key, cipher and protocol version. Ownership goes to the caller; both callbacks
// pass the session on to OpenSSL, which frees it.
SSL_SESSION* psk_session(SSL* ssl, const Key& key) {
    // The wire code of TLS_AES_128_GCM_SHA256, the one TLS 1.3 suite the contexts here allow. A
    // pre-shared key is tied to the hash of its suite, so this must stay in step with those
    // contexts.
    static constexpr unsigned char kSuite[] = {0x13, 0x01};
    SSL_SESSION* s = SSL_SESSION_new();
    SSL_SESSION_set1_master_key(s, key.data(), key.size());
    SSL_SESSION_set_cipher(s, SSL_CIPHER_find(ssl, kSuite));
    SSL_SESSION_set_protocol_version(s, TLS1_3_VERSION);
    return s;
}

// Called by OpenSSL while it builds the hello. It finds the offer through the app data, so that
// has to be set before SSL_connect, and the offer must outlive the handshake because the identity
// is handed over as a pointer into it. The digest goes unused, since the session has one fixed
// suite.
int raw_use_psk(SSL* ssl, const EVP_MD*, const unsigned char** id, std::size_t* idlen, SSL_SESSION** sess) {
    const auto* offer = static_cast<const Offer*>(SSL_get_app_data(ssl));
    *sess = psk_session(ssl, offer->key);
    *id = reinterpret_cast<const unsigned char*>(offer->identity.data());
    *idlen = offer->identity.size();
    return 1;
}

// TLS 1.3 as the minimum keeps the handshake from settling on an older protocol, where a key
// supplied through this callback would not be used. The caller frees the context.
SSL_CTX* raw_client_context() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
    SSL_CTX_set_psk_use_session_callback(ctx, raw_use_psk);
    return ctx;
}

// A TLS handshake by hand with `offer`: 0 when it succeeds, else the reason OpenSSL gives.
int raw_handshake(std::uint16_t port, const Offer& offer) {
    SSL_CTX* ctx = raw_client_context();
    int fd = tcp_connect(port);
    SSL* ssl = SSL_new(ctx);
    // OpenSSL keeps the bare pointer. Tests pass a temporary Offer, which lives until the call
    // returns, and the connection is freed before that.
    SSL_set_app_data(ssl, &offer);
    SSL_set_fd(ssl, fd);
    // The error queue belongs to the thread and may still hold entries of an earlier handshake.
    // Peek gives the oldest entry, so without clearing first the reason could be that of another
    // call.
    ERR_clear_error();
    int reason = SSL_connect(ssl) == 1 ? 0 : ERR_GET_REASON(ERR_peek_error());
    // SSL_set_fd does not hand over the descriptor, so freeing the connection leaves the socket
    // open and it is closed separately.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return reason;
}

// A frame as read_frame gives it: header taken off and payload complete. The FIN bit is not kept,
// so fragments could not be told from whole messages.
struct Frame {
    unsigned char opcode = 0;
    std::string payload;
};

class RawSyncClient {
public:
    // Goes through TCP, TLS and the WebSocket opening in turn and throws at the first that fails,
    // so a constructed client is ready for frames and a test sees which stage broke.
    RawSyncClient(std::uint16_t port, std::string_view key) : offer_{derive(key)} {
        ctx_ = raw_client_context();
        fd_ = tcp_connect(port);
        if (fd_ < 0) throw std::runtime_error("tcp connect");
        ssl_ = SSL_new(ctx_);
        // OpenSSL keeps a pointer to the member, so the object has to stay where it was built
        // while the handshake runs.
        SSL_set_app_data(ssl_, &offer_);
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) throw std::runtime_error("tls handshake");
        // The key is the sample nonce of RFC 6455. The reply is judged by its status line alone;
        // its accept value is not compared here.
        std::string req = fmt::format(
            "GET / HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
            local(port));
        write_all(req);
        // Read one byte at a time up to the blank line, so that no byte of a frame following right
        // behind the header is swallowed before read_frame asks for it.
        std::string head;
        char c;
        while (!head.ends_with("\r\n\r\n") && read_exact(&c, 1)) head.push_back(c);
        if (!head.starts_with("HTTP/1.1 101")) throw std::runtime_error("websocket handshake: " + head);
    }
    // Sends neither a close frame nor a TLS close, so to the server this is a peer that vanished.
    // A test that wants an orderly end sends 0x88 itself.
    ~RawSyncClient() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        ::close(fd_);
    }

    // One frame as a client sends it: `first` is the FIN bit with the opcode. `declared` claims
    // a payload length other than the one sent.
    bool send_frame(unsigned char first, std::string_view payload, bool masked = true,
                    std::optional<std::uint64_t> declared = std::nullopt) {
        // The header is built from this length while the payload goes out as given. Declaring
        // kSyncMaxFrame + 1 with the 14 bytes of "only the start" shows whether the server refuses
        // at the header, since the rest never comes.
        std::uint64_t len = declared.value_or(payload.size());
        std::string out;
        out.push_back(static_cast<char>(first));
        unsigned char mask_bit = masked ? 0x80 : 0;
        // Lengths below 126 fit in the second byte. Up to 65535 that byte holds 126 and two bytes
        // follow, high byte first: 300 becomes 126, 0x01, 0x2c.
        if (len < 126) {
            out.push_back(static_cast<char>(mask_bit | len));
        } else if (len <= 0xffff) {
            out.push_back(static_cast<char>(mask_bit | 126));
            for (int i = 1; i >= 0; --i) out.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
        } else {
            // Anything longer takes the marker 127 and eight bytes, high byte first: 10 MiB is
            // 0xa00000, sent as five zero bytes, 0xa0 and two more zeros.
            out.push_back(static_cast<char>(mask_bit | 127));
            for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
        }
        // Any four bytes would do, and fixed ones make each run send the same data. With masked
        // false, the bit in the header, these bytes and the XOR below are all left out together,
        // giving a well-formed frame that a client is not allowed to send.
        const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
        if (masked) out.append(reinterpret_cast<const char*>(mask), 4);
        // The mask is counted from the first payload byte, so the start is noted once the header
        // and mask are in place; counting from the front of the buffer would scramble the header.
        std::size_t start = out.size();
        out.append(payload);
        if (masked)
            for (std::size_t i = start; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ mask[(i - start) % 4]);
        return write_all(out);
    }

    // The next frame from the server (unmasked, short lengths are enough here).
    std::optional<Frame> read_frame() {
        // Gives nothing when the connection ends or fails before the frame is complete, so a
        // partial frame is not mistaken for a short one.
        unsigned char h[2];
        if (!read_exact(h, 2)) return std::nullopt;
        Frame f;
        f.opcode = h[0] & 0x0f;
        std::size_t len = h[1] & 0x7f;
        // The marker 126 means the real length follows in two bytes, high byte first: 1 and 44
        // give (1 << 8) | 44 = 300.
        if (len == 126) {
            unsigned char e[2];
            if (!read_exact(e, 2)) return std::nullopt;
            len = (std::size_t{e[0]} << 8) | e[1];
        }
        f.payload.resize(len);
        if (len && !read_exact(f.payload.data(), len)) return std::nullopt;
        return f;
    }

private:
    // Loops until all is written and gives false once the connection fails. That is an ordinary
    // outcome when the server hangs up on an oversized message halfway through, and the frame
    // cases ignore it.
    bool write_all(std::string_view data) {
        while (!data.empty()) {
            // SSL_write takes an int, so the size is capped before the cast; a 14 MiB frame goes
            // out in calls of at most 1 MiB.
            int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // SSL_read gives at most one record's worth, so a long payload takes several rounds. A false
    // result covers both a close and an error, and the buffer may then be partly filled.
    bool read_exact(void* p, std::size_t n) {
        auto* at = static_cast<char*>(p);
        while (n > 0) {
            int got = SSL_read(ssl_, at, static_cast<int>(n));
            if (got <= 0) return false;
            at += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }

    Offer offer_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
};

// What a stranger on the network could run: TLS with a certificate of its own and no key,
// answering the WebSocket opening properly.
class CertServer {
public:
    // Builds a certificate valid for an hour, then opens the port and starts the thread last, when
    // the context and port it relies on are ready.
    CertServer() {
        EVP_PKEY* pkey = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, pkey);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("stranger"), -1, -1, 0);
        // Issuer and subject are the same name and the signature is made with the certificate's
        // own key, so nobody else vouches for it.
        X509_set_issuer_name(cert, X509_get_subject_name(cert));
        X509_sign(cert, pkey, EVP_sha256());
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx_, cert);
        SSL_CTX_use_PrivateKey(ctx_, pkey);
        // The context took its own references to the certificate and key, so the ones made here
        // can be dropped.
        X509_free(cert);
        EVP_PKEY_free(pkey);

        fd_ = listening_socket(port_);
        thread_ = std::thread([this] { serve_one(); });
    }
    // Shutting the listening socket down wakes a thread still blocked in accept. The join comes
    // before the descriptor is closed and the context freed, because the thread uses both.
    ~CertServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        SSL_CTX_free(ctx_);
    }
    std::uint16_t port() const { return port_; }
    bool handshake_done() const { return handshake_done_; }

private:
    // Serves a single connection. The part after a successful accept exists so that a client which
    // did put up with the certificate would get a valid opening and connect, failing the test
    // plainly instead of tripping over a bad reply.
    void serve_one() {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1) {
            handshake_done_ = true;
            std::string head;
            char ch;
            while (!head.ends_with("\r\n\r\n") && SSL_read(ssl, &ch, 1) == 1) head.push_back(ch);
            // Header names ignore case but the key's value does not. Lowering a copy keeps every
            // offset the same, so the name is found in the copy and the value cut from the
            // original.
            std::string lower = head;
            for (auto& x : lower) x = static_cast<char>(std::tolower(static_cast<unsigned char>(x)));
            auto at = lower.find("sec-websocket-key:");
            if (at != std::string::npos) {
                // 18 is the length of "sec-websocket-key:", so the search starts just past the
                // colon and skips the spaces before the value.
                auto start = head.find_first_not_of(' ', at + 18);
                auto key = head.substr(start, head.find("\r\n", start) - start);
                // RFC 6455 has the server append this fixed text to the client's key, take the
                // SHA-1 and send it back in base64. The 20 digest bytes become 28 characters and a
                // terminating zero, well within the 64 below.
                key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
                unsigned char digest[20];
                unsigned int dlen = 0;
                EVP_Digest(key.data(), key.size(), digest, &dlen, EVP_sha1(), nullptr);
                unsigned char accept[64] = {};
                EVP_EncodeBlock(accept, digest, 20);
                auto reply = fmt::format(
                    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: {}\r\n\r\n",
                    reinterpret_cast<const char*>(accept));
                SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
                // Reads on until the client leaves, so the connection is not closed under it right
                // after the reply.
                while (SSL_read(ssl, &ch, 1) == 1) {
                }
            }
        }
        SSL_free(ssl);
        ::close(c);
    }

    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> handshake_done_{false};
    std::thread thread_;
};

// A device of another version on a loopback port, serving handshakes until it goes. One of the
// version before knows only the old identity and key; one of a next version answers this
// version's hello with the version alert.
class OtherVersionServer {
public:
    enum class Kind { Older, Newer };
    // Both kinds hold the old key and identity. A newer device does not get to use them, because
    // its hello callback ends the handshake first.
    OtherVersionServer(Kind kind, std::string_view key) : offer_{derive_old(key), kOldIdentity} {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
        SSL_CTX_set_ciphersuites(ctx_, "TLS_AES_128_GCM_SHA256");
        SSL_CTX_set_psk_find_session_callback(ctx_, find_psk);
        // OpenSSL runs this callback before it looks at the offered keys, so the version alert
        // goes out whatever key the client has.
        if (kind == Kind::Newer)
            SSL_CTX_set_client_hello_cb(
                ctx_,
                [](SSL*, int* alert, void*) {
                    *alert = SSL_AD_PROTOCOL_VERSION;
                    return SSL_CLIENT_HELLO_ERROR;
                },
                nullptr);
        fd_ = listening_socket(port_);
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown makes accept fail, which is the loop's one way out; the join then has to
    // precede closing the descriptor and freeing the context the thread uses.
    ~OtherVersionServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        SSL_CTX_free(ctx_);
    }
    std::uint16_t port() const { return port_; }

private:
    static int find_psk(SSL* ssl, const unsigned char* id, std::size_t len, SSL_SESSION** sess) {
        const auto* offer = static_cast<const Offer*>(SSL_get_app_data(ssl));
        // An unknown identity is answered with no session and still a result of 1, which tells
        // OpenSSL to go on without the key. The context has no certificate to fall back on, so the
        // handshake then fails as it would on a real older device.
        bool known = std::string_view(reinterpret_cast<const char*>(id), len) == offer->identity;
        *sess = known ? psk_session(ssl, offer->key) : nullptr;
        return 1;
    }
    // Loops because the older case connects twice: once by hand to show the server works, then
    // through the socket under test. Handshakes are taken one at a time and the connection is
    // dropped right after.
    void serve() {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            SSL* ssl = SSL_new(ctx_);
            SSL_set_app_data(ssl, &offer_);
            SSL_set_fd(ssl, c);
            (void)SSL_accept(ssl);
            SSL_free(ssl);
            ::close(c);
        }
    }

    Offer offer_;
    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Idle TCP connections from many loopback addresses that never say a word, kept open: one the
// other end closes is opened again from the same address at once.
class Siege {
public:
    Siege(std::uint16_t port, int addresses, int per_address) : port_(port) {
        for (int a = 0; a < addresses; ++a)
            for (int i = 0; i < per_address; ++i) {
                std::string from = fmt::format("127.0.0.{}", 2 + a);
                conns_.push_back({from, tcp_connect_from(from, port_)});
            }
        thread_ = std::thread([this] { keep_up(); });
    }
    ~Siege() {
        stop_ = true;
        thread_.join();
        for (auto& c : conns_)
            if (c.fd >= 0) ::close(c.fd);
    }
    // Counts connections as this side sees them when a round starts. One still waiting in the
    // listen queue counts too, since the kernel completes it before the listener accepts.
    int open() const { return open_; }

private:
    void keep_up() {
        std::vector<pollfd> polled(conns_.size());
        while (!stop_) {
            int open = 0;
            for (std::size_t i = 0; i < conns_.size(); ++i) {
                // A connection closed in the last round is opened again here. If that fails it
                // stays at -1 and is tried again next round; poll skips negative descriptors and
                // reports no events for them.
                if (conns_[i].fd < 0) conns_[i].fd = tcp_connect_from(conns_[i].from, port_);
                open += conns_[i].fd >= 0;
                polled[i] = {conns_[i].fd, POLLIN, 0};
            }
            open_ = open;
            // Waits 20 ms at most, so a stop request and failed reconnections are looked at again
            // soon even when nothing happens.
            if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
            for (std::size_t i = 0; i < conns_.size(); ++i) {
                if (!polled[i].revents) continue;
                char buf[256];
                // Data means the connection is still alive. Zero or an error means the listener
                // ended it, and the slot is marked for reopening at the top of the next round.
                if (::read(conns_[i].fd, buf, sizeof buf) > 0) continue;
                ::close(conns_[i].fd);
                conns_[i].fd = -1;
            }
        }
    }

    struct Conn {
        std::string from;
        int fd = -1;
    };
    std::uint16_t port_;
    std::vector<Conn> conns_;
    std::atomic<bool> stop_{false};
    std::atomic<int> open_{0};
    std::thread thread_;
};

// ---- fixture -----------------------------------------------------------------------------

class SyncSocketTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }  // the hand-made client writes with write(2)

    void TearDown() override {
        // Tests that stop a listener themselves have it stopped again here, so stop() has to stand
        // repeated calls.
        for (auto& l : listeners_) l->stop();
    }

    static net::SyncListener::Options quick(std::string key = kKey) {
        net::SyncListener::Options o;
        o.bind_host = "127.0.0.1";
        // The callback holds its own copy of the text, so it stays valid for as long as the
        // listener asks for the key.
        o.key = [key] { return key; };
        o.handshake_timeout = 5s;
        o.session_deadline = 60s;
        o.refusal_delay = 300ms;
        return o;
    }

    // Throws when the listener cannot start, which fails the test at once. The newest listener is
    // listeners_.back(), which several tests rely on to stop it or reach it.
    std::uint16_t listen(net::SyncListener::Options o, std::function<void(net::SyncSocket&)> session) {
        auto l = net::SyncListener::start(std::move(o), std::move(session));
        if (!l) throw std::runtime_error(l.error().display());
        listeners_.push_back(*l);
        return (*l)->port();
    }

    // A session that reports each receive until the connection ends or fails.
    std::function<void(net::SyncSocket&)> reporter(std::chrono::milliseconds timeout = kWait) {
        // Stops after the first error or close, so each connection leaves its texts and then
        // exactly one final entry. The box_ it writes to belongs to the fixture and must outlive
        // the session.
        return [this, timeout](net::SyncSocket& ws) {
            for (;;) {
                auto r = ws.recv_text(timeout);
                box_.put(outcome(r));
                if (!r || !*r) return;
            }
        };
    }

    // For tests in which connecting is a given: a failure throws. Tests about refusals call
    // SyncSocket::connect themselves and look at the error.
    static net::SyncSocket connect(std::uint16_t port, std::string_view key = kKey) {
        auto ws = net::SyncSocket::connect(local(port), key, 5s);
        if (!ws) throw std::runtime_error(ws.error().display());
        return std::move(*ws);
    }

    // Whatever the sessions touch lives here, so it outlives them: the listeners stop first.
    Mailbox box_;
    // Counted up on session threads. Exact counts are read after stop(), when no session is left
    // to change them.
    std::atomic<int> sessions_{0};
    std::vector<std::shared_ptr<net::SyncListener>> listeners_;
};

TEST_F(SyncSocketTest, TextCrossesBothWays) {
    auto port = listen(quick(), [this](net::SyncSocket& ws) {
        box_.put(ws.remote_address());
        // An error ends the loop through its condition and a close through the return, so the
        // session finishes in either case.
        while (auto r = ws.recv_text(kWait)) {
            if (!*r) return;
            (void)ws.send_text(**r);
        }
    });
    auto ws = connect(port);
    EXPECT_TRUE(box_.take().starts_with("127.0.0.1:"));
    EXPECT_EQ(ws.remote_address(), local(port));
    struct Case {
        const char* what;
        std::string text;
    };
    // The last text is exactly kSyncMaxFrame long and must pass; FramesFromAClient shows one byte
    // more being refused.
    const Case cases[] = {
        {"short text", "привет, сервер"},
        {"empty text", ""},
        {"a frame of the largest size", std::string(net::kSyncMaxFrame, 'z')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(ws.send_text(c.text)) << "send";
        auto back = ws.recv_text(kWait);
        ASSERT_TRUE(back) << back.error().display();
        ASSERT_TRUE(*back);
        // Compared inside EXPECT_TRUE so that a mismatch does not print the largest text in full.
        EXPECT_TRUE(**back == c.text);
    }
    ws.close();
}

TEST_F(SyncSocketTest, KeysMustMatch) {
    struct Case {
        const char* client;
        const char* server;
        bool connects;
    };
    // The third pair differs in the case of one letter, and the last two show that an empty key on
    // one side does not match a set key on the other.
    const Case cases[] = {
        {kKey, kKey, true},
        {"", "", true},  // known key: encrypted, not authenticated
        {kKey, "Secret-of-the-shop", false},
        {"", kKey, false},
        {kKey, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("client '{}', server '{}'", c.client, c.server));
        sessions_ = 0;
        auto port = listen(quick(c.server), [this](net::SyncSocket& ws) {
            ++sessions_;
            (void)ws.recv_text(kWait);
        });
        auto ws = net::SyncSocket::connect(local(port), c.client, 5s);
        if (c.connects) {
            ASSERT_TRUE(ws) << ws.error().display();
            ws->close();
        } else {
            ASSERT_FALSE(ws);
            // Each side without a matching key gives the client the same text, so it does not
            // learn which side is wrong.
            EXPECT_EQ(ws.error().display(), key_refused(port));
        }
        listeners_.back()->stop();  // its sessions have ended, and counted
        EXPECT_EQ(sessions_.load(), c.connects ? 1 : 0);
    }
}

TEST_F(SyncSocketTest, AServerWithoutTheKeyIsRefused) {
    // A certificate proves nothing here: only the shared key does.
    CertServer stranger;
    auto ws = net::SyncSocket::connect(local(stranger.port()), kKey, 5s);
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().display(), key_refused(stranger.port()));
    // The client has to give up inside TLS, before it sends its WebSocket opening. An error
    // reported after a finished handshake would mean it had accepted the certificate.
    EXPECT_FALSE(stranger.handshake_done());
}

TEST_F(SyncSocketTest, DevicesOfAnotherVersionAreToldSo) {
    // A device of the version before offers its old identity and key: the version alert answers
    // it, where a wrong key of this version gets the key's own refusal.
    auto port = listen(quick(), [this](net::SyncSocket&) { ++sessions_; });
    EXPECT_EQ(raw_handshake(port, Offer{derive_old(kKey), kOldIdentity}), SSL_R_TLSV1_ALERT_PROTOCOL_VERSION);
    // The exact reason is left open. What counts is that it differs from the version alert, so a
    // user with a mistyped key is not told to update.
    const int wrong = raw_handshake(port, Offer{derive("another-key-of-16")});
    EXPECT_NE(wrong, 0);
    EXPECT_NE(wrong, SSL_R_TLSV1_ALERT_PROTOCOL_VERSION);
    // The control: the same code with the right key succeeds, so the two failures above come from
    // what was offered and not from a broken client.
    EXPECT_EQ(raw_handshake(port, Offer{derive(kKey)}), 0);

    // This device reaching one of another version says which is behind.
    struct Case {
        OtherVersionServer::Kind kind;
        const char* reason;
    };
    const Case cases[] = {
        {OtherVersionServer::Kind::Older,
         "устройство говорит на старой версии протокола синхронизации: обновите программу на нём"},
        {OtherVersionServer::Kind::Newer,
         "устройство говорит на более новой версии протокола синхронизации: обновите программу на этом устройстве"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        OtherVersionServer other(c.kind, kKey);
        if (c.kind == OtherVersionServer::Kind::Older) {  // it does serve its own version
            EXPECT_EQ(raw_handshake(other.port(), Offer{derive_old(kKey), kOldIdentity}), 0);
        }
        auto ws = net::SyncSocket::connect(local(other.port()), kKey, 5s);
        ASSERT_FALSE(ws);
        EXPECT_EQ(ws.error().display(), fmt::format("не удалось подключиться к wss://{}/: {}", local(other.port()),
                                                    c.reason));
    }
}

TEST_F(SyncSocketTest, RepeatedFailuresRefuseTheAddressForAWindow) {
    constexpr auto kWindow = 1500ms;
    struct Case {
        const char* what;
        bool wrong_key;  // else the session notes a refused greeting
    };
    for (const Case c : {Case{"wrong keys", true}, Case{"failures noted by the session", false}}) {
        SCOPED_TRACE(c.what);
        auto o = quick();
        o.max_failures = 2;
        o.failure_window = kWindow;
        sessions_ = 0;
        // The session needs the listener, which exists only once listen() has returned. The shared
        // atomic bridges that gap and is filled in before any client connects, so no session loads
        // a null pointer.
        auto self = std::make_shared<std::atomic<net::SyncListener*>>(nullptr);
        auto port = listen(o, [this, self](net::SyncSocket& ws) {
            ++sessions_;
            self->load()->note_failure(ws.remote_address());
            ws.close();
        });
        *self = listeners_.back().get();
        const char* key = c.wrong_key ? "wrong-key-of-a-stranger" : kKey;
        for (int i = 0; i < 2; ++i) {
            auto ws = net::SyncSocket::connect(local(port), key, 5s);
            if (c.wrong_key) {
                EXPECT_FALSE(ws);
            } else {
                ASSERT_TRUE(ws) << ws.error().display();
                // The session notes the failure before it closes, so once the client sees the
                // close the failure has been counted and the next attempt meets the updated count.
                EXPECT_EQ(outcome(ws->recv_text(kWait)), "closed");  // the session noted and closed
            }
        }
        // 0 after wrong keys, which do not reach a session, and 2 when the sessions noted the
        // failures.
        const int before = sessions_.load();
        // The right key is used on purpose: the refusal must come from the address's record and
        // not from the key.
        auto refused = net::SyncSocket::connect(local(port), kKey, 5s);
        ASSERT_FALSE(refused);
        const auto prefix = fmt::format("не удалось подключиться к wss://{}/: ", local(port));
        EXPECT_TRUE(refused.error().display().starts_with(prefix)) << refused.error().display();
        std::this_thread::sleep_for(kWindow + 300ms);
        auto later = net::SyncSocket::connect(local(port), kKey, 5s);
        EXPECT_TRUE(later) << later.error().display();
        listeners_.back()->stop();
        // One more than before: the connection made after the window. The refused one did not get
        // as far as a session.
        EXPECT_EQ(sessions_.load(), before + 1);
    }
}

TEST_F(SyncSocketTest, OpeningsThatRunOutOfTimeCountAsFailuresAndRefusalsComeLate) {
    auto o = quick();
    o.max_failures = 2;
    // The refusal's delay lies far beyond the opening's time, so a busy machine that is late
    // closing an opening does not pass for a refusal.
    o.handshake_timeout = 200ms;
    o.refusal_delay = 2500ms;
    auto port = listen(o, [](net::SyncSocket& ws) { (void)ws.recv_text(kWait); });
    for (int i = 0; i < 2; ++i) {
        int idle = tcp_connect_from("127.0.0.2", port);
        ASSERT_GE(idle, 0);
        EXPECT_LT(until_closed(idle), 2000ms);  // dropped when its time ran out
        ::close(idle);
    }
    // The address is refused now: its next connection is left unanswered for a while.
    int refused = tcp_connect_from("127.0.0.2", port);
    ASSERT_GE(refused, 0);
    // 200 ms below the configured delay of 2500 ms, since the listener may start its delay a
    // little before the test starts its clock.
    EXPECT_GE(until_closed(refused), 2300ms);
    ::close(refused);
    // Other addresses are not.
    auto ws = net::SyncSocket::connect(local(port), kKey, 5s);
    EXPECT_TRUE(ws) << ws.error().display();
}

TEST_F(SyncSocketTest, KeyedPeersSyncWhileIdleConnectionsHoldThePort) {
    // 200 idle connections from 20 addresses, each opened again as soon as it is closed, against
    // the listener's own limits: while their openings last, and once they time out and get the
    // addresses refused.
    struct Case {
        const char* what;
        std::chrono::milliseconds handshake_timeout;
        std::chrono::milliseconds siege_first;
    };
    const Case cases[] = {
        {"openings within their time", 10s, 500ms},
        {"openings running out of time", 300ms, 1500ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built from plain options instead of quick(), because the case is about the limits and
        // refusal delay the listener has by default.
        net::SyncListener::Options o;
        o.bind_host = "127.0.0.1";
        o.key = [] { return std::string(kKey); };
        o.handshake_timeout = c.handshake_timeout;
        auto port = listen(o, [](net::SyncSocket& ws) {
            // After echoing, the second receive waits for the peer to close, so the session does
            // not end the connection while the reply is still on its way.
            if (auto r = ws.recv_text(kWait); r && *r) (void)ws.send_text(**r);
            (void)ws.recv_text(kWait);
        });
        connect(port).close();  // the peers synced before the siege began
        Siege siege(port, 20, 10);
        std::this_thread::sleep_for(c.siege_first);
        EXPECT_EQ(siege.open(), 200);

        // Four peers with eight sessions each make the 32 that the failure message below names.
        constexpr int kPeers = 4, kEach = 8;
        std::mutex mu;
        std::vector<std::string> failed;
        std::vector<std::thread> peers;
        for (int p = 0; p < kPeers; ++p)
            peers.emplace_back([&, p] {
                for (int i = 0; i < kEach; ++i) {
                    // Failures are gathered under the mutex and asserted after the joins, so a
                    // peer goes on to its next session and the test reports how many failed along
                    // with the first.
                    auto note = [&](std::string why) {
                        std::lock_guard lk(mu);
                        failed.push_back(std::move(why));
                    };
                    auto ws = net::SyncSocket::connect(local(port), kKey, 5s);
                    if (!ws) {
                        note(ws.error().display());
                        continue;
                    }
                    const std::string text = fmt::format("peer {} session {}", p, i);
                    auto sent = ws->send_text(text);
                    auto back = ws->recv_text(kWait);
                    if (!sent || !back || !*back || **back != text) note(fmt::format("{}: {}", text, outcome(back)));
                    ws->close();
                }
            });
        for (auto& t : peers) t.join();
        // The message is put together only when the expectation fails, so front() is not reached
        // on an empty list.
        EXPECT_TRUE(failed.empty()) << failed.size() << " of 32 failed, the first: " << failed.front();
        // Checked again at the end to show that the siege held for the whole run and the peers did
        // not get through because it had faded.
        EXPECT_EQ(siege.open(), 200);
        listeners_.back()->stop();
    }
}

TEST_F(SyncSocketTest, PingsAreAnsweredAndRestartTheWait) {
    constexpr auto kTimeout = 1000ms;
    constexpr auto kGap = 400ms;
    // A client pinging a waiting server: each ping comes back as a pong with its payload.
    auto port = listen(quick(), [this, kTimeout](net::SyncSocket& ws) { box_.put(outcome(ws.recv_text(kTimeout))); });
    RawSyncClient raw(port, kKey);
    auto started = Clock::now();
    // Each gap of 400 ms is below the 1000 ms time-out, while the four gaps up to the text add up
    // to 1600 ms. The receive succeeds only if a ping restarts its wait.
    for (std::string payload : {"first", "второй", ""}) {
        std::this_thread::sleep_for(kGap);
        // 0x89 is the FIN bit with opcode 9, a ping; its answer carries opcode 0xA and the same
        // payload, empty in the last round.
        ASSERT_TRUE(raw.send_frame(0x89, payload));
        auto pong = raw.read_frame();
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->opcode, 0xA);
        EXPECT_EQ(pong->payload, payload);
    }
    std::this_thread::sleep_for(kGap);
    ASSERT_TRUE(raw.send_frame(0x81, "after the pings"));
    EXPECT_EQ(box_.take(), "text:after the pings");
    EXPECT_GT(Clock::now() - started, kTimeout);  // the wait outlived one time-out

    // A server pinging a waiting client, which answers with masked pongs the server accepts.
    auto port2 = listen(quick(), [this, kGap](net::SyncSocket& ws) {
        // Three gaps of 400 ms make 1200 ms before the text, more than the client's 1000 ms
        // time-out, so here the client's wait has to be restarted by pings.
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(kGap);
            (void)ws.send_ping(fmt::format("ping {}", i));
        }
        (void)ws.send_text("after the pings");
        // The client's pongs arrive ahead of "done", so this receive has to pass over them to
        // reach the text.
        box_.put(outcome(ws.recv_text(kWait)));
    });
    auto ws = connect(port2);
    EXPECT_EQ(outcome(ws.recv_text(kTimeout)), "text:after the pings");
    ASSERT_TRUE(ws.send_text("done"));
    EXPECT_EQ(box_.take(), "text:done");
}

TEST_F(SyncSocketTest, FramesFromAClient) {
    // Two frames of this size join to 20 MiB, which is accepted. Five of the 14 MiB ones below
    // make 70 MiB, which is refused although they come as separate frames.
    const std::string ten_mib(10u << 20, 'a');
    const std::string fourteen_mib(14u << 20, 'b');
    struct Case {
        const char* what;
        std::function<void(RawSyncClient&)> send;
        std::string expect;  // the start of what the server's receive gives
    };
    const Case cases[] = {
        {"binary then text",
         [](RawSyncClient& c) {
             c.send_frame(0x82, "\x01\x02");
             c.send_frame(0x81, "t");
         },
         "text:t"},
        {"unasked pong then text",
         [](RawSyncClient& c) {
             c.send_frame(0x8A, "p");
             c.send_frame(0x81, "t");
         },
         "text:t"},
        {"fragments joined past the frame limit",
         [&](RawSyncClient& c) {
             // 0x01 opens a text without the FIN bit and 0x80 is the final continuation. Middle
             // fragments, as in the oversized message below, are 0x00.
             c.send_frame(0x01, ten_mib);
             c.send_frame(0x80, ten_mib);
         },
         fmt::format("text of {} bytes", 2 * ten_mib.size())},
        {"frame over the limit, refused at its header",
         [](RawSyncClient& c) { c.send_frame(0x81, "only the start", true, net::kSyncMaxFrame + 1); },
         "error:ошибка чтения: "},
        {"message over the limit",
         [&](RawSyncClient& c) {
             c.send_frame(0x01, fourteen_mib);
             for (int i = 0; i < 3; ++i) c.send_frame(0x00, fourteen_mib);
             c.send_frame(0x80, fourteen_mib);
         },
         "error:ошибка чтения: "},
        {"unmasked frame", [](RawSyncClient& c) { c.send_frame(0x81, "t", false); }, "error:ошибка чтения: "},
        {"text that is not UTF-8", [](RawSyncClient& c) { c.send_frame(0x81, "\xff\xfe"); }, "error:ошибка чтения: "},
        {"close frame", [](RawSyncClient& c) { c.send_frame(0x88, ""); }, "closed"},
    };
    auto port = listen(quick(), [this](net::SyncSocket& ws) { box_.put(outcome(ws.recv_text(kWait))); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawSyncClient raw(port, kKey);
        c.send(raw);
        // Each connection gets one receive and leaves one entry, so taking it here keeps the
        // mailbox in step with the cases.
        auto got = box_.take();
        EXPECT_TRUE(got.starts_with(c.expect)) << got;
    }
}

TEST_F(SyncSocketTest, BinaryFromTheServerIsDropped) {
    auto port = listen(quick(), [](net::SyncSocket& ws) {
        (void)ws.send_binary("binary payload");
        (void)ws.send_text("text");
        (void)ws.recv_text(kWait);
    });
    auto ws = connect(port);
    // The binary frame was sent first, so getting the text from the first receive shows the binary
    // one was passed over.
    EXPECT_EQ(outcome(ws.recv_text(kWait)), "text:text");
}

TEST_F(SyncSocketTest, SilenceTimesOut) {
    // Either end waiting on a silent other.
    auto port = listen(quick(), reporter(300ms));
    auto ws = connect(port);
    EXPECT_EQ(box_.take(), "error:таймаут ожидания сообщения");

    auto port2 = listen(quick(), [](net::SyncSocket& served) { (void)served.recv_text(kWait); });
    auto ws2 = connect(port2);
    EXPECT_EQ(outcome(ws2.recv_text(300ms)), "error:таймаут ожидания сообщения");
}

TEST_F(SyncSocketTest, ClosingEndsTheOthersReceive) {
    struct Case {
        const char* what;
        void (*end)(net::SyncSocket&);
    };
    const Case cases[] = {
        {"close frame", [](net::SyncSocket& ws) { ws.close(); }},
        {"closed twice", [](net::SyncSocket& ws) { ws.close(); ws.close(); }},
        {"connection dropped", [](net::SyncSocket& ws) { ws = net::SyncSocket(); }},
    };
    auto port = listen(quick(), reporter());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto ws = connect(port);
        ASSERT_TRUE(ws.send_text("hello"));
        // Waiting for this makes sure the session is running and has read the text, so the next
        // entry can only come from the way the connection is ended.
        EXPECT_EQ(box_.take(), "text:hello");
        c.end(ws);
        EXPECT_EQ(box_.take(), "closed");
        ws.close();  // nothing to report on a closed connection
        // In the dropped case ws is an empty socket by now. It too has to give an error on
        // sending, with the same opening words as a closed one.
        auto sent = ws.send_text("late");
        ASSERT_FALSE(sent);
        EXPECT_TRUE(sent.error().display().starts_with("отправка не удалась: "));
    }

    // The server's close reaches a waiting client the same way.
    auto port2 = listen(quick(), [](net::SyncSocket& ws) { ws.close(); });
    auto ws = connect(port2);
    EXPECT_EQ(outcome(ws.recv_text(kWait)), "closed");
}

TEST_F(SyncSocketTest, ConnectFailuresNameTheUrl) {
    auto echo = listen(quick(), [](net::SyncSocket& ws) {
        if (auto r = ws.recv_text(kWait); r && *r) (void)ws.send_text(**r);
    });
    // Something on the port that is no sync server: it answers in plain HTTP.
    std::uint16_t plain_port = 0;
    int plain = listening_socket(plain_port);
    // Takes exactly one connection, so the join below relies on the plain HTTP case having
    // connected to this port.
    std::thread http([plain] {
        int c = ::accept(plain, nullptr, nullptr);
        char buf[512];
        (void)::read(c, buf, sizeof buf);
        std::string_view reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        (void)::write(c, reply.data(), reply.size());
        ::close(c);
    });
    // And a port that takes connections but never says a word.
    std::uint16_t mute_port = 0;
    int mute = listening_socket(mute_port);
    const auto nobody = free_port();

    struct Case {
        std::string address;
        std::string expect;  // the whole text, or its start when it ends with ": "
        // Enough for cases that fail by themselves. The mute port has to run into its time-out, so
        // it gets 300 ms to keep the test short.
        std::chrono::milliseconds timeout = 5s;
    };
    const Case cases[] = {
        {local(nobody), fmt::format("не удалось подключиться к wss://{}/: ", local(nobody))},
        {"127.0.0.1:port", "не удалось подключиться к wss://127.0.0.1:port/: неверный адрес"},
        {"::1:7654", "не удалось подключиться к wss://::1:7654/: неверный адрес"},
        {local(plain_port), key_refused(plain_port)},
        {local(mute_port), fmt::format("не удалось подключиться к wss://{}/: таймаут подключения", local(mute_port)),
         300ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto ws = net::SyncSocket::connect(c.address, kKey, c.timeout);
        ASSERT_FALSE(ws);
        auto text = ws.error().display();
        if (c.expect.ends_with(": "))
            EXPECT_TRUE(text.starts_with(c.expect)) << text;
        else
            EXPECT_EQ(text, c.expect);
    }
    http.join();
    ::close(plain);
    ::close(mute);

    // A name is looked up.
    auto ws = net::SyncSocket::connect(fmt::format("localhost:{}", echo), kKey, 5s);
    ASSERT_TRUE(ws) << ws.error().display();
    ASSERT_TRUE(ws->send_text("by name"));
    EXPECT_EQ(outcome(ws->recv_text(kWait)), "text:by name");
}

TEST_F(SyncSocketTest, SessionCapClosesExtraConnections) {
    auto o = quick();
    o.max_sessions = 1;
    auto port = listen(o, [this, report = reporter()](net::SyncSocket& ws) {
        ++sessions_;
        report(ws);
    });
    auto first = connect(port);
    ASSERT_TRUE(first.send_text("first"));
    EXPECT_EQ(box_.take(), "text:first");  // its session is running

    auto extra = net::SyncSocket::connect(local(port), kKey, 5s);
    EXPECT_FALSE(extra);
    EXPECT_EQ(sessions_.load(), 1);

    // Once the first session has ended, a connection is taken again.
    first.close();
    EXPECT_EQ(box_.take(), "closed");
    auto until = Clock::now() + kWait;
    // A starting error to give the loop something to assign to; it shows up in the failure text if
    // no attempt was made.
    Result<net::SyncSocket> next = fail(ErrorKind::Other, "not tried");
    // The session reports "closed" before the listener has given its place back, so an attempt
    // made right away may still be turned away. Hence the retries until kWait runs out.
    while (Clock::now() < until && !(next = net::SyncSocket::connect(local(port), kKey, 5s)))
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(next) << next.error().display();
    ASSERT_TRUE(next->send_text("next"));
    EXPECT_EQ(box_.take(), "text:next");
}

TEST_F(SyncSocketTest, AStalledOpeningIsDroppedAndFreesItsPlace) {
    auto o = quick();
    o.max_sessions = 1;
    o.handshake_timeout = 300ms;
    auto port = listen(o, reporter());
    int idle = tcp_connect(port);
    ASSERT_GE(idle, 0);
    // The read gives up by itself after ten seconds, and the nine-second bound below tells a close
    // by the server apart from that.
    timeval limit{10, 0};
    ::setsockopt(idle, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte;
    auto started = Clock::now();
    EXPECT_LE(::read(idle, &byte, 1), 0);  // the server ended it
    EXPECT_LT(Clock::now() - started, 9s);
    ::close(idle);

    auto until = Clock::now() + kWait;
    Result<net::SyncSocket> ws = fail(ErrorKind::Other, "not tried");
    // The client can see the close before the listener has released the place, so connecting is
    // retried for a while.
    while (Clock::now() < until && !(ws = net::SyncSocket::connect(local(port), kKey, 5s)))
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(ws) << ws.error().display();
    ASSERT_TRUE(ws->send_text("in"));
    EXPECT_EQ(box_.take(), "text:in");
}

TEST_F(SyncSocketTest, SessionDeadlineEndsASilentSession) {
    auto o = quick();
    o.session_deadline = 400ms;
    // The receive would wait 60 seconds, far beyond the 400 ms deadline, so it is the deadline
    // that ends the session and names itself in the error.
    auto port = listen(o, reporter(60s));
    auto ws = connect(port);
    EXPECT_EQ(box_.take(), "error:ошибка чтения: срок сеанса истёк");
    EXPECT_EQ(outcome(ws.recv_text(kWait)), "closed");
}

TEST_F(SyncSocketTest, StopEndsRunningSessions) {
    auto port = listen(quick(), reporter(60s));
    auto ws = connect(port);
    ASSERT_TRUE(ws.send_text("hello"));
    EXPECT_EQ(box_.take(), "text:hello");
    listeners_.back()->stop();
    ASSERT_EQ(box_.size(), 1u);  // stopping waited for the session
    EXPECT_EQ(box_.take(), "error:ошибка чтения: сервер синхронизации остановлен");
    // With the listener stopped, even the right key gets no connection.
    EXPECT_FALSE(net::SyncSocket::connect(local(port), kKey, 5s));
}

TEST_F(SyncSocketTest, PortInUseIsReported) {
    auto port = listen(quick(), reporter());
    auto o = quick();
    o.port = port;
    auto second = net::SyncListener::start(o, reporter());
    ASSERT_FALSE(second);
    // Just the beginning is compared, because the reason after the colon is not pinned here.
    EXPECT_TRUE(second.error().display().starts_with(fmt::format("не удалось открыть порт {}: ", port)))
        << second.error().display();
}

}  // namespace
