// The relay under abuse: members that never read, rooms made by the thousand, one address
// holding every socket, handshakes left half done, a relay that lost its state, token guessing
// spread over a network, and listen addresses that are not addresses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "net/relay_wire.h"
#include "relayd/hub.h"
#include "relayd/in_process_relay.h"
#include "relayd/relay_member.h"
#include "relayd/relay_program.h"
#include "support/test_support.h"

using namespace tarvik;
using namespace std::chrono_literals;

namespace {

using Member = test::RelayMember;
using test::RelayProgram;

std::string join_frame(const std::string& room, const std::string& device, std::optional<std::int64_t> since = {}) {
    relay::Wire w;
    w.type = "join";
    w.room = room;
    w.device_id = device;
    w.token = "tok";
    w.since = since;
    return relay::write_wire(w);
}

void enter(Member& m, const std::string& room, const std::string& device, std::optional<std::int64_t> since = {}) {
    m.join(room, device, "tok", since);
    auto w = m.next();
    ASSERT_TRUE(w);
    ASSERT_EQ(w->type, "joined") << w->reason.value_or("");
}

// A bare TCP client from a chosen loopback address: it may stop anywhere in the opening, and
// once joined it never reads (a small receive buffer, so the relay's queue fills at once).
class BareSocket {
public:
    BareSocket(std::uint16_t port, const char* from = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &a.sin_addr);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~BareSocket() { ::close(fd_); }
    // The WebSocket upgrade; the answer's status line.
    std::string upgrade() {
        const std::string req =
            "GET /relay/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        (void)::write(fd_, req.data(), req.size());
        std::string got;
        char c;
        while (got.find("\r\n\r\n") == std::string::npos && wait_readable(5s) && ::read(fd_, &c, 1) == 1) got += c;
        return got.substr(0, got.find("\r\n"));
    }
    // One masked text message (a zero mask leaves the text as it is).
    void text(const std::string& t) {
        std::string f = "\x81";
        if (t.size() < 126) {
            f += static_cast<char>(0x80 | t.size());
        } else {
            f += static_cast<char>(0x80 | 126);
            f += static_cast<char>(t.size() >> 8);
            f += static_cast<char>(t.size() & 0xff);
        }
        f += std::string(4, '\0');
        f += t;
        (void)::write(fd_, f.data(), f.size());
    }
    // Whether the relay has closed it: what waits is read away until the end shows.
    bool dropped(std::chrono::milliseconds within) {
        const auto until = std::chrono::steady_clock::now() + within;
        char buf[65536];
        while (std::chrono::steady_clock::now() < until) {
            if (!wait_readable(100ms)) continue;
            const auto n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return true;
        }
        return false;
    }

private:
    bool wait_readable(std::chrono::milliseconds ms) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(ms.count())) == 1;
    }
    int fd_ = -1;
};

}  // namespace

TEST(RelayLimits, MembersThatNeverReadAreDroppedAndTheRelayKeepsToItsMemoryBound) {
    test::TempDir dir;
    [[maybe_unused]] constexpr std::size_t kBound = 64u << 20;
    RelayProgram relay(dir.path(), {"--max-memory", "64", "--queue-cap", "4"});
    const std::string payload(256u << 10, 'x');
    Member sender(relay.url()), reader(relay.url()), elsewhere(relay.url());
    enter(sender, "flood", "dev-s");
    enter(reader, "flood", "dev-r");
    enter(elsewhere, "quiet", "dev-e");
    BareSocket deaf(relay.port());
    ASSERT_EQ(deaf.upgrade(), "HTTP/1.1 101 Switching Protocols");
    deaf.text(join_frame("flood", "dev-d"));
    std::this_thread::sleep_for(200ms);

    // 64 MiB through a room with a member that reads nothing: sent in acknowledged steps, as a
    // client does, to a member that reads as they come.
    constexpr int kFrames = 256;
    for (int i = 1; i <= kFrames; ++i) {
        sender.data(payload, i);
        if (i % 8 != 0) continue;
        for (int k = 0; k < 8; ++k) ASSERT_TRUE(sender.next_of("ack", 20s)) << i;
        for (int k = i - 7; k <= i; ++k) {
            auto d = reader.next_of("data", 20s);
            ASSERT_TRUE(d) << k;
            ASSERT_EQ(d->seq, k);
        }
    }
    EXPECT_TRUE(deaf.dropped(5s)) << "a member that reads nothing past its queue's cap is dropped";
    // Another room goes on as before.
    Member other(relay.url());
    enter(other, "quiet", "dev-o");
    other.data("hello", 1);
    auto d = elsewhere.next_of("data");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->payload, "hello");

    // Ten joiners from the room's start that never read: the replay goes as they read.
    std::vector<std::unique_ptr<BareSocket>> deaf_joiners;
    for (int i = 0; i < 10; ++i) {
        deaf_joiners.push_back(std::make_unique<BareSocket>(relay.port()));
        ASSERT_EQ(deaf_joiners.back()->upgrade(), "HTTP/1.1 101 Switching Protocols");
        deaf_joiners.back()->text(join_frame("flood", "dev-j" + std::to_string(i), 0));
    }
    // A joiner that reads gets the whole backlog in order, then what comes live.
    Member late(relay.url());
    enter(late, "flood", "dev-l", 0);
    for (int i = 1; i <= kFrames; ++i) {
        auto f = late.next_of("data", 20s);
        ASSERT_TRUE(f) << i;
        ASSERT_EQ(f->seq, i);
        ASSERT_EQ(f->payload->size(), payload.size());
    }
    sender.data("live", kFrames + 1);
    auto live = late.next_of("data");
    ASSERT_TRUE(live);
    EXPECT_EQ(live->payload, "live");
#ifndef __SANITIZE_ADDRESS__
    // Under AddressSanitizer the program's peak holds the sanitizer's shadow and its quarantine
    // of freed blocks as well, so the bound is held in the plain build only.
    EXPECT_LE(relay.peak_memory(), kBound) << "the relay's memory stays under --max-memory";
#endif
}

TEST(RelayLimits, RoomsAreCappedPerAddressAndIdleOnesAreFreed) {
    test::TempDir dir;
    relayd::Limits limits;
    limits.max_rooms = 3;
    limits.rooms_per_hour = 4;
    limits.room_idle = 60s;
    test::InProcessRelay relay(dir.path(), limits);
    auto try_join = [&](const std::string& room, const std::string& token = "tok") {
        Member m(relay.url());
        m.join(room, "dev", token);
        auto w = m.next();
        return w ? (w->type == "joined" ? std::string("joined") : w->reason.value_or("?")) : std::string("none");
    };
    Member stays(relay.url());
    enter(stays, "room-0", "dev-0");
    EXPECT_EQ(try_join("room-1"), "joined");
    EXPECT_EQ(try_join("room-2"), "joined");
    EXPECT_EQ(try_join("room-3"), "too_many_rooms") << "the relay's rooms are all taken";

    // Past the idle time the rooms nobody is in are freed; the one with a member stays bound.
    relay.sweep(120s);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(try_join("room-0", "other-token"), "invalid_token");
    EXPECT_EQ(try_join("room-1", "other-token"), "joined") << "a freed room is anybody's again";
    EXPECT_EQ(try_join("room-3"), "too_many_rooms") << "four rooms made from this address within the hour";
    relay.sweep(2h);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(try_join("room-3"), "joined") << "an hour on, it may make rooms again";
}

TEST(RelayLimits, OneAddressGetsItsShareOfSocketsCountedFromAccept) {
    test::TempDir dir;
    net::RelayServer::Options options;
    options.max_connections = 8;
    options.max_per_address = 3;
    test::InProcessRelay relay(dir.path(), {}, options);
    // Sockets that open and never finish the handshake hold their place.
    std::vector<std::unique_ptr<BareSocket>> slow;
    for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.3"})
        slow.push_back(std::make_unique<BareSocket>(relay.port(), from));
    std::this_thread::sleep_for(200ms);
    struct Case {
        const char* from;
        const char* status;
    };
    for (const Case& c : {Case{"127.0.0.2", "HTTP/1.1 503 Service Unavailable"},  // its share is used up
                          Case{"127.0.0.1", "HTTP/1.1 101 Switching Protocols"}})
        EXPECT_EQ(BareSocket(relay.port(), c.from).upgrade(), c.status) << c.from;
    // A real client from another address still gets in, while two places remain.
    Member real(relay.url());
    enter(real, "room", "dev");
    Member second(relay.url());
    enter(second, "room", "dev-2");
    // Now every place is taken: the answer says so rather than a bare close.
    EXPECT_EQ(BareSocket(relay.port(), "127.0.0.4").upgrade(), "HTTP/1.1 503 Service Unavailable");
    slow.clear();
    std::this_thread::sleep_for(300ms);
    Member after(relay.url());
    enter(after, "room", "dev-3");
}

TEST(RelayLimits, AMemberAheadOfTheRelayIsToldBehindAndHearsTheRoomFromItsStart) {
    test::TempDir dir;
    test::InProcessRelay relay(dir.path());
    // A relay that lost its file: the first member back remembers number 1,099.
    Member first(relay.url());
    first.join("room", "dev-a", "tok", 1099);
    auto j = first.next();
    ASSERT_TRUE(j);
    ASSERT_EQ(j->type, "joined");
    EXPECT_EQ(j->seq, 0);
    EXPECT_EQ(j->max_frame, 8 << 20);
    auto behind = first.next();
    ASSERT_TRUE(behind);
    EXPECT_EQ(behind->type, "behind");
    relay::Wire resend;
    resend.type = "resend";
    first.send(resend);
    ASSERT_TRUE(first.next_of("ack"));
    // Those who come later hear the request that was kept, whether they are ahead too or new.
    for (std::int64_t since : {500, 0}) {
        Member m(relay.url());
        m.join("room", "dev-" + std::to_string(since), "tok", since);
        ASSERT_EQ(m.next()->type, "joined");
        auto next = m.next();
        ASSERT_TRUE(next);
        if (since > 0) {
            EXPECT_EQ(next->type, "behind");
            next = m.next();
            ASSERT_TRUE(next);
        }
        EXPECT_EQ(next->type, "resend") << since;
        EXPECT_EQ(next->device_id, "dev-a");
    }
}

TEST(RelayLimits, GuessingIsLimitedPerAddressAndPerNetwork) {
    test::TempDir dir;
    relayd::Limits limits;
    limits.max_failed_joins = 2;
    limits.max_failed_joins_prefix = 4;
    std::map<std::uint64_t, std::vector<std::string>> sent;
    auto store = relayd::open_sqlite_store(dir.path());
    ASSERT_TRUE(store);
    relayd::Hub hub(
        std::move(*store), limits, [&](std::uint64_t c, std::string t) { sent[c].push_back(std::move(t)); },
        [](std::uint64_t) {});
    std::uint64_t next = 1;
    const auto now = relayd::Hub::Clock::now();
    auto attempt = [&](const std::string& remote, const std::string& token) {
        const std::uint64_t id = next++;
        hub.opened(id, remote, now);
        relay::Wire w;
        w.type = "join";
        w.room = "room";
        w.device_id = "dev";
        w.token = token;
        hub.received(id, relay::write_wire(w), now);
        auto r = relay::read_wire(sent[id].front());
        hub.closed(id);
        return r->type == "joined" ? std::string("joined") : r->reason.value_or("");
    };
    ASSERT_EQ(attempt("198.51.100.1", "tok"), "joined");
    struct Case {
        const char* remote;
        const char* token;
        const char* want;
    };
    const Case cases[] = {
        {"198.51.100.2", "guess", "invalid_token"},  {"198.51.100.2", "guess", "invalid_token"},
        {"198.51.100.2", "tok", "rate_limited"},     // its own two are used up
        {"198.51.100.3", "guess", "invalid_token"},  {"198.51.100.4", "guess", "invalid_token"},
        {"198.51.100.5", "tok", "rate_limited"},     // the /24 has had its four
        {"::ffff:198.51.100.6", "tok", "rate_limited"},  // the same network written as IPv6
        {"198.51.101.1", "tok", "joined"},           // the next network is not held off
        {"2001:db8:1:2::1", "guess", "invalid_token"}, {"2001:db8:1:2::2", "guess", "invalid_token"},
        {"2001:db8:1:2::3", "guess", "invalid_token"}, {"2001:db8:1:2::4", "guess", "invalid_token"},
        {"2001:db8:1:2::5", "tok", "rate_limited"},  // the /64 has had its four
        {"2001:db8:1:3::1", "tok", "joined"},
    };
    for (const auto& c : cases) EXPECT_EQ(attempt(c.remote, c.token), c.want) << c.remote;
    // Past the window they may try again.
    hub.sweep(now + limits.failure_window);
    EXPECT_EQ(attempt("198.51.100.5", "tok"), "joined");
}

TEST(RelayLimits, AListenAddressWithoutAPortFrom1To65535IsRefused) {
    for (const char* listen : {"127.0.0.1:abc", "127.0.0.1:70000", "127.0.0.1:0", "127.0.0.1:", "127.0.0.1:-1"}) {
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 2);
            ::close(out[0]);
            ::execl(TARVIK_RELAY_BIN, "tarvik-relay", "--listen", listen, "--state", "/nonexistent/never-made",
                    static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        ::close(out[1]);
        std::string err;
        char buf[512];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
        ::close(out[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << listen;
        EXPECT_EQ(WEXITSTATUS(status), 2) << listen;
        EXPECT_NE(err.find("port must be a number from 1 to 65535"), std::string::npos) << listen << ": " << err;
    }
}
