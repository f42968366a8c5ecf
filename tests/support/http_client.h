#pragma once
// A small blocking HTTP/1.1 client over a loopback socket, so tests can send exact bytes
// (odd headers, oversized bodies) and read the replies as the wire carries them.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvik::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
    int status = 0;
    Headers headers;
    std::string body;

    // The first header of that name (case-insensitive), or nullptr.
    const std::string* header(std::string_view name) const;
};

class HttpClient {
public:
    // Connects to 127.0.0.1:port; throws std::runtime_error when it cannot.
    explicit HttpClient(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    std::uint16_t port() const { return port_; }

    // Sends the bytes as they are. Stops early, without failing, when the server answers or
    // closes before all of them are taken (a refused oversized body); returns how many it took.
    std::size_t send_raw(std::string_view bytes);

    // Reads one reply: by Content-Length, chunk by chunk when chunked, or to the end of the
    // connection when it has neither;
    // no body for a reply to HEAD (`head`) or with status 1xx, 204 or 304.
    // Throws std::runtime_error when the connection ends first or the time-out passes.
    HttpReply read_reply(bool head = false);

    // Sends a request and reads its reply. Adds `Host: 127.0.0.1:<port>` unless `headers`
    // names a Host, and Content-Length (unless `headers` names one) when there is a body or
    // the method is neither GET nor HEAD.
    HttpReply request(std::string_view method, std::string_view target, const Headers& headers = {},
                      std::string_view body = {});
    HttpReply get(std::string_view target, const Headers& headers = {}) { return request("GET", target, headers); }
    // A POST/PUT with `Content-Type: application/json`.
    HttpReply send_json(std::string_view method, std::string_view target, std::string_view body);

    // Whether the server has closed the connection (waits up to the time-out for it).
    bool closed_by_peer();

private:
    int fd_ = -1;
    std::uint16_t port_;
    std::chrono::milliseconds timeout_;
    std::string buffer_;  // bytes read past the previous reply

    bool fill();  // reads more into buffer_; false at the end of the connection
};

}  // namespace tarvik::test
