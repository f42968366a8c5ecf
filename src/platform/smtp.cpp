/*
 * Delivers one message to one recipient over SMTP and reports the first step that fails as an
 * SmtpFailure. smtp_deliver walks through the dialogue with exchange, which writes a command
 * through Connection and reads one whole reply. Connection holds the socket, the TLS state and the
 * bytes received but not yet used. Before start_tls bytes pass straight between the caller and the
 * socket; afterwards drive moves them through OpenSSL's memory buffers. open has to succeed before
 * anything is written or read, and start_tls is meant to run once on a connection.
 */
#include "platform/smtp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/locks.h"

namespace tarvik::platform {

namespace {

using Failed = std::unexpected<SmtpFailure>;
template <class T = void>
using Outcome = std::expected<T, SmtpFailure>;

// The code is given only when the server answered with a refusal; local, network and TLS failures
// leave it empty.
Failed failure(std::string text, std::optional<int> code = std::nullopt) {
    return std::unexpected(SmtpFailure{std::move(text), code});
}

// Yields the value of a successful result and otherwise returns its error from the enclosing
// function, so it fits only where the return type can be built from an unexpected SmtpFailure. It
// relies on the GNU statement expression, whose last line is its value. Inside a lambda it would
// leave just the lambda.
#define SMTP_TRY(expr)                                                  \
    ({                                                                  \
        auto&& smtp_result_ = (expr);                                   \
        if (!smtp_result_) return std::unexpected(smtp_result_.error()); \
        std::move(smtp_result_).value();                                \
    })

std::string system_text(int err) { return std::system_category().message(err); }

// The oldest queued TLS error, and the queue emptied for the next call.
std::string tls_error_text() {
    unsigned long e = ERR_get_error();
    std::string text = "unknown error";
    if (e != 0) {
        std::array<char, 256> buf{};
        ERR_error_string_n(e, buf.data(), buf.size());
        text = buf.data();
    }
    ERR_clear_error();
    return text;
}

struct Reply {
    int code = 0;
    std::string text;                // every line of it, codes included, joined by blanks
    std::vector<std::string> lines;  // each line without its code
};

// One connection. TLS runs over memory buffers, so every byte goes through send and recv here
// (without SIGPIPE) and every wait has the one time-out.
class Connection {
public:
    explicit Connection(std::chrono::milliseconds timeout) : timeout_(timeout) {}
    // Also runs after a failure halfway through set-up, so each member is tested first. The memory
    // buffers belong to ssl_ from SSL_set_bio on and must not be freed separately.
    ~Connection() {
        if (ssl_) SSL_free(ssl_);  // frees both memory buffers
        if (ctx_) SSL_CTX_free(ctx_);
        if (fd_ >= 0) ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Tries the addresses in the resolver's order and keeps the first that connects. When none
    // does, the error reported is that of the last one tried.
    Outcome<> open(const std::string& host, std::uint16_t port) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
        if (rc != 0)
            return failure(fmt::format("failed to lookup address information: {}",
                                       rc == EAI_SYSTEM ? system_text(errno) : ::gai_strerror(rc)));
        std::string last = "could not resolve to any address";
        for (addrinfo* a = found; a; a = a->ai_next) {
            int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0) {
                last = system_text(errno);
                continue;
            }
            if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
                if (errno != EINPROGRESS) {
                    last = system_text(errno);
                    ::close(fd);
                    continue;
                }
                // A non-blocking connect ends by making the socket writable, whether it succeeded
                // or not. Only SO_ERROR tells which, so a positive result of poll alone is not yet
                // a connection.
                pollfd p{fd, POLLOUT, 0};
                int ready = poll_for(p);
                int err = 0;
                socklen_t len = sizeof err;
                if (ready == 0) {
                    last = "connection timed out";
                } else if (ready < 0) {
                    last = system_text(errno);
                } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
                    // err holds the connection's own error; it is zero here only if getsockopt
                    // itself failed, and then errno says why.
                    last = system_text(err ? err : errno);
                } else {
                    fd_ = fd;
                    break;
                }
                ::close(fd);
                continue;
            }
            fd_ = fd;
            break;
        }
        ::freeaddrinfo(found);
        if (fd_ < 0) return failure(last);
        return {};
    }

    // The handshake, with the server's certificate checked against the system's roots and the
    // host name.
    Outcome<> start_tls(const std::string& host) {
        // Whatever came in the clear after the go-ahead must never pass for a reply under TLS.
        buf_.clear();
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (!ctx_) return failure("tls setup failed: " + tls_error_text());
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        SSL_CTX_set_default_verify_paths(ctx_);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(ctx_);
        if (!ssl_) return failure("tls setup failed: " + tls_error_text());
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        if (!in || !out) {
            // Until SSL_set_bio takes them over, the buffers belong to this function. One of the
            // two may be null, which BIO_free accepts.
            BIO_free(in);
            BIO_free(out);
            return failure("tls setup failed: " + tls_error_text());
        }
        BIO_set_mem_eof_return(in, -1);  // an empty buffer means "wait for more", not the end
        SSL_set_bio(ssl_, in, out);
        in_ = in;
        out_ = out;
        in6_addr ip6{};
        in_addr ip4{};
        // An IP address is matched against the address entries of the certificate, and it may not
        // be sent as the server name in the handshake. A host name is both sent, so the server can
        // pick its certificate, and checked.
        bool literal = ::inet_pton(AF_INET, host.c_str(), &ip4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &ip6) == 1;
        if (literal) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl_, host.c_str());
            SSL_set1_host(ssl_, host.c_str());
        }
        auto done = drive([&] { return SSL_connect(ssl_); }, "tls handshake");
        if (!done) {
            // A refused certificate also ends SSL_connect with an error. Asking for the verify
            // result first gives the actual reason, such as an expired certificate, instead of a
            // general handshake failure.
            long verify = SSL_get_verify_result(ssl_);
            if (verify != X509_V_OK)
                return failure(fmt::format("invalid peer certificate: {}", X509_verify_cert_error_string(verify)));
            return std::unexpected(done.error());
        }
        return {};
    }

    Outcome<> write(std::string_view data) {
        if (!ssl_) return send_raw(data);
        // Goes out in pieces of at most 16384 bytes, the most one TLS record carries: 40000 bytes
        // become 16384, 16384 and 7232. The limit also keeps the size within int. `data` moves on
        // only after drive succeeds, because OpenSSL wants a repeated SSL_write to get the same
        // arguments.
        while (!data.empty()) {
            int n = 0;
            SMTP_TRY(drive(
                [&] {
                    n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 14)));
                    return n;
                },
                "tls write"));
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

    // Collects lines until one has no dash after its code. "250-mx\r\n250 OK\r\n" gives code 250,
    // text "250-mx 250 OK" and the lines "mx" and "OK". Bytes after the last line stay in buf_ for
    // the next call.
    Outcome<Reply> reply() {
        Reply r;
        for (;;) {
            std::size_t nl;
            while ((nl = buf_.find('\n')) == std::string::npos) {
                // Checked only while buf_ holds no complete line, so a server that sends no
                // newline cannot make it grow without end.
                if (buf_.size() > kReplyLimit) return failure("the server's reply is too long");
                SMTP_TRY(read_more());
            }
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            bool digits = line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                          std::isdigit(static_cast<unsigned char>(line[1])) &&
                          std::isdigit(static_cast<unsigned char>(line[2]));
            // A line of just three digits is accepted and ends the reply, as a blank after the
            // code does.
            if (!digits || (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
                return failure("invalid reply from the server: " + line);
            // Overwritten by each line, so the code of the last line is the one that counts. stoi
            // cannot fail here, as three digits were checked above.
            r.code = std::stoi(line.substr(0, 3));
            if (!r.text.empty()) r.text += ' ';
            r.text += line;
            r.lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
            if (line.size() <= 3 || line[3] == ' ') return r;
        }
    }

private:
    static constexpr std::size_t kReplyLimit = 64 * 1024;

    // Returns what poll does, 0 meaning the time-out ran out, except that a signal does not end
    // the wait but begins it again with the full time-out.
    int poll_for(pollfd& p) {
        for (;;) {
            int n = ::poll(&p, 1, static_cast<int>(timeout_.count()));
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }

    // A hang-up or socket error also counts as ready here; the send or recv that follows then
    // reports it.
    Outcome<> wait(short events) {
        pollfd p{fd_, events, 0};
        int n = poll_for(p);
        if (n == 0) return failure("timed out waiting for the server");
        if (n < 0) return failure(system_text(errno));
        return {};
    }

    Outcome<> send_raw(std::string_view data) {
        // send may take only part of the data, so the loop goes on with the rest and waits
        // whenever the socket's buffer is full.
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) return failure(system_text(errno));
                SMTP_TRY(wait(POLLOUT));
                continue;
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

    // Appends what the socket has, waiting for it.
    Outcome<std::string> recv_raw() {
        std::array<char, 16 * 1024> chunk;
        for (;;) {
            ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
            if (n > 0) return std::string(chunk.data(), static_cast<std::size_t>(n));
            // Zero bytes means the server closed its side. Since callers ask only when they need
            // more, that is a failure.
            if (n == 0) return failure("connection closed by the server");
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return failure(system_text(errno));
            SMTP_TRY(wait(POLLIN));
        }
    }

    Outcome<> read_more() {
        if (!ssl_) {
            // recv_raw returns only with at least one byte or an error, so the loop in reply makes
            // progress with each call.
            buf_ += SMTP_TRY(recv_raw());
            return {};
        }
        std::array<char, 16 * 1024> chunk;
        int n = 0;
        SMTP_TRY(drive(
            [&] {
                n = SSL_read(ssl_, chunk.data(), static_cast<int>(chunk.size()));
                return n;
            },
            "tls read"));
        buf_.append(chunk.data(), static_cast<std::size_t>(n));
        return {};
    }

    // Runs one TLS step until it completes, moving bytes between the socket and the buffers.
    template <class Step>
    Outcome<> drive(Step step, std::string_view what) {
        for (;;) {
            // SSL_get_error also looks at the thread's error queue, so an old entry left there
            // could make this step appear to have failed.
            ERR_clear_error();
            int rc = step();
            int err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
            // Sent before the result is judged. A handshake step that wants to read has often just
            // written its own message, and without this both sides would wait for each other. It
            // also lets an alert go out before a failure is returned.
            SMTP_TRY(flush_tls());
            if (err == SSL_ERROR_NONE) return {};
            // The outgoing side is a memory buffer that grows as needed, so waiting for input is
            // the one condition that is not final.
            if (err != SSL_ERROR_WANT_READ) {
                if (err == SSL_ERROR_ZERO_RETURN) return failure("connection closed by the server");
                return failure(fmt::format("{} failed: {}", what, tls_error_text()));
            }
            auto more = recv_raw();
            if (!more) {
                // The peer hanging up mid-handshake is a handshake failure, whatever the socket says.
                return failure(fmt::format("{} failed: {}", what, more.error().text));
            }
            // The step runs again after this and may ask for more, since one recv need not bring a
            // whole TLS record.
            BIO_write(in_, more->data(), static_cast<int>(more->size()));
        }
    }

    Outcome<> flush_tls() {
        std::array<char, 16 * 1024> chunk;
        for (;;) {
            int n = BIO_read(out_, chunk.data(), static_cast<int>(chunk.size()));
            // An empty buffer gives a result of zero or less, which here means that everything has
            // been sent.
            if (n <= 0) return {};
            SMTP_TRY(send_raw(std::string_view(chunk.data(), static_cast<std::size_t>(n))));
        }
    }

    // Applies to each wait on the socket, not to the delivery as a whole, which can take several
    // times as long.
    std::chrono::milliseconds timeout_;
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    // Null means plain text: write and read_more choose their way by it.
    SSL* ssl_ = nullptr;
    BIO* in_ = nullptr;   // bytes from the server, for TLS to read
    BIO* out_ = nullptr;  // bytes TLS wrote, for the server
    std::string buf_;     // received, not yet taken as reply lines
};

// Sends one command line and takes its reply; a code other than the expected ones fails with
// the reply, and a refusal (4xx, 5xx) carries its code.
Outcome<Reply> exchange(Connection& c, std::string_view line, std::initializer_list<int> expected) {
    // An empty line sends nothing and only awaits a reply, as for the server's greeting.
    if (!line.empty()) SMTP_TRY(c.write(line));
    Reply r = SMTP_TRY(c.reply());
    for (int code : expected)
        if (r.code == code) return r;
    // An unexpected 2xx or 3xx reply fails with its text but without a code, so a caller can tell
    // it from a refusal.
    return failure(r.text, r.code >= 400 ? std::optional<int>(r.code) : std::nullopt);
}

// Whether the EHLO reply names the extension, and the word among its parameters when given
// ("250-AUTH PLAIN LOGIN" offers AUTH with PLAIN and LOGIN; old servers write "AUTH=LOGIN").
bool offers(const Reply& ehlo, std::string_view keyword, std::string_view word = {}) {
    auto same = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
               });
    };
    for (const auto& line : ehlo.lines) {
        std::vector<std::string_view> words;
        std::string_view rest = line;
        while (!rest.empty()) {
            std::size_t cut = rest.find_first_of(" =");
            // A cut at zero comes from two separators in a row and would add an empty word.
            // "AUTH=LOGIN PLAIN" splits into AUTH, LOGIN and PLAIN, so both spellings are searched
            // alike.
            if (cut != 0) words.push_back(rest.substr(0, cut));
            if (cut == std::string_view::npos) break;
            rest.remove_prefix(cut + 1);
        }
        if (words.empty() || !same(words[0], keyword)) continue;
        if (word.empty()) return true;
        for (std::size_t i = 1; i < words.size(); ++i)
            if (same(words[i], word)) return true;
    }
    return false;
}

// A line starting with a dot gets one more, and the data ends with the lone dot.
std::string dot_stuffed(std::string_view data) {
    // For example, ".a\r\nb" becomes "..a\r\nb\r\n.\r\n". The server drops the added dot, and
    // without it a line holding a single dot would end the message early.
    std::string out;
    out.reserve(data.size() + data.size() / 64 + 8);
    bool line_start = true;
    for (char ch : data) {
        if (line_start && ch == '.') out += '.';
        out += ch;
        line_start = ch == '\n';
    }
    // The closing dot must stand on a line of its own, so a missing line end is added; empty data
    // becomes "\r\n.\r\n".
    if (!out.ends_with("\r\n")) out += "\r\n";
    out += ".\r\n";
    return out;
}

}  // namespace

std::string smtp_client_name() {
    std::array<char, 256> name{};
    // One byte less than the array is offered, so the last one stays zero even if a long name is
    // cut without a terminator.
    if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return "127.0.0.1";
    std::string text = name.data();
    // A blank or control character would break up the EHLO line this name is put into.
    for (char ch : text)
        if (std::isspace(static_cast<unsigned char>(ch)) || std::iscntrl(static_cast<unsigned char>(ch)))
            return "127.0.0.1";
    return text;
}

std::expected<void, SmtpFailure> smtp_deliver(const SmtpServer& server, std::string_view from, std::string_view to,
                                              std::string_view data) {
    assert_database_not_held("SMTP send");
    Connection c(server.timeout);
    SMTP_TRY(c.open(server.host, server.port));
    // With implicit TLS the server speaks only after the handshake, so this has to come before the
    // greeting is read.
    if (server.tls == SmtpTls::Implicit) SMTP_TRY(c.start_tls(server.host));
    SMTP_TRY(exchange(c, {}, {220}));
    const std::string ehlo = fmt::format("EHLO {}\r\n", server.client_name.empty() ? smtp_client_name()
                                                                                    : server.client_name);
    Reply hello = SMTP_TRY(exchange(c, ehlo, {250}));
    if (server.tls == SmtpTls::StartTls) {
        // Ends the delivery instead of going on in the clear when the caller asked for STARTTLS.
        if (!offers(hello, "STARTTLS")) return failure("the server does not offer STARTTLS");
        SMTP_TRY(exchange(c, "STARTTLS\r\n", {220}));
        SMTP_TRY(c.start_tls(server.host));
        // What the server offered before the handshake came unprotected and no longer counts. The
        // list is asked for again, and the choice of login below rests on the new one.
        hello = SMTP_TRY(exchange(c, ehlo, {250}));
    }
    if (server.login) {
        const auto& [user, password] = *server.login;
        if (offers(hello, "AUTH", "PLAIN")) {
            // PLAIN takes an empty identity, the user and the password, parted by zero bytes: user
            // "a" and password "b" give "AGEAYg==". The first zero is built with a count because
            // the literal "\0" would convert to an empty string.
            std::string token = base64_encode(std::string(1, '\0') + user + '\0' + password);
            SMTP_TRY(exchange(c, "AUTH PLAIN " + token + "\r\n", {235}));
        } else if (offers(hello, "AUTH", "LOGIN")) {
            // LOGIN asks in two steps: each 334 is a prompt, first for the user and then for the
            // password, so the order is fixed.
            SMTP_TRY(exchange(c, "AUTH LOGIN\r\n", {334}));
            SMTP_TRY(exchange(c, base64_encode(user) + "\r\n", {334}));
            SMTP_TRY(exchange(c, base64_encode(password) + "\r\n", {235}));
        } else {
            return failure("no compatible authentication mechanism was found (PLAIN, LOGIN)");
        }
    }
    SMTP_TRY(exchange(c, fmt::format("MAIL FROM:<{}>\r\n", from), {250}));
    // 251 also means accepted: the server will forward the message for a recipient who is not
    // local.
    SMTP_TRY(exchange(c, fmt::format("RCPT TO:<{}>\r\n", to), {250, 251}));
    // 354 is the go-ahead for the text; the 250 after the closing dot is what says that the server
    // has taken the message.
    SMTP_TRY(exchange(c, "DATA\r\n", {354}));
    SMTP_TRY(exchange(c, dot_stuffed(data), {250}));
    // The message is accepted; how the goodbye goes changes nothing.
    (void)exchange(c, "QUIT\r\n", {221});
    return {};
}

#undef SMTP_TRY

}  // namespace tarvik::platform
