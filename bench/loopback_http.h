/*
 * Sends one request at a time over a single blocking TCP connection and reads its reply before
 * returning. A request is written whole, then the head is parsed line by line and the body counted
 * off, both from one buffer that is refilled from the socket when it runs short. Bytes read past
 * the current step stay there for the next one, so a reply has to be consumed exactly to its end,
 * or the next request would not start at a status line. A failed connect, send or read is thrown
 * as std::runtime_error.
 */
#pragma once
// A keep-alive HTTP/1.1 client on 127.0.0.1 that reads a reply to its last byte and, unless
// asked to keep it, drops the body as it arrives: the client's own copy of a large reply would
// otherwise weigh in the process's memory figures and its copying in the times.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tarvik::bench {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct LoopbackReply {
    int status = 0;
    std::size_t body_bytes = 0;
    std::string body;  // only when kept
};

class LoopbackClient {
public:
    explicit LoopbackClient(std::uint16_t port) : port_(port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        // Without TCP_NODELAY the kernel may hold back a small segment until earlier data is
        // acknowledged, and that wait would show in the times.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error(fmt::format("connect to 127.0.0.1:{} failed: {}", port, std::strerror(errno)));
        buf_.resize(64 * 1024);
    }
    ~LoopbackClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    LoopbackReply request(std::string_view method, std::string_view target, const Headers& headers = {},
                          std::string_view body = {}, bool keep_body = false) {
        std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", method, target, port_);
        for (const auto& [k, v] : headers) out += fmt::format("{}: {}\r\n", k, v);
        // A POST with an empty body still announces Content-Length: 0, while a GET without one
        // sends no length.
        if (!body.empty() || (method != "GET" && method != "HEAD"))
            out += fmt::format("Content-Length: {}\r\n", body.size());
        out += "\r\n";
        out += body;
        // send may take only part of the data, hence the loop; MSG_NOSIGNAL makes a closed peer an
        // error return instead of a SIGPIPE.
        for (std::size_t sent = 0; sent < out.size();) {
            ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            sent += static_cast<std::size_t>(n);
        }
        return read_reply(keep_body);
    }

private:
    // Bytes already read but not yet consumed sit in buf_[begin_, end_).
    bool fill() {
        if (begin_ == end_) begin_ = end_ = 0;
        // recv needs free room: asked for zero bytes it would return 0, which reads as a closed
        // connection. Unread bytes slide to the front, or the buffer doubles if they already fill
        // it.
        if (end_ == buf_.size()) {
            if (begin_ == 0) {
                buf_.resize(buf_.size() * 2);  // a head larger than the buffer
            } else {
                std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
                end_ -= begin_;
                begin_ = 0;
            }
        }
        ssize_t n = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
        if (n <= 0) return false;
        end_ += static_cast<std::size_t>(n);
        return true;
    }
    std::string_view pending() const { return {buf_.data() + begin_, end_ - begin_}; }

    // One line ending in CRLF, without it.
    std::string line() {
        for (;;) {
            // The search starts again at begin_ after each fill, so a CRLF split between two reads
            // is still found.
            auto p = pending().find("\r\n");
            if (p != std::string_view::npos) {
                std::string l(pending().substr(0, p));
                begin_ += p + 2;
                return l;
            }
            if (!fill()) throw std::runtime_error("connection closed in a reply's head");
        }
    }
    void take(std::size_t n, LoopbackReply& r, bool keep) {
        while (n > 0) {
            if (begin_ == end_ && !fill()) throw std::runtime_error("connection closed in a reply's body");
            // Capping at n leaves whatever follows the body, such as the next chunk's size line,
            // in the buffer.
            std::size_t k = std::min(n, end_ - begin_);
            if (keep) r.body.append(buf_.data() + begin_, k);
            r.body_bytes += k;
            begin_ += k;
            n -= k;
        }
    }

    LoopbackReply read_reply(bool keep) {
        LoopbackReply r;
        std::string status = line();
        // In "HTTP/1.1 200" the code stands at indices 9 to 11, so 12 characters is the shortest
        // usable line.
        if (status.size() < 12) throw std::runtime_error("bad status line: " + status);
        r.status = std::stoi(status.substr(9, 3));
        std::size_t length = 0;
        bool chunked = false;
        for (std::string h = line(); !h.empty(); h = line()) {
            auto colon = h.find(':');
            if (colon == std::string::npos) continue;
            std::string name = h.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = h.substr(colon + 1);
            if (name == "content-length") length = std::stoull(value);
            if (name == "transfer-encoding" && value.find("chunked") != std::string::npos) chunked = true;
        }
        if (!chunked) {
            take(length, r, keep);
            return r;
        }
        // A chunk is a size in hex, the data and a CRLF: "1f4" announces 500 bytes. The bare
        // line() after take eats that CRLF; otherwise the next size would be parsed from an empty
        // line and stoull would throw.
        for (;;) {
            std::size_t size = std::stoull(line(), nullptr, 16);
            if (size == 0) break;
            take(size, r, keep);
            line();
        }
        while (!line().empty()) {}  // trailer fields
        return r;
    }

    int fd_ = -1;
    std::uint16_t port_;
    std::vector<char> buf_;
    std::size_t begin_ = 0, end_ = 0;
};

}  // namespace tarvik::bench
