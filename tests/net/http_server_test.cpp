// The loopback HTTP server under clients that misbehave: idle or slow sockets, clients that
// never read, more connections than it takes, a process out of descriptors, and the interim
// answer to `Expect: 100-continue`.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "net/http.h"
#include "net/runtime.h"
#include "support/http_client.h"

using namespace tarvik;
using namespace std::chrono_literals;
using test::HttpClient;
using test::HttpReply;

namespace {

constexpr std::size_t kBigReply = 16 * 1024 * 1024;

// "/big" answers a reply far larger than the socket buffers; anything else echoes the body.
void echo_handler(net::HttpRequest req, std::shared_ptr<net::Responder> res) {
    if (req.path == "/big") return res->reply(net::HttpResponse::text(200, std::string(kBigReply, 'x')));
    res->reply(net::HttpResponse::text(200, std::move(req.body)));
}

// Every limit short, so that a test waits for none of the defaults.
net::HttpServerOptions quick_options() {
    net::HttpServerOptions o;
    o.body_limit = 1024;
    o.body_error = [](bool too_large, std::string_view reason) {
        return net::HttpResponse::text(too_large ? 413 : 400, std::string(reason));
    };
    o.header_timeout = 300ms;
    o.body_timeout = 300ms;
    o.idle_timeout = 300ms;
    o.write_timeout = 300ms;
    return o;
}

class HttpServerTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto& s : servers_) s->close();
    }

    std::uint16_t start(net::HttpServerOptions options) {
        auto server = net::listen_http(rt_, "127.0.0.1", 0, echo_handler, std::move(options));
        if (!server) throw std::runtime_error(server.error().display());
        servers_.push_back(*server);
        return (*server)->port();
    }

    net::Runtime rt_{2};
    std::vector<std::shared_ptr<net::HttpServer>> servers_;
};

TEST_F(HttpServerTest, SlowAndIdleConnectionsAreDropped) {
    constexpr auto kLong = std::chrono::milliseconds(60s);
    struct Case {
        const char* what;
        std::chrono::milliseconds header, body, idle;
        bool answered_first;  // one request is served on the connection before
        const char* then_sent;
    };
    const Case cases[] = {
        {"nothing sent", 300ms, kLong, kLong, false, ""},
        {"a header that never ends", 300ms, kLong, kLong, false, "GET / HTTP/1.1\r\nHost: a\r\n"},
        {"a body that never ends", kLong, 300ms, kLong, false, "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"},
        {"kept alive, idle", kLong, kLong, 300ms, true, ""},
        {"kept alive, the next header never ends", 300ms, kLong, kLong, true, "GET / HTTP/1.1\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto options = quick_options();
        options.header_timeout = c.header;
        options.body_timeout = c.body;
        options.idle_timeout = c.idle;
        HttpClient client(start(options), 3s);
        if (c.answered_first) {
            EXPECT_EQ(client.get("/").status, 200);
        }
        client.send_raw(c.then_sent);
        EXPECT_TRUE(client.closed_by_peer());
    }
}

// A raw socket for what the line client does not do: keep its receive buffer small (so that
// a reply it does not read stays mostly on the server's side) and watch for the end.
class RawClient {
public:
    explicit RawClient(std::uint16_t port, int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    }
    ~RawClient() { ::close(fd_); }

    // False once the server has closed the connection.
    bool send(std::string_view bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Reads to the end of the connection: the bytes read, or -1 if it is still open after `wait`.
    long long read_to_end(std::chrono::milliseconds wait) {
        long long total = 0;
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left <= 0ms) return -1;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[64 * 1024];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) return total;
            if (n > 0) total += n;
        }
    }

private:
    int fd_ = -1;
};

TEST_F(HttpServerTest, HeaderSentByteByByteIsDroppedAtTheHeaderTimeout) {
    auto options = quick_options();
    options.idle_timeout = 60s;
    options.body_timeout = 60s;
    RawClient client(start(options));
    // Each byte would restart a time-out that counted only silence.
    const auto until = std::chrono::steady_clock::now() + 3s;
    bool dropped = false;
    while (!dropped && std::chrono::steady_clock::now() < until)
        dropped = !client.send("X") || client.read_to_end(50ms) >= 0;
    EXPECT_TRUE(dropped);
}

TEST_F(HttpServerTest, ClientThatNeverReadsIsDroppedAtTheWriteTimeout) {
    auto options = quick_options();
    options.idle_timeout = 60s;
    // Counted from the last progress: long enough that a loaded machine's reader keeps up.
    options.write_timeout = 1s;
    const std::uint16_t port = start(options);
    RawClient reader(port, 16 * 1024);
    ASSERT_TRUE(reader.send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n"));
    std::this_thread::sleep_for(options.write_timeout * 2);

    // What is left is what the socket buffers held when the server gave up: the connection
    // then ends well short of the reply.
    long long received = reader.read_to_end(5s);
    EXPECT_GE(received, 0) << "the connection was not dropped";
    EXPECT_LT(received, static_cast<long long>(kBigReply));

    // A client that reads gets the whole of it.
    HttpClient client(port, 5s);
    EXPECT_EQ(client.get("/big").body.size(), kBigReply);
}

TEST_F(HttpServerTest, ConnectionsOverTheCapAreRefusedAtOnce) {
    auto options = quick_options();
    options.max_connections = 4;
    options.header_timeout = 1s;
    const std::uint16_t port = start(options);

    // Connections are taken in order, so these four are counted before the next one.
    std::vector<std::unique_ptr<HttpClient>> idle;
    for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<HttpClient>(port, 3s));
    HttpClient extra(port, 3s);
    HttpReply busy = extra.get("/");
    EXPECT_EQ(busy.status, 503);
    EXPECT_TRUE(extra.closed_by_peer());

    for (auto& c : idle) EXPECT_TRUE(c->closed_by_peer());
    const auto freed = std::chrono::steady_clock::now();
    HttpClient next(port, 3s);
    EXPECT_EQ(next.request("POST", "/", {}, "hi").body, "hi");
    EXPECT_LT(std::chrono::steady_clock::now() - freed, 1s);
}

// With a head check, connections that never show the key have places of their own: a new one
// closes the oldest, each is dropped at its short deadline, and the keyed ones stay.
TEST_F(HttpServerTest, ConnectionsWithoutTheKeyHaveTheirOwnPlacesAndDeadline) {
    auto options = quick_options();
    options.max_connections = 2;
    options.max_unkeyed = 3;
    options.unkeyed_timeout = 500ms;
    options.header_timeout = options.idle_timeout = 60s;
    options.check_head = [](const net::HttpRequest& head) {
        if (head.path == "/private" && !head.header("K")) return net::HeadVerdict::refuse(net::HttpResponse::empty(401));
        return net::HeadVerdict::pass(head.header("K") != nullptr);
    };
    const std::uint16_t port = start(options);
    std::vector<std::unique_ptr<HttpClient>> keyed;
    for (int i = 0; i < 2; ++i) {
        keyed.push_back(std::make_unique<HttpClient>(port, 3s));
        EXPECT_EQ(keyed.back()->request("POST", "/private", {{"K", "1"}}, "hi").body, "hi");
    }
    // A third keyed connection finds the keyed places taken.
    HttpClient third(port, 3s);
    EXPECT_EQ(third.get("/", {{"K", "1"}}).status, 503);

    std::vector<std::unique_ptr<HttpClient>> idle;
    for (int i = 0; i < 5; ++i) idle.push_back(std::make_unique<HttpClient>(port, 3s));
    const auto opened = std::chrono::steady_clock::now();
    EXPECT_TRUE(idle[0]->closed_by_peer());
    EXPECT_TRUE(idle[1]->closed_by_peer());
    EXPECT_LT(std::chrono::steady_clock::now() - opened, 400ms) << "the oldest make room at once";
    for (int i = 2; i < 5; ++i) EXPECT_TRUE(idle[i]->closed_by_peer());
    EXPECT_GE(std::chrono::steady_clock::now() - opened, 400ms) << "the others at their deadline";

    // Served without the key, a connection is still unkeyed: refused what needs it, and closed.
    HttpClient open(port, 3s);
    EXPECT_EQ(open.request("POST", "/", {}, "hi").body, "hi");
    EXPECT_EQ(open.request("POST", "/private", {}, "hi").status, 401);
    EXPECT_TRUE(open.closed_by_peer());

    for (auto& c : keyed) EXPECT_EQ(c->request("POST", "/private", {{"K", "1"}}, "still").body, "still");
}

TEST_F(HttpServerTest, ExpectContinue) {
    const std::uint16_t port = start(quick_options());
    struct Case {
        const char* what;
        std::string head;
        std::string body;
        std::vector<int> statuses;  // the replies before the body is sent, then after
        bool body_sent_with_head = false;
    };
    const Case cases[] = {
        {"continue", "POST / HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", "hello", {100, 200}},
        {"any case", "POST / HTTP/1.1\r\nContent-Length: 5\r\nexpect: 100-Continue\r\n\r\n", "hello", {100, 200}},
        {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n",
         "5\r\nhello\r\n0\r\n\r\n", {100, 200}},
        // Refused on its declared length: the refusal is the only answer.
        {"over the limit", "POST / HTTP/1.1\r\nContent-Length: 1025\r\nExpect: 100-continue\r\n\r\n", "", {413}},
        // An HTTP/1.0 client knows no interim replies.
        {"HTTP/1.0", "POST / HTTP/1.0\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", "hello", {200}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpClient client(port, 2s);
        client.send_raw(c.body_sent_with_head ? c.head + c.body : c.head);
        for (std::size_t i = 0; i < c.statuses.size(); ++i) {
            HttpReply r = client.read_reply();
            EXPECT_EQ(r.status, c.statuses[i]);
            if (r.status == 100) client.send_raw(c.body);
            if (r.status == 200) {
                EXPECT_EQ(r.body, "hello");
            }
        }
    }
}

// ---- out of descriptors ------------------------------------------------------------------

// Lowest limit on descriptor numbers that leaves `room` of them free.
rlim_t limit_leaving(int room) {
    rlim_t limit = 0;
    for (int free_below = 0; free_below < room; ++limit)
        if (::fcntl(static_cast<int>(limit), F_GETFD) == -1) ++free_below;
    return limit;
}

double cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

constexpr int kRoom = 8;  // descriptors the server process has for connections

// The server side, in a child process whose descriptor limit is lowered. Answers each byte
// from `in` with its CPU time since the one before, in microseconds; ends when `in` closes.
int serve_with_few_descriptors(int in, int out) {
    net::Runtime rt(2);
    auto options = quick_options();
    options.header_timeout = 1s;
    options.idle_timeout = 1s;
    auto server = net::listen_http(rt, "127.0.0.1", 0, echo_handler, options);
    if (!server) return 2;
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = limit_leaving(kRoom);
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 3;
    std::uint16_t port = (*server)->port();
    if (::write(out, &port, sizeof port) != sizeof port) return 4;
    double last = cpu_seconds();
    char c;
    while (::read(in, &c, 1) == 1) {
        double now = cpu_seconds();
        long long micros = static_cast<long long>((now - last) * 1e6);
        last = now;
        if (::write(out, &micros, sizeof micros) != sizeof micros) break;
    }
    (*server)->close();
    return 0;
}

TEST(HttpServerDescriptors, OutOfDescriptorsTheAcceptLoopWaitsAndRecovers) {
    int to_child[2], to_parent[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(to_parent), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(to_child[1]);
        ::close(to_parent[0]);
        ::_exit(serve_with_few_descriptors(to_child[0], to_parent[1]));
    }
    ::close(to_child[0]);
    ::close(to_parent[1]);
    struct Child {
        pid_t pid;
        int in, out;
        // Closing its input ends the child; one that hangs is killed.
        ~Child() {
            ::close(in);
            ::close(out);
            for (int i = 0; i < 50; ++i) {
                if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
                std::this_thread::sleep_for(100ms);
            }
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } child{pid, to_parent[0], to_child[1]};
    auto cpu_since_last = [&] {
        char c = 'x';
        long long micros = -1;
        if (::write(child.out, &c, 1) != 1 || ::read(child.in, &micros, sizeof micros) != sizeof micros)
            throw std::runtime_error("the server process is gone");
        return std::chrono::microseconds(micros);
    };

    std::uint16_t port = 0;
    ASSERT_EQ(::read(child.in, &port, sizeof port), static_cast<ssize_t>(sizeof port)) << "the server did not start";

    // Four more than the server can take: those wait in the listen queue, and accepting
    // fails until the first ones time out.
    std::vector<std::unique_ptr<HttpClient>> idle;
    for (int i = 0; i < kRoom + 4; ++i) idle.push_back(std::make_unique<HttpClient>(port, 3s));
    std::this_thread::sleep_for(100ms);
    cpu_since_last();
    std::this_thread::sleep_for(500ms);
    // Retrying at once would spend about all of this window on one worker.
    EXPECT_LT(cpu_since_last(), 150ms);

    HttpClient next(port, 3s);
    EXPECT_EQ(next.request("POST", "/", {}, "hi").body, "hi");
}

}  // namespace
