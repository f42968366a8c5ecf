/*
 * Tests the coding of multicast DNS packets, the responder and browser built on it, and the
 * discovery that turns what is heard into entries of the sync peer list. Packet tests work on byte
 * vectors alone. The others start real responders in this process, send hand-built datagrams
 * through raw sockets, or run a second copy of the test program. Browse callbacks land in Events
 * under a lock, while discovery is judged by the config in memory and by the config.json in a
 * temporary directory. Results come in their own time, so the tests poll or wait with a limit
 * instead of expecting them at once.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/random.h"
#include "state/app_state.h"
#include "support/test_support.h"
#include "sync/discovery.h"
#include "sync/mdns.h"
#include "sync/peers.h"

// POSIX leaves this declaration to the program. It stands outside the namespaces because inside
// them it would name a different variable that nothing defines.
extern char** environ;

namespace tarvik::sync {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kTarvikType = "_tarvik-crm._tcp.local.";
// Set only in the environment of the child process. Its presence is what lets ChildInstallation
// run instead of skipping, and its value is the directory holding that child's config.json.
constexpr const char* kChildDirEnv = "TARVIK_DISCOVERY_CHILD_DIR";

// Multicast must never reach a real network: these tests run only where loopback is the one
// interface (scripts/netns-run, which `make test` uses).
bool network_is_isolated() {
    // A failed query counts as not isolated, so a doubtful machine skips the tests rather than
    // sending. One interface without the loopback flag is enough to refuse, and IFF_UP is not
    // looked at, so one that is down counts too.
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool isolated = true;
    for (ifaddrs* i = list; i; i = i->ifa_next)
        if (!(i->ifa_flags & IFF_LOOPBACK)) isolated = false;
    freeifaddrs(list);
    return isolated;
}

// A macro, not a function, because GTEST_SKIP returns from the function it stands in. Use it
// directly in the test body, before the first responder or socket is created.
#define REQUIRE_ISOLATED_NETWORK() \
    if (!network_is_isolated()) GTEST_SKIP() << "multicast test: run it under scripts/netns-run"

// Waits for `done` to hold, checking it again and again; false when ~10 s pass first.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    // The steady clock keeps the limit right when the wall clock is changed. The limit is checked
    // only between calls, so a slow `done` can run past it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts.
    return done();
}

// Only for text that is known to parse: the optional is dereferenced without a check. Names that
// are meant to be refused go to parse_name_text directly, or are built as label lists.
mdns::Name name(std::string_view text) { return *mdns::parse_name_text(text); }

// A type of its own per test, so tests running side by side in one namespace do not meet.
std::string private_type() { return "_t" + random_hex(6) + "._tcp.local."; }

// Collects browse events and lets the test thread wait for one of them. Nothing is ever taken out,
// so an event that came before the wait began is still found, and two waits can be made in either
// order.
class Events {
public:
    // The callback holds a pointer to this object, so the object must outlive the responder that
    // calls it. The tests declare Events before the responder, which makes it the last of the two
    // to be destroyed.
    mdns::BrowseHandler handler() {
        return [this](const mdns::BrowseEvent& e) {
            std::lock_guard lock(mu_);
            events_.push_back(e);
            cv_.notify_all();
        };
    }
    // Gives the earliest stored resolution of the instance, copied out while the lock is held, or
    // nullopt after 10 s. A later update of the same instance would not be seen here, since the
    // scan starts from the oldest event.
    std::optional<mdns::ResolvedService> wait_resolved(const std::string& instance) {
        std::optional<mdns::ResolvedService> found;
        wait([&](const mdns::BrowseEvent& e) {
            const auto* r = std::get_if<mdns::ResolvedService>(&e);
            if (r && r->instance == instance) found = *r;
            return found.has_value();
        });
        return found;
    }
    bool wait_removed(const std::string& instance) {
        return wait([&](const mdns::BrowseEvent& e) {
            const auto* r = std::get_if<mdns::RemovedService>(&e);
            return r && r->instance == instance;
        });
    }

private:
    // The predicate is tried before the first sleep and again at each wake-up, over the whole
    // history each time. `match` runs with the lock held, so it must not call back into this
    // object.
    bool wait(const std::function<bool(const mdns::BrowseEvent&)>& match) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 10s, [&] {
            for (const auto& e : events_)
                if (match(e)) return true;
            return false;
        });
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<mdns::BrowseEvent> events_;
};

mdns::ServiceDescription service(const std::string& type, const std::string& instance, std::uint16_t port,
                                 std::vector<std::pair<std::string, std::string>> txt) {
    auto d = mdns::make_service(type, instance, "127.0.0.1.local.", "127.0.0.1", port, std::move(txt));
    EXPECT_TRUE(d) << d.error().message;
    return *d;
}

// Gives nullptr when the responder cannot start, after recording the failure. Callers assert on
// the pointer before using it.
std::unique_ptr<mdns::Responder> start_responder(mdns::ResponderOptions options = {}) {
    auto r = mdns::Responder::start(options);
    EXPECT_TRUE(r) << r.error().message;
    return r ? std::move(*r) : nullptr;
}

// A socket on the mDNS port of its own, to speak to the responders as another program would.
struct RawSocket {
    int fd = -1;
    // Port 0 lets the kernel pick a free port and binds to loopback. The mDNS port binds to any
    // address instead, because that socket has to live beside the responders on the same port.
    explicit RawSocket(std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        // Both options must be set before bind(), or the bind fails while a responder in this
        // process already holds the port.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(port == mdns::kMdnsPort ? INADDR_ANY : INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~RawSocket() { ::close(fd); }
    // A failed ASSERT leaves only this helper, not the calling test, which runs on with the
    // failure recorded.
    void send_to_group(const Bytes& b) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(mdns::kMdnsPort);
        inet_pton(AF_INET, mdns::kMdnsGroup, &to.sin_addr);
        ASSERT_EQ(::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(b.size()));
    }
    // nullopt covers both a timeout and a socket error. Each call takes one datagram, and anything
    // past 9000 bytes of it would be cut off.
    std::optional<Bytes> receive(std::chrono::milliseconds limit) const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
        Bytes b(9000);
        const ssize_t n = ::recv(fd, b.data(), b.size(), 0);
        if (n < 0) return std::nullopt;
        b.resize(static_cast<std::size_t>(n));
        return b;
    }
};

// ---- the packet format -----------------------------------------------------------------

void put_label(Bytes& b, std::string_view l) {
    b.push_back(static_cast<std::uint8_t>(l.size()));
    b.insert(b.end(), l.begin(), l.end());
}

// A response written by hand, compressed as another responder would write it: PTR
// "_tarvik-crm._tcp.local." -> "abc.<type>" (the type by pointer), then SRV for that name (by
// pointer) on port 7777 to "host.local." ("local." by pointer).
Bytes handmade_response() {
    // The tests patch this packet by offset, so a changed byte count here moves them all. Header:
    // flags 0x8400 (an authoritative response) and two answers.
    Bytes b = {0, 0, 0x84, 0, 0, 0, 0, 2, 0, 0, 0, 0};
    put_label(b, "_tarvik-crm");  // offset 12
    put_label(b, "_tcp");         // 24
    put_label(b, "local");        // 29
    b.push_back(0);
    // Type 12 (PTR), class 1, TTL 120 and an rdata length of 6: "abc" takes 4 bytes with its
    // length byte, and the pointer 2. The length itself is at offsets 44 and 45.
    b.insert(b.end(), {0, 12, 0, 1, 0, 0, 0, 120, 0, 6});
    put_label(b, "abc");  // 46: the instance's full name
    b.insert(b.end(), {0xC0, 12});
    // The SRV record starts at 52 with a pointer to 46. Its class 0x8001 is class 1 plus the
    // cache-flush bit, and its port is 0x1E61 = 30 * 256 + 97 = 7777. The rdata length is 13: 6
    // bytes for priority, weight and port, 5 for "host" and 2 for the pointer.
    b.insert(b.end(), {0xC0, 46, 0, 33, 0x80, 1, 0, 0, 0, 120, 0, 13, 0, 0, 0, 0, 0x1E, 0x61});
    put_label(b, "host");
    b.insert(b.end(), {0xC0, 29});
    return b;
}

TEST(DiscoveryPacket, ReadsCompressedNamesInRecordsAndRdata) {
    const Bytes b = handmade_response();
    auto m = mdns::parse_message(b);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->is_response());
    ASSERT_EQ(m->answers.size(), 2u);
    const auto& ptr = m->answers[0];
    EXPECT_EQ(ptr.type, mdns::kTypePtr);
    EXPECT_EQ(mdns::name_text(ptr.name), kTarvikType);
    EXPECT_EQ(mdns::name_text(ptr.target), std::string("abc.") + kTarvikType);
    EXPECT_EQ(ptr.ttl, 120u);
    EXPECT_FALSE(ptr.cache_flush);
    const auto& srv = m->answers[1];
    EXPECT_EQ(srv.type, mdns::kTypeSrv);
    EXPECT_EQ(mdns::name_text(srv.name), std::string("abc.") + kTarvikType);
    // The top bit of the class field must come out as the flag, leaving plain class 1 in `cls`.
    // The PTR record above, whose class has no such bit, must read false.
    EXPECT_TRUE(srv.cache_flush);
    EXPECT_EQ(srv.cls, mdns::kClassIn);
    EXPECT_EQ(srv.port, 7777);
    EXPECT_EQ(mdns::name_text(srv.target), "host.local.");
}

TEST(DiscoveryPacket, MalformedPacketsAreRefused) {
    const Bytes good = handmade_response();
    ASSERT_TRUE(mdns::parse_message(good));
    // The packet has no optional tail, so each proper prefix, the empty one included, breaks off
    // inside the header or inside a record the header promised.
    for (std::size_t n = 0; n < good.size(); ++n)
        EXPECT_FALSE(mdns::parse_message(std::span(good.data(), n))) << "cut after " << n << " bytes";

    // Copies the good packet and overwrites single bytes, so each case differs from a readable one
    // only in the damage it names. at() throws on an offset outside the packet.
    auto patched = [&](std::initializer_list<std::pair<std::size_t, std::uint8_t>> changes) {
        Bytes b = good;
        for (auto [at, v] : changes) b.at(at) = v;
        return b;
    };
    // A query with one question whose name is 5 * 64 + 1 = 321 bytes, though each label of 63 is
    // legal by itself. Only the limit on the whole name can refuse it.
    Bytes long_name = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 5; ++i) put_label(long_name, std::string(63, 'x'));
    long_name.insert(long_name.end(), {0, 0, 12, 0, 1});
    Bytes txt_overrun = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    put_label(txt_overrun, "t");
    // The rdata is 3 bytes long, but the string inside claims 5. The packet ends there as well, so
    // a reader trusting the inner length would leave the buffer.
    txt_overrun.insert(txt_overrun.end(), {0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 3, 5, 'a', 'b'});
    Bytes short_a = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    put_label(short_a, "h");
    short_a.insert(short_a.end(), {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 3, 127, 0, 1});

    // Offsets into handmade_response: 44-45 hold the PTR rdata length, 50-51 the pointer ending
    // its target, 52-53 the SRV owner name, 70 the length byte of "host", 76 the low byte of the
    // last pointer. With 76 set to 31 the pointer lands on the "o" of "local", 0x6F, whose top
    // bits 01 are not a plain label. With 45 set to 7 the PTR rdata has one byte left over after
    // its name.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"a name pointing at itself", patched({{52, 0xC0}, {53, 52}})},
        {"a pointer forwards", patched({{52, 0xC0}, {53, 70}})},
        {"rdata pointing at its own name", patched({{50, 0xC0}, {51, 46}})},
        {"a pointer into the middle of a label", patched({{76, 31}})},
        {"an extended label type", patched({{12, 0x4B}})},
        {"a label longer than the packet", patched({{70, 60}})},
        {"rdata longer than the packet", patched({{44, 0xFF}, {45, 0xFF}})},
        {"rdata longer than its name", patched({{45, 7}})},
        {"more answers than written", patched({{7, 3}})},
        {"a count the packet cannot hold", patched({{10, 0xFF}, {11, 0xFF}})},
        {"a name over 255 bytes", long_name},
        {"a TXT string past its rdata", txt_overrun},
        {"an A record of three bytes", short_a},
    };
    for (const auto& [what, bytes] : cases) EXPECT_FALSE(mdns::parse_message(bytes)) << what;
}

TEST(DiscoveryPacket, EncodesCompressedAndReadsBack) {
    mdns::Message m;
    m.flags = 0x8400;
    mdns::Record ptr;
    ptr.name = name(kTarvikType);
    ptr.type = mdns::kTypePtr;
    ptr.ttl = 120;
    ptr.target = name(std::string("Dev-1.") + kTarvikType);
    mdns::Record srv;
    srv.name = ptr.target;
    srv.type = mdns::kTypeSrv;
    srv.cache_flush = true;
    srv.ttl = 120;
    srv.port = 7654;
    srv.target = name("10.0.0.7.local.");
    // Copied to share the SRV record's owner name, cache-flush bit and TTL; only the type and
    // strings are set anew. The empty third string has to survive the round trip too.
    mdns::Record txt = srv;
    txt.type = mdns::kTypeTxt;
    txt.txt = {"id=Dev-1", "name=Касса 1", ""};
    mdns::Record a;
    a.name = srv.target;
    a.type = mdns::kTypeA;
    a.ttl = 120;
    a.address = "10.0.0.7";
    mdns::Record aaaa = a;
    aaaa.type = mdns::kTypeAaaa;
    aaaa.address = "fe80::1";
    m.answers = {ptr, srv, txt};
    m.additional = {a, aaaa};

    auto bytes = mdns::encode_message(m);
    ASSERT_TRUE(bytes);
    // Four full names of 30 bytes and more would not fit in this size uncompressed.
    EXPECT_LT(bytes->size(), 180u);
    auto back = mdns::parse_message(*bytes);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->answers.size(), 3u);
    ASSERT_EQ(back->additional.size(), 2u);
    EXPECT_EQ(mdns::name_text(back->answers[0].target), "Dev-1._tarvik-crm._tcp.local.");  // case kept
    EXPECT_EQ(back->answers[1].port, 7654);
    EXPECT_EQ(mdns::name_text(back->answers[1].target), "10.0.0.7.local.");
    EXPECT_TRUE(back->answers[1].cache_flush);
    EXPECT_EQ(back->answers[2].txt, txt.txt);
    EXPECT_EQ(back->additional[0].address, "10.0.0.7");
    EXPECT_EQ(back->additional[1].address, "fe80::1");

    // A TXT string has a single length byte, so 255 is the longest and 256 must be refused rather
    // than wrapped to 0.
    mdns::Message too_long = m;
    too_long.answers[2].txt = {std::string(256, 'x')};
    EXPECT_FALSE(mdns::encode_message(too_long));
    mdns::Message long_label = m;
    // Given as a list of labels because name() could not build it: parse_name_text already refuses
    // a label of 64 bytes.
    long_label.answers[0].target = {std::string(64, 'x'), "local"};
    EXPECT_FALSE(mdns::encode_message(long_label));
}

TEST(DiscoveryPacket, NamesTextAndTxtProperties) {
    // Labels may hold any byte, so a dot or backslash inside one is escaped in text. Without that,
    // "a.b" would read back as two labels.
    const mdns::Name odd = {"a.b", "c\\d", "local"};
    EXPECT_EQ(mdns::name_text(odd), "a\\.b.c\\\\d.local.");
    EXPECT_EQ(mdns::parse_name_text(mdns::name_text(odd)), odd);
    // The final dot is optional, a lone "." is the root name with no labels, and an empty label in
    // the middle is an error.
    EXPECT_EQ(mdns::parse_name_text("x.local"), (mdns::Name{"x", "local"}));
    EXPECT_EQ(mdns::parse_name_text("."), mdns::Name{});
    EXPECT_FALSE(mdns::parse_name_text("a..local."));
    EXPECT_FALSE(mdns::parse_name_text(std::string(64, 'x') + ".local."));
    EXPECT_TRUE(mdns::same_name(name("ABC.Local."), name("abc.local.")));
    EXPECT_FALSE(mdns::same_name(name("abc.local."), name("abd.local.")));

    // Keys compare without case and the first of a repeated key wins. A key without "=" reads as
    // an empty value, just like "Name=", and an entry with no key is dropped, which leaves id,
    // name and flag.
    const auto props = mdns::parse_txt({"ID=first", "id=second", "Name=", "flag", "=orphan"});
    ASSERT_TRUE(props.contains("id"));
    EXPECT_EQ(props.find("id")->second, "first");
    EXPECT_EQ(props.find("NAME")->second, "");
    EXPECT_EQ(props.find("Flag")->second, "");
    EXPECT_EQ(props.size(), 3u);

    EXPECT_FALSE(mdns::make_service(kTarvikType, "", "h.local.", "127.0.0.1", 1, {}));
    EXPECT_FALSE(mdns::make_service(kTarvikType, std::string(64, 'i'), "h.local.", "127.0.0.1", 1, {}));
    EXPECT_FALSE(mdns::make_service(kTarvikType, "i", "h.local.", "not-an-ip", 1, {}));
    EXPECT_FALSE(mdns::make_service(kTarvikType, "i", "h.local.", "127.0.0.1", 1, {{"a=b", "c"}}));
    // "name=" is 5 bytes, so a value of 251 makes a string of 256, one too many, while 250 on the
    // next line makes exactly 255 and fits.
    EXPECT_FALSE(mdns::make_service(kTarvikType, "i", "h.local.", "127.0.0.1", 1, {{"name", std::string(251, 'n')}}));
    EXPECT_TRUE(mdns::make_service(kTarvikType, "i", "h.local.", "127.0.0.1", 1, {{"name", std::string(250, 'n')}}));
}

// ---- the responder and browser ---------------------------------------------------------

TEST(DiscoveryResponder, TwoFindEachOtherAndAStopIsARemoval) {
    REQUIRE_ISOLATED_NETWORK();
    const std::string type = private_type();
    const std::string a_id = uuid_v4(), b_id = uuid_v4();
    Events seen_by_a, seen_by_b;
    auto a = start_responder();
    auto b = start_responder();
    ASSERT_TRUE(a && b);
    // `a` registers before either side browses and `b` after both do, so a service is found
    // whether it appears before or after the browser starts.
    ASSERT_TRUE(a->register_service(service(type, a_id, 41001, {{"id", a_id}, {"name", "A"}})));
    ASSERT_TRUE(a->browse(type, seen_by_a.handler()));
    ASSERT_TRUE(b->browse(type, seen_by_b.handler()));
    ASSERT_TRUE(b->register_service(service(type, b_id, 41002, {{"id", b_id}, {"name", "B"}})));

    auto b_found = seen_by_a.wait_resolved(b_id);
    ASSERT_TRUE(b_found);
    EXPECT_EQ(b_found->full_name, b_id + "." + type);
    EXPECT_EQ(b_found->port, 41002);
    EXPECT_EQ(b_found->addresses, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(b_found->txt.find("ID")->second, b_id);
    EXPECT_EQ(b_found->txt.find("name")->second, "B");
    auto a_found = seen_by_b.wait_resolved(a_id);
    ASSERT_TRUE(a_found);
    EXPECT_EQ(a_found->port, 41001);
    EXPECT_EQ(a_found->txt.find("name")->second, "A");

    // Destroying the responder is what stops it. `b` must then report the removal within the 10 s
    // of wait_removed.
    a.reset();
    EXPECT_TRUE(seen_by_b.wait_removed(a_id));
}

TEST(DiscoveryResponder, ExpiredRecordsAreRemovedAndGarbageIsIgnored) {
    REQUIRE_ISOLATED_NETWORK();
    const std::string type = private_type();
    const std::string id = uuid_v4();
    Events events;
    auto browser = start_responder();
    ASSERT_TRUE(browser);
    ASSERT_TRUE(browser->browse(type, events.handler()));

    // Another program on the mDNS port, announcing once with a one-second life and never again.
    RawSocket other(mdns::kMdnsPort);
    mdns::Message m;
    m.flags = 0x8400;
    mdns::Record ptr, srv, txt, a;
    ptr.name = name(type);
    ptr.type = mdns::kTypePtr;
    ptr.target = name(id + "." + type);
    srv.name = ptr.target;
    srv.type = mdns::kTypeSrv;
    srv.port = 42000;
    srv.target = name("other.local.");
    txt.name = ptr.target;
    txt.type = mdns::kTypeTxt;
    txt.txt = {"id=" + id};
    a.name = srv.target;
    a.type = mdns::kTypeA;
    a.address = "127.0.0.1";
    // One second of life and no goodbye afterwards, so the removal can only come from the
    // browser's own clock.
    for (auto* r : {&ptr, &srv, &txt, &a}) r->ttl = 1;
    m.answers = {ptr, srv, txt, a};
    auto bytes = mdns::encode_message(m);
    ASSERT_TRUE(bytes);
    // The unusable packets go first: a valid response for another service type, one whose name
    // loops, and three stray bytes. Resolving the real announcement afterwards shows that the
    // browser kept listening. Bytes 50 and 51 make the target of the PTR record point at its own
    // start.
    other.send_to_group(handmade_response());
    Bytes looping = handmade_response();
    looping[50] = 0xC0;
    looping[51] = 46;
    other.send_to_group(looping);
    other.send_to_group(Bytes{1, 2, 3});
    other.send_to_group(*bytes);

    auto found = events.wait_resolved(id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->port, 42000);
    EXPECT_TRUE(events.wait_removed(id));
}

TEST(DiscoveryResponder, AnswersAPlainResolverDirectly) {
    REQUIRE_ISOLATED_NETWORK();
    const std::string type = private_type();
    const std::string id = uuid_v4();
    auto responder = start_responder();
    ASSERT_TRUE(responder);
    ASSERT_TRUE(responder->register_service(service(type, id, 43000, {{"id", id}})));

    RawSocket resolver(0);  // an ordinary port: the answer comes back to it alone
    mdns::Message q;
    // A query from a port other than the mDNS one gets the answer a plain DNS client expects: the
    // same id, the question repeated, and a short TTL so that the client does not keep the data
    // long. The checks below test each of these.
    q.id = 0x1234;
    q.questions.push_back({name(type), mdns::kTypePtr, mdns::kClassIn, false});
    auto bytes = mdns::encode_message(q);
    ASSERT_TRUE(bytes);
    std::optional<mdns::Message> answer;
    // UDP may lose the query or the answer, so each round sends it again and then reads until 500
    // ms pass in silence. Replies that do not parse or carry no answer are passed over.
    ASSERT_TRUE(eventually([&] {
        resolver.send_to_group(*bytes);
        while (auto got = resolver.receive(500ms)) {
            auto m = mdns::parse_message(*got);
            if (m && m->is_response() && !m->answers.empty()) {
                answer = m;
                return true;
            }
        }
        return false;
    }));
    EXPECT_EQ(answer->id, 0x1234);
    ASSERT_EQ(answer->questions.size(), 1u);
    EXPECT_EQ(mdns::name_text(answer->answers[0].target), id + "." + type);
    EXPECT_LE(answer->answers[0].ttl, 10u);
    bool srv = false, a = false;
    // The SRV and address records come along unasked, so that a client can connect without further
    // queries.
    for (const auto& r : answer->additional) {
        if (r.type == mdns::kTypeSrv) srv = r.port == 43000;
        if (r.type == mdns::kTypeA) a = r.address == "127.0.0.1";
    }
    EXPECT_TRUE(srv && a);
}

// ---- discovery and the peer list -------------------------------------------------------

AppState config_state(const std::filesystem::path& dir, SyncConfig cfg) {
    AppState s;
    s.config = std::make_shared<RwGuarded<SyncConfig>>("config rwlock poisoned", std::move(cfg));
    s.config_path = dir / "config.json";
    return s;
}

// The device id is left as json_defaults sets it. Tests read it back from the config instead of
// choosing one.
SyncConfig fresh_config(std::string name, std::uint16_t port) {
    SyncConfig c = SyncConfig::json_defaults();
    c.device_name = std::move(name);
    c.listen_port = port;
    return c;
}

// A file that does not exist yet, or does not parse, gives nullopt. Polling tests take that as
// "not yet" and try again, which also covers a read that falls in the middle of another process's
// write.
std::optional<SyncConfig> config_on_disk(const std::filesystem::path& dir) {
    std::ifstream in(dir / "config.json");
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    auto c = parse_sync_config(text.str());
    if (!c) return std::nullopt;
    return *c;
}

std::optional<PeerInfo> peer_on_disk(const std::filesystem::path& dir, const std::string& id) {
    auto c = config_on_disk(dir);
    if (!c) return std::nullopt;
    for (const auto& p : c->peers)
        if (p.id == id) return p;
    return std::nullopt;
}

TEST(DiscoveryPeers, FoundInstallationsJoinThePeerListDisabledAndGoOffline) {
    REQUIRE_ISOLATED_NETWORK();
    test::TempDir dir;
    SyncConfig own = fresh_config("Own", 47010);
    const std::string kept_id = uuid_v4(), disabled_id = uuid_v4(), new_id = uuid_v4(), empty_id = uuid_v4();
    PeerInfo kept;  // added by a link: its key, error and switch are the user's
    kept.id = kept_id;
    kept.name = "old";
    kept.addr = "10.1.2.3:1";
    kept.psk = "shared secret";
    kept.last_error = "boom";
    // Differs from `kept` in id, key and switch only. It keeps the old name, address and error, so
    // the table below can show which of them an announcement replaces.
    PeerInfo disabled = kept;
    disabled.id = disabled_id;
    disabled.enabled = false;
    disabled.psk.reset();
    own.peers = {kept, disabled};
    const std::string own_id = own.device_id;
    AppState state = config_state(dir.path(), own);
    auto handle = start_discovery(state);
    ASSERT_TRUE(handle);

    auto others = start_responder();
    // Because the twin comes first, its absence once the later ones have arrived means it was
    // ignored, not that it was still on its way.
    ASSERT_TRUE(others);
    // Registered first, so it is heard before the others: an installation with this device's id.
    ASSERT_TRUE(others->register_service(service(kTarvikType, own_id, 47019, {{"id", own_id}, {"name", "Twin"}})));
    ASSERT_TRUE(others->register_service(service(kTarvikType, kept_id, 47011, {{"id", kept_id}, {"name", "Kitchen"}})));
    ASSERT_TRUE(others->register_service(service(kTarvikType, disabled_id, 47012, {{"id", disabled_id}, {"name", "Hall"}})));
    // No name is announced here and the key is in capitals: the peer must still be matched by id
    // and gets the fallback name. The next one announces an empty name, which is kept as empty.
    ASSERT_TRUE(others->register_service(service(kTarvikType, new_id, 47013, {{"ID", new_id}})));
    ASSERT_TRUE(others->register_service(service(kTarvikType, empty_id, 47014, {{"id", empty_id}, {"name", ""}})));

    auto online = [&](const std::string& id) {
        auto p = peer_on_disk(dir.path(), id);
        return p && p->online;
    };
    // The enabled peer is not moved by an announcement: the address waits as a candidate.
    auto candidate = [&] { return find_peer(state.config->read()->peers, kept_id)->candidate_addr; };
    ASSERT_TRUE(eventually([&] {
        return online(disabled_id) && online(new_id) && online(empty_id) && candidate().has_value();
    }));
    EXPECT_EQ(candidate(), "127.0.0.1:47011");
    const auto cfg = config_on_disk(dir.path());
    ASSERT_TRUE(cfg);
    for (const auto& p : cfg->peers) EXPECT_NE(p.id, own_id);

    struct Expect {
        std::string id, name, addr;
        bool enabled;
        std::optional<std::string> psk, last_error;
        // Compared with last_seen alone. Whether a peer was learnt is checked by id further down,
        // since the disabled peer is seen but not learnt.
        bool seen_and_learnt;
    };
    // The enabled peer keeps all its fields. The disabled one takes the announced name and address
    // but keeps its switch and old error. The two new ones arrive switched off and without a key.
    const Expect expected[] = {
        {kept_id, "old", "10.1.2.3:1", true, "shared secret", "boom", false},
        {disabled_id, "Hall", "127.0.0.1:47012", false, std::nullopt, "boom", true},
        {new_id, "tarvik-peer", "127.0.0.1:47013", false, std::nullopt, std::nullopt, true},
        {empty_id, "", "127.0.0.1:47014", false, std::nullopt, std::nullopt, true},
    };
    for (const auto& e : expected) {
        auto p = peer_on_disk(dir.path(), e.id);
        ASSERT_TRUE(p) << e.id;
        EXPECT_EQ(p->name, e.name);
        EXPECT_EQ(p->addr, e.addr);
        EXPECT_EQ(p->enabled, e.enabled) << e.name;
        EXPECT_EQ(p->psk, e.psk) << e.name;
        EXPECT_EQ(p->last_error, e.last_error) << e.name;
        EXPECT_EQ(p->last_seen && !p->last_seen->empty(), e.seen_and_learnt) << e.name;
        // Only what discovery added is learnt; the disabled peer was the user's already.
        if (e.id == new_id || e.id == empty_id) {
            EXPECT_TRUE(p->learnt_at) << e.name;
        }
        if (e.id == kept_id || e.id == disabled_id) {
            EXPECT_FALSE(p->learnt_at) << e.name;
        }
    }

    // Stopping the responder withdraws all its services. A peer missing from the file would also
    // pass as not online, so the check after the wait makes sure the kept one is still there with
    // its key and address.
    others.reset();
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : expected)
            if (online(e.id)) return false;
        return true;
    }));
    auto after = peer_on_disk(dir.path(), kept_id);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->enabled);
    EXPECT_EQ(after->psk, "shared secret");
    EXPECT_EQ(after->addr, "10.1.2.3:1");
}

// A socket on the mDNS port bound to one loopback address, so what it sends comes from there.
struct SocketAt {
    int fd = -1;
    explicit SocketAt(const char* address) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(mdns::kMdnsPort);
        inet_pton(AF_INET, address, &a.sin_addr);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << address;
    }
    ~SocketAt() { ::close(fd); }
    void send(const mdns::Message& m) const {
        auto bytes = mdns::encode_message(m);
        ASSERT_TRUE(bytes);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(mdns::kMdnsPort);
        inet_pton(AF_INET, mdns::kMdnsGroup, &to.sin_addr);
        ASSERT_EQ(::sendto(fd, bytes->data(), bytes->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(bytes->size()));
    }
};

// The records of one installation as a responder announces them; a goodbye when `ttl` is 0.
mdns::Message announcement(const std::string& id, const std::string& address, std::uint16_t port, std::uint32_t ttl) {
    mdns::Message m;
    m.flags = 0x8400;
    mdns::Record ptr, srv, txt, a;
    ptr.name = name(kTarvikType);
    ptr.type = mdns::kTypePtr;
    ptr.target = name(id + "." + kTarvikType);
    srv.name = ptr.target;
    srv.type = mdns::kTypeSrv;
    srv.port = port;
    srv.target = name(address + ".local.");
    txt.name = ptr.target;
    txt.type = mdns::kTypeTxt;
    txt.txt = {"id=" + id, "name=Forged"};
    a.name = srv.target;
    a.type = mdns::kTypeA;
    a.address = address;
    for (auto* r : {&ptr, &srv, &txt, &a}) r->ttl = ttl;
    // In mDNS a TTL of 0 withdraws a record. The goodbye carries just the PTR, which is enough to
    // take the instance away; a positive TTL replaces the list with all four records.
    m.answers = {ptr};
    if (ttl > 0) m.answers = {ptr, srv, txt, a};
    return m;
}

TEST(DiscoveryPeers, ForgedAnnouncementAndGoodbyeDoNotSteerAKnownPeer) {
    REQUIRE_ISOLATED_NETWORK();
    test::TempDir dir;
    SyncConfig own = fresh_config("Own", 47030);
    const std::string id = uuid_v4();
    PeerInfo known;  // switched on by the user, at its address, online
    known.id = id;
    known.name = "Касса";
    known.addr = "127.0.0.1:47031";
    known.online = true;
    own.peers = {known};
    AppState state = config_state(dir.path(), own);
    auto handle = start_discovery(state);
    ASSERT_TRUE(handle);
    // Returns a copy, so the checks never hold on to a peer inside the shared config. The peer
    // must be in the list, as the pointer is not tested.
    auto in_memory = [&] { return *find_peer(state.config->read()->peers, id); };
    // A browser of the test's own hears what discovery hears, so the test knows when it was heard.
    Events heard;
    auto listener = start_responder();
    ASSERT_TRUE(listener && listener->browse(kTarvikType, heard.handler()));

    SocketAt forger("127.0.0.2"), at_home("127.0.0.1");
    // The id is the known peer's, but sender, address and name are not. Only candidate_addr may
    // change.
    forger.send(announcement(id, "127.0.0.2", 47032, 120));
    ASSERT_TRUE(eventually([&] { return in_memory().candidate_addr.has_value(); }));
    EXPECT_EQ(in_memory().candidate_addr, "127.0.0.2:47032") << "a candidate only";
    EXPECT_EQ(in_memory().addr, "127.0.0.1:47031");
    EXPECT_EQ(in_memory().name, "Касса");

    forger.send(announcement(id, "127.0.0.2", 47032, 0));
    ASSERT_TRUE(heard.wait_removed(id));
    // That nothing happened cannot be polled for. The listener has heard the goodbye, but
    // discovery browses on its own, so it gets a little time to act before the peer is checked.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(in_memory().online) << "a goodbye from elsewhere";

    // The same goodbye from the address the peer is kept at counts.
    at_home.send(announcement(id, "127.0.0.1", 47031, 120));
    // last_seen starts unset and the forged announcement must not set it, so its appearance shows
    // that the announcement from the home address was taken in. Only then is the goodbye sent,
    // which keeps the two in order.
    ASSERT_TRUE(eventually([&] {
        auto p = peer_on_disk(dir.path(), id);
        return p && p->last_seen.has_value();
    }));
    at_home.send(announcement(id, "127.0.0.1", 47031, 0));
    ASSERT_TRUE(eventually([&] {
        auto p = peer_on_disk(dir.path(), id);
        return p && !p->online;
    }));
    auto stored = peer_on_disk(dir.path(), id);
    EXPECT_EQ(stored->addr, "127.0.0.1:47031");
    EXPECT_TRUE(stored->enabled);
}

// The other half of the two-process test below: a whole installation of its own, started by
// that test, running discovery until its standard input closes.
TEST(DiscoveryTwoProcesses, ChildInstallation) {
    const char* dir = std::getenv(kChildDirEnv);
    if (!dir) GTEST_SKIP() << "runs only as the child of DiscoveryTwoProcesses.FindEachOther";
    auto cfg = load_sync_config(std::filesystem::path(dir) / "config.json");
    ASSERT_TRUE(cfg);
    auto handle = start_discovery(config_state(dir, *cfg));
    ASSERT_TRUE(handle);
    // The parent never writes, it only closes its end: poll() then reports the hang-up, read()
    // gives 0 and the loop ends. The 60 s limit stops a child that hears nothing. Leaving the body
    // destroys `handle`, which ends discovery before the process exits.
    pollfd in{0, POLLIN, 0};
    char c;
    while (::poll(&in, 1, 60'000) > 0 && ::read(0, &c, 1) > 0) {
    }
}

TEST(DiscoveryTwoProcesses, FindEachOther) {
    REQUIRE_ISOLATED_NETWORK();
    test::TempDir parent_dir, child_dir;
    const SyncConfig child_cfg = fresh_config("Child", 47021);
    // The child loads its identity from this file, so the parent knows beforehand which device id
    // to look for. The parent's own config is not saved here; its file appears when discovery
    // writes it.
    ASSERT_TRUE(save_sync_config(child_cfg, child_dir.path() / "config.json"));
    const SyncConfig parent_cfg = fresh_config("Parent", 47020);
    auto handle = start_discovery(config_state(parent_dir.path(), parent_cfg));
    ASSERT_TRUE(handle);

    int to_child[2];
    // With close-on-exec the child loses its inherited write end at execve. Otherwise it would
    // hold its own input open and never see the end of it. dup2 clears the flag on the copy at
    // descriptor 0.
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string filter = "--gtest_filter=DiscoveryTwoProcesses.ChildInstallation";
    const std::string env_entry = std::string(kChildDirEnv) + "=" + child_dir.path().string();
    // Strings and arrays are built before fork(), so the child calls nothing but dup2, execve and
    // _exit. Allocating there could hang if another thread held the heap lock at the moment of the
    // fork.
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(const_cast<char*>(env_entry.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(to_child[0], 0);
        ::execve(exe.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(to_child[0]);
    // Closing the pipe asks the child to stop; after the usual limit it is killed and reaped, so
    // no process is left behind. True only when it ended by itself with status 0, meaning its own
    // checks passed too. Runs once per test, as the child can be reaped only once.
    auto finish_child = [&] {
        if (to_child[1] >= 0) ::close(std::exchange(to_child[1], -1));
        int status = -1;
        const bool ended = eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; });
        if (!ended) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };

    // Each side must have written the other to its own file, so one-way discovery does not pass.
    const bool found = eventually([&] {
        auto p = peer_on_disk(parent_dir.path(), child_cfg.device_id);
        auto q = peer_on_disk(child_dir.path(), parent_cfg.device_id);
        return p && p->online && q && q->online;
    });
    // Has to come before the assertion, which leaves the test at once and would leave the child
    // running.
    if (!found) finish_child();
    ASSERT_TRUE(found);
    const auto in_parent = peer_on_disk(parent_dir.path(), child_cfg.device_id);
    EXPECT_EQ(in_parent->name, "Child");
    EXPECT_EQ(in_parent->addr, "127.0.0.1:47021");
    EXPECT_FALSE(in_parent->enabled);
    EXPECT_FALSE(in_parent->psk);
    const auto in_child = peer_on_disk(child_dir.path(), parent_cfg.device_id);
    EXPECT_EQ(in_child->name, "Parent");
    EXPECT_EQ(in_child->addr, "127.0.0.1:47020");
    EXPECT_FALSE(in_child->enabled);

    EXPECT_TRUE(finish_child());
    // The child's orderly stop must mark it offline in the parent's file, with the entry itself
    // still there.
    EXPECT_TRUE(eventually([&] {
        auto p = peer_on_disk(parent_dir.path(), child_cfg.device_id);
        return p && !p->online;
    }));
}

}  // namespace
}  // namespace tarvik::sync
