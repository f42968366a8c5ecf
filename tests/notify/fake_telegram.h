/*
 * Two loopback servers stand in for remote ones in the notification tests. FakeTelegram runs one
 * thread that takes a connection, reads a request, records it, answers from the script and closes,
 * while the test thread changes the script or copies the requests under the same mutex. MuteServer
 * has no thread and just listens. Both let the kernel choose the port, so tests get the address
 * from url() or port().
 */
#pragma once
// A scripted Bot API server on a loopback port: each request gets the next scripted reply (the
// last one repeats), and every request's path and body are kept for the test to read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvik::test {

// Being outside FakeTelegram, its default values are complete where the constructor's default
// argument builds a Reply.
struct TelegramReply {
    int status = 200;
    std::string body = R"({"ok":true,"result":{}})";
    int delay_ms = 0;
};

class FakeTelegram {
public:
    using Reply = TelegramReply;
    struct Request {
        std::string path;
        std::string body;
    };

    // The thread starts last, when the socket already listens and the port is known. The script
    // must hold at least one reply.
    explicit FakeTelegram(std::vector<Reply> script = {Reply()}) : script_(std::move(script)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 64);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeTelegram() {
        // The order matters: the thread polls the descriptor until it is joined, so closing comes
        // after.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Returns a copy, so the test can walk it while the thread records more.
    std::vector<Request> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }
    // Starts over at the new script's first reply; the requests already recorded stay.
    void script(std::vector<Reply> s) {
        std::lock_guard lock(mu_);
        script_ = std::move(s);
        next_ = 0;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // Waking every 50 ms lets the loop notice stop_ without a connection.
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            handle(c);
            ::close(c);
        }
    }
    void handle(int c) {
        std::string in;
        char buf[4096];
        // While need is npos the end of the headers has not arrived; afterwards it is the size of
        // the whole request.
        std::size_t need = std::string::npos, head = 0;
        while (need == std::string::npos || in.size() < need) {
            pollfd p{c, POLLIN, 0};
            // A client silent for two seconds is dropped, unrecorded and unanswered.
            if (::poll(&p, 1, 2000) <= 0) return;
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) return;
            in.append(buf, static_cast<std::size_t>(n));
            if (need == std::string::npos && (head = in.find("\r\n\r\n")) != std::string::npos) {
                std::size_t length = 0;
                auto at = in.find("Content-Length: ");
                if (at == std::string::npos) at = in.find("content-length: ");
                // Skips the 16 characters of the header's name, colon and space.
                if (at != std::string::npos && at < head) length = std::stoul(in.substr(at + 16));
                need = head + 4 + length;
            }
        }
        Reply reply;
        {
            std::lock_guard lock(mu_);
            std::size_t sp1 = in.find(' '), sp2 = in.find(' ', sp1 + 1);
            requests_.push_back({in.substr(sp1 + 1, sp2 - sp1 - 1), in.substr(head + 4)});
            // With three replies, the fifth request has next_ at 4 and gets index 2, the last.
            reply = script_[std::min(next_, script_.size() - 1)];
            ++next_;
        }
        // Sleeps outside the lock, so requests() and script() stay usable, but the next connection
        // waits.
        if (reply.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: application/json\r\n" +
                          "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                          reply.body;
        (void)!::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<Reply> script_;
    std::size_t next_ = 0;
    std::vector<Request> requests_;
    std::thread thread_;
};

// Takes connections on a loopback port (the kernel's backlog does) and never says a word: a
// Bot API or SMTP server that does not answer.
class MuteServer {
public:
    MuteServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0;
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~MuteServer() { ::close(fd_); }
    // A copy would close the same descriptor twice.
    MuteServer(const MuteServer&) = delete;
    MuteServer& operator=(const MuteServer&) = delete;
    bool listening() const { return ok_; }
    std::uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    bool ok_ = false;
};

}  // namespace tarvik::test
