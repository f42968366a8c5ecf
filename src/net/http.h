#pragma once
// Plain request and response records shared by the loopback HTTP servers; the wire protocol
// itself stays inside http_server.cpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/headers.h"
#include "core/error.h"
#include "net/runtime.h"

namespace tarvik::net {

struct HttpRequest {
    std::string method;  // "GET", "POST" ...
    std::string target;  // as sent: path and query
    std::string path;    // the part before '?', not decoded
    std::string query;   // the part after '?', not decoded; empty when there is none
    HeaderList headers;
    std::string body;
    std::string remote;  // the peer's address ("127.0.0.1")

    const std::string* header(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    HeaderList headers;
    std::string body;
    // Held back this long before it is written; the connection waits on a timer, no thread.
    std::chrono::milliseconds delay{};

    static HttpResponse json(int status, std::string body);
    static HttpResponse text(int status, std::string body);
    static HttpResponse empty(int status);
    HttpResponse& with_header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
};

// A response body that goes on for as long as the server keeps it open (server-sent events).
// Safe to use from any thread.
class EventStream {
public:
    virtual ~EventStream() = default;
    // False once the connection is gone; the caller then drops the stream.
    virtual bool send(std::string chunk) = 0;
    virtual void close() = 0;
};

// A reply's body sent while it is still being written: each piece goes out as a chunk as soon
// as the connection can take it, so a long list is never held whole. Safe to use from one thread
// at a time.
class BodyStream {
public:
    // Dropped before finish(): the body is cut off and the connection closed, so the client sees
    // a broken reply rather than a short one that looks whole.
    virtual ~BodyStream() = default;
    // Queues a piece. While more than kBodyQueueBytes wait for a client that reads slowly, it
    // waits for them to be taken (the connection's write time-out bounds that); false once the
    // connection is gone, and the caller stops writing.
    virtual bool write(std::string piece) = 0;
    // The body is whole: the last chunk goes out and the connection serves its next request.
    virtual void finish() = 0;
};

// How much of a streamed body may wait for the client before its writer waits.
inline constexpr std::size_t kBodyQueueBytes = 1u << 20;

// Answers one request, once, from any thread.
class Responder {
public:
    virtual ~Responder() = default;
    virtual void reply(HttpResponse r) = 0;
    virtual std::shared_ptr<EventStream> start_stream(HttpResponse head) = 0;
    // Sends `head` (its body empty) with a body that follows in pieces (chunked on HTTP/1.1; to
    // a HEAD request or an HTTP/1.0 client the pieces are gathered and sent as one reply).
    virtual std::unique_ptr<BodyStream> start_body(HttpResponse head) = 0;
    // Gives up on the request without any reply: the connection is closed (a fatal fault of
    // a handler that runs apart from the connection, where throwing reaches no one).
    virtual void abort() = 0;
};

using HttpHandler = std::function<void(HttpRequest, std::shared_ptr<Responder>)>;

// One request read from its bytes by the server's own parser under the server's limits (the
// head at most 64 KiB, the body at most `body_limit`); none where the server would refuse it or
// wait for more.
std::optional<HttpRequest> parse_request(std::string_view bytes, std::size_t body_limit);

// What a request's head decides before its body is read.
struct HeadVerdict {
    bool keyed = false;                   // the head carries the server's key
    std::optional<HttpResponse> refusal;  // answered with this and closed, the body left unread

    static HeadVerdict pass(bool keyed) { return {keyed, std::nullopt}; }
    static HeadVerdict refuse(HttpResponse r) { return {false, std::move(r)}; }
};

struct HttpServerOptions {
    std::size_t body_limit = 2 * 1024 * 1024;
    // The reply to a request whose body could not be read; `too_large` when over the limit.
    std::function<HttpResponse(bool too_large, std::string_view reason)> body_error;
    // Open connections beyond this are answered 503 and closed at once, so idle sockets cannot
    // use up the process's descriptors. With `check_head`, only the connections that have shown
    // the key count here.
    std::size_t max_connections = 512;
    // When set, sees every request's head before its body is read. Connections that have not
    // shown the key yet are held apart: at most `max_unkeyed` of them (a new one closes the
    // oldest), each with at most `unkeyed_timeout` for a head, so sockets that never show it
    // cannot take the places of those that did.
    std::function<HeadVerdict(const HttpRequest& head)> check_head;
    std::size_t max_unkeyed = 32;
    std::chrono::milliseconds unkeyed_timeout{5'000};
    // How long to wait before accepting again after the system refused a connection (out of
    // descriptors, say); retrying at once would only spin.
    std::chrono::milliseconds accept_retry_delay{150};
    // From the connection's start, or from the first byte of a later request, to the end of
    // the request's header.
    std::chrono::milliseconds header_timeout{10'000};
    // From the end of the header to the end of the body.
    std::chrono::milliseconds body_timeout{30'000};
    // How long a kept-alive connection may wait for its next request.
    std::chrono::milliseconds idle_timeout{30'000};
    // For one reply (or one chunk of a stream) to be taken by the client; a client that stops
    // reading is dropped and the reply freed.
    std::chrono::milliseconds write_timeout{30'000};
};

class HttpServer {
public:
    virtual ~HttpServer() = default;
    virtual std::uint16_t port() const = 0;
    virtual void close() = 0;
};

// Binds address:port (port 0: any free port) and serves each connection concurrently.
Result<std::shared_ptr<HttpServer>> listen_http(Runtime& rt, const std::string& address, std::uint16_t port,
                                                HttpHandler handler, HttpServerOptions options);

// Whether a Host header names this machine's loopback address (and, when given, the port).
bool is_loopback_host(std::string_view host, std::uint16_t port);

}  // namespace tarvik::net
