/*
 * Drives one TCP connection to loopback, writing requests as text and parsing the replies out of
 * buffer_. request() composes the bytes, send_raw() writes them and read_reply() takes one reply
 * off the front of the buffer, calling fill() whenever it needs more. What lies past that reply
 * stays for the next call, so replies on a kept connection must be read in order. The time-out
 * covers each wait on the socket, not the whole exchange.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tarvik::test {

namespace {

// The lengths are compared first because strncasecmp is given only one: without that, "Host" would
// match the start of "Hostname".
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool has_header(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (same_name(k, name)) return true;
    return false;
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("http client: " + what); }

}  // namespace

// The pointer leads into this reply's headers, so it is good only while the reply lives unchanged.
const std::string* HttpReply::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (same_name(k, name)) return &v;
    return nullptr;
}

HttpClient::HttpClient(std::uint16_t port, std::chrono::milliseconds timeout) : port_(port), timeout_(timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail(std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // errno is saved before close() can overwrite it. The destructor does not run for an
        // object whose constructor throws, so the socket is closed here.
        int err = errno;
        ::close(fd_);
        fd_ = -1;
        fail(std::string("connect: ") + std::strerror(err));
    }
}

HttpClient::~HttpClient() {
    if (fd_ >= 0) ::close(fd_);
}

std::size_t HttpClient::send_raw(std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // Input is watched along with output, so a server that answers early and stops reading
        // ends the loop at once instead of by time-out. Input left unread in the socket from
        // before also stops the sending.
        pollfd p{fd_, POLLOUT | POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(timeout_.count()));
        if (n == 0) fail("time-out while sending");
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(std::strerror(errno));
        }
        // An answer (or a close) before the request is complete: the rest is not wanted.
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) return sent;
        // MSG_NOSIGNAL turns a closed peer into EPIPE rather than a signal that would kill the
        // test program. MSG_DONTWAIT takes just what fits, so waiting is left to poll() and its
        // time-out.
        ssize_t w = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            if (errno == EPIPE || errno == ECONNRESET) return sent;
            fail(std::strerror(errno));
        }
        sent += static_cast<std::size_t>(w);
    }
    return sent;
}

bool HttpClient::fill() {
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(timeout_.count()));
        if (n == 0) fail("time-out while reading");
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(std::strerror(errno));
        }
        char chunk[64 * 1024];
        ssize_t r = ::recv(fd_, chunk, sizeof chunk, 0);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            // A reset counts as the end of the connection; the caller decides whether that is a
            // fault.
            if (errno == ECONNRESET) return false;
            fail(std::strerror(errno));
        }
        if (r == 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(r));
        return true;
    }
}

HttpReply HttpClient::read_reply(bool head) {
    std::size_t end;
    // The whole buffer is searched after each read, since the blank line may arrive split between
    // two reads.
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) fail(buffer_.empty() ? "connection closed without a reply" : "connection closed in the head");
    // A view into buffer_, which therefore must not change until the head has been parsed and
    // copied.
    std::string_view text(buffer_.data(), end);

    HttpReply reply;
    auto line_end = text.find("\r\n");
    std::string_view status_line = text.substr(0, line_end);
    // "HTTP/1.1 200" is 12 characters: the code starts at index 9, after the space, and takes
    // three.
    if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) fail("bad status line");
    reply.status = std::stoi(std::string(status_line.substr(9, 3)));
    // The head was cut before its blank line, so the last header has no CRLF: find() then gives
    // npos, the rest is taken as that line and the loop ends. A head with no headers skips the
    // loop.
    while (line_end != std::string_view::npos) {
        std::size_t start = line_end + 2;
        line_end = text.find("\r\n", start);
        std::string_view line = text.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) fail("bad header line");
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
        reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    buffer_.erase(0, end + 4);

    // Decided before the lengths are looked at, because a reply to HEAD or a 304 may name a
    // Content-Length and still send no body; waiting for it would time out.
    bool no_body = head || reply.status / 100 == 1 || reply.status == 204 || reply.status == 304;
    if (no_body) return reply;
    if (const std::string* length = reply.header("Content-Length")) {
        std::size_t n = std::stoull(*length);
        while (buffer_.size() < n)
            if (!fill()) fail("connection closed in the body");
        reply.body = buffer_.substr(0, n);
        buffer_.erase(0, n);
    } else if (const std::string* coding = reply.header("Transfer-Encoding"); coding && *coding == "chunked") {
        // Chunks (no extensions are sent by the servers here), then the last one and its CRLF.
        for (;;) {
            std::size_t line;
            while ((line = buffer_.find("\r\n")) == std::string::npos)
                if (!fill()) fail("connection closed in a chunk's size");
            // The size is hexadecimal: "1a" means 26 bytes.
            const std::size_t n = std::stoull(buffer_.substr(0, line), nullptr, 16);
            // Size line, CRLF, data, CRLF. For "5\r\nhello\r\n" line is 1, so 1 + 2 + 5 + 2 = 10
            // bytes are needed. The last chunk, "0\r\n\r\n", takes 5 and is removed as well before
            // the loop ends.
            while (buffer_.size() < line + 2 + n + 2)
                if (!fill()) fail("connection closed in a chunk");
            reply.body.append(buffer_, line + 2, n);
            buffer_.erase(0, line + 2 + n + 2);
            if (n == 0) break;
        }
    } else {
        // With neither header only the close marks the end of the body; a connection left open and
        // silent ends in fill()'s time-out.
        while (fill()) {
        }
        reply.body = std::move(buffer_);
        buffer_.clear();
    }
    return reply;
}

HttpReply HttpClient::request(std::string_view method, std::string_view target, const Headers& headers,
                              std::string_view body) {
    std::string text;
    text.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    if (!has_header(headers, "Host")) text += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    for (const auto& [k, v] : headers) text += k + ": " + v + "\r\n";
    bool bodiless_method = method == "GET" || method == "HEAD";
    if (!has_header(headers, "Content-Length") && (!body.empty() || !bodiless_method))
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n";
    text.append(body);
    // The count is not looked at: when the server refuses a body midway, its reply is still there
    // to be read.
    send_raw(text);
    return read_reply(method == "HEAD");
}

HttpReply HttpClient::send_json(std::string_view method, std::string_view target, std::string_view body) {
    return request(method, target, {{"Content-Type", "application/json"}}, body);
}

bool HttpClient::closed_by_peer() {
    if (!buffer_.empty()) return false;
    try {
        // If bytes come instead of a close they stay in buffer_ for the next read_reply().
        return !fill();
    } catch (const std::runtime_error&) {
        return false;  // still open when the time-out passed
    }
}

}  // namespace tarvik::test
