#include "notify/smtp_client.h"

#include <csignal>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/locks.h"
#include "core/stopping.h"
#include "core/text.h"
#include "net/address.h"

namespace tarvik::notify {

namespace {

bool curl_ready() {
    static std::once_flag once;
    static CURLcode init = CURLE_OK;
    // With CURLOPT_NOSIGNAL curl leaves SIGPIPE alone: a server that closes while a TLS
    // record is written must not end the whole program.
    std::call_once(once, [] {
        std::signal(SIGPIPE, SIG_IGN);
        init = curl_global_init(CURL_GLOBAL_DEFAULT);
    });
    return init == CURLE_OK;
}

bool host_char(char ch) {
    auto c = static_cast<unsigned char>(ch);
    return std::isalnum(c) || ch == '.' || ch == '-' || ch == '_';
}

std::string bare_ipv6(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
    return std::string(host);
}

bool is_ipv6(std::string_view host) {
    in6_addr a{};
    return ::inet_pton(AF_INET6, bare_ipv6(host).c_str(), &a) == 1;
}

// The time since the server last gave a sign of life: a byte from it, or a byte of the message
// it took. After a failed wait curl still says QUIT and waits for the goodbye as long again;
// the watch ends that wait too, so no send outlasts one time-out of silence.
struct Watch {
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    std::chrono::milliseconds limit{20'000};
    curl_off_t sent = 0;
    bool fired = false;
    void alive() { last = std::chrono::steady_clock::now(); }
};

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* w = static_cast<Watch*>(user);
    if (ulnow != w->sent) {
        w->sent = ulnow;
        w->alive();
    }
    // A stopping program cuts the send rather than waiting out the server's silence.
    if (stopping()) return 1;
    if (std::chrono::steady_clock::now() - w->last < w->limit) return 0;
    w->fired = true;
    return 1;
}

// The server's replies as curl reads them; only what came in is kept, never what was sent (the
// sign-in goes out that way).
struct Transcript {
    std::string refusal;  // the last complete 4xx or 5xx reply, its lines joined by a blank
    std::string pending;  // lines of a reply still going on
    Watch* watch = nullptr;
};

int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
    auto* t = static_cast<Transcript*>(user);
    if (type == CURLINFO_HEADER_IN || type == CURLINFO_DATA_IN || type == CURLINFO_SSL_DATA_IN) t->watch->alive();
    if (type != CURLINFO_HEADER_IN) return 0;
    std::string_view text(data, size);
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        if (line.empty()) continue;
        if (!t->pending.empty()) t->pending += ' ';
        t->pending.append(line.substr(0, 512));
        // "250-..." goes on, "250 ..." (or a bare code) ends the reply.
        if (line.size() <= 3 || line[3] != '-') {
            // The refusal is what failed; the QUIT's goodbye after it is not.
            if (t->pending[0] == '4' || t->pending[0] == '5') t->refusal = repair_utf8(t->pending);
            t->pending.clear();
        }
    }
    return 0;
}

struct Upload {
    std::string_view data;
    std::size_t at = 0;
};

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* u = static_cast<Upload*>(user);
    std::size_t n = std::min(size * count, u->data.size() - u->at);
    std::memcpy(buffer, u->data.data() + u->at, n);
    u->at += n;
    return n;
}

struct Easy {
    CURL* h = curl_easy_init();
    curl_slist* rcpt = nullptr;
    ~Easy() {
        if (rcpt) curl_slist_free_all(rcpt);
        if (h) curl_easy_cleanup(h);
    }
};

std::string clean_name(std::string name) {
    if (name.empty()) return "127.0.0.1";
    for (char ch : name)
        if (!host_char(ch)) return "127.0.0.1";
    return name;
}

}  // namespace

bool smtp_host_allowed(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    if (is_ipv6(host)) return true;
    for (char ch : host)
        if (!host_char(ch)) return false;
    return host.front() != '.' && host.front() != '-';
}

bool is_loopback_host(std::string_view host) {
    std::string h = ascii_lower(host);
    if (h == "localhost") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, bare_ipv6(h).c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string smtp_client_name() {
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0) return "127.0.0.1";
    return clean_name(name.data());
}

std::expected<void, SmtpFailure> smtp_deliver(const SmtpServer& server, std::string_view from, std::string_view to,
                                              std::string_view data) {
    assert_database_not_held("SMTP send");
    auto fail = [](std::string text) { return std::unexpected(SmtpFailure{std::move(text), std::nullopt}); };
    if (!smtp_host_allowed(server.host)) return fail("invalid host name");
    if (server.tls == SmtpTls::None && !is_loopback_host(server.host))
        return fail("plain SMTP is only allowed to this computer");
    if (!curl_ready()) return fail("libcurl could not start");
    Easy e;
    if (!e.h) return fail("libcurl could not start");
    CURL* h = e.h;

    std::string url = fmt::format("{}://{}/{}", server.tls == SmtpTls::Implicit ? "smtps" : "smtp",
                                  net::join_host_port(bare_ipv6(server.host), server.port),
                                  server.client_name.empty() ? smtp_client_name() : clean_name(server.client_name));
    std::string mail_from = fmt::format("<{}>", from);
    std::string mail_to = fmt::format("<{}>", to);
    e.rcpt = curl_slist_append(nullptr, mail_to.c_str());
    Watch watch;
    watch.limit = std::chrono::milliseconds(std::max<std::int64_t>(server.timeout.count(), 1));
    Transcript transcript;
    transcript.watch = &watch;
    Upload upload{data};
    char error[CURL_ERROR_SIZE] = {};
    const long wait_ms = static_cast<long>(std::max<std::int64_t>(server.timeout.count(), 1));
    const long wait_s = std::max(1L, (wait_ms + 999) / 1000);
    const char* roots = std::getenv("SSL_CERT_FILE");

    bool set = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps") == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_USE_SSL, server.tls == SmtpTls::StartTls ? static_cast<long>(CURLUSESSL_ALL)
                                                                                    : static_cast<long>(CURLUSESSL_NONE)) ==
                   CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
               (!roots || !*roots || curl_easy_setopt(h, CURLOPT_CAINFO, roots) == CURLE_OK) &&
               // No proxy from the environment: the mail goes to the host the settings name.
               curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
               // Connecting, the greeting, EHLO and the sign-in.
               curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, wait_ms) == CURLE_OK &&
               // Each reply after the sign-in (MAIL FROM, RCPT TO, DATA, the end of the message):
               // curl's own default would wait two minutes for each.
               curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, wait_s) == CURLE_OK &&
               // The message itself: a server that stops taking it for the time-out ends the attempt.
               curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, wait_s) == CURLE_OK &&
               // And a server that answers each wait just in time cannot hold the send for long.
               curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, wait_ms * 3) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch) == CURLE_OK &&
               // Verbose only into the transcript, which keeps the server's replies alone.
               curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &on_debug) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_DEBUGDATA, &transcript) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_VERBOSE, 1L) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_MAIL_FROM, mail_from.c_str()) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_MAIL_RCPT, e.rcpt) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_UPLOAD, 1L) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_READDATA, &upload) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(data.size())) == CURLE_OK;
    if (set && server.login) {
        set = curl_easy_setopt(h, CURLOPT_USERNAME, server.login->username.c_str()) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_PASSWORD, server.login->password.c_str()) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN;AUTH=LOGIN") == CURLE_OK;
    }
    if (!set) return fail("libcurl refused an option");

    watch.alive();
    CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_OK) return {};
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
        // Cut short (silence, or the program stopping): curl's clean-up would still say QUIT
        // and wait for the goodbye. The socket is shut first, so that wait ends at once.
        curl_socket_t fd = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &fd) == CURLE_OK && fd != CURL_SOCKET_BAD)
            ::shutdown(fd, SHUT_RDWR);
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK && watch.fired)
        return fail(fmt::format("Operation timed out: the server was silent for {} ms", wait_ms));

    long code = 0, os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    std::string text = error[0] ? error : curl_easy_strerror(rc);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (os_errno != 0 && rc != CURLE_OPERATION_TIMEDOUT) text += fmt::format(" ({})", std::strerror(static_cast<int>(os_errno)));
    std::optional<int> reply;
    if (code >= 400 && code <= 599) {
        reply = static_cast<int>(code);
        if (!transcript.refusal.empty()) text = transcript.refusal + " (" + text + ")";
    }
    return std::unexpected(SmtpFailure{repair_utf8(text), reply});
}

Status tcp_probe(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    assert_database_not_held("SMTP connection check");
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string name = bare_ipv6(host);
    int gai = ::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (gai != 0) return fail(ErrorKind::Io, gai == EAI_SYSTEM ? std::string(std::strerror(errno)) : ::gai_strerror(gai));
    if (!found) return fail(ErrorKind::Io, "could not resolve to any address");
    std::string last = "could not resolve to any address";
    for (addrinfo* a = found; a; a = a->ai_next) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            last = "connection timed out";
            break;
        }
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last = std::strerror(errno);
            continue;
        }
        int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (r != 0 && errno == EINPROGRESS) {
            pollfd p[2] = {{fd, POLLOUT, 0}, {stop_fd(), POLLIN, 0}};
            int ready = ::poll(p, stop_fd() >= 0 ? 2 : 1, static_cast<int>(left.count()));
            if (ready == 0 || (ready > 0 && !p[0].revents)) {
                ::close(fd);
                last = "connection timed out";
                continue;
            }
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            r = err == 0 ? 0 : -1;
            errno = err;
        }
        if (r == 0) {
            ::close(fd);
            ::freeaddrinfo(found);
            return {};
        }
        last = std::strerror(errno);
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return fail(ErrorKind::Io, std::move(last));
}

}  // namespace tarvik::notify
