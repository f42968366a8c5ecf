// A 1 KB frame from one member to another and back through the relay, against a bare
// forwarding WebSocket server on the same wire code: both over TLS on loopback. Then the same
// round trip while another room floods a member that never reads (against the idle figure,
// with the process's peak memory against the relay's bound), and 200 joins beside a room that
// keeps large frames against the same joins on an empty relay.
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "figures.h"
#include "net/relay_socket.h"
#include "net/relay_wire.h"
#include "relayd/hub.h"

using namespace tarvik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Inbox {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> q;
    void push(std::string t) {
        std::lock_guard l(m);
        q.push_back(std::move(t));
        cv.notify_all();
    }
    // The next message whose type is `type` (others dropped).
    std::string wait(std::string_view type) {
        std::unique_lock l(m);
        for (;;) {
            cv.wait(l, [&] { return !q.empty(); });
            std::string t = std::move(q.front());
            q.pop_front();
            if (type.empty()) return t;
            auto w = relay::read_wire(t);
            if (w && w->type == type) return t;
        }
    }
};

struct Pair {
    std::shared_ptr<net::RelayConnection> a, b;
    Inbox in_a;
    Inbox in_b;
};

std::shared_ptr<net::RelayConnection> connect(const std::string& url, const std::string& ca, Inbox& in) {
    net::RelayConnection::Handlers h;
    h.on_text = [&in](std::string t) { in.push(std::move(t)); };
    auto c = net::RelayConnection::open(url, ca, 5s, h);
    if (!c) {
        std::fprintf(stderr, "%s\n", c.error().display().c_str());
        std::exit(2);
    }
    return *c;
}

void open_pair(Pair& p, const std::string& url, const std::string& ca) {
    p.a = connect(url, ca, p.in_a);
    p.b = connect(url, ca, p.in_b);
}

// The relay as tarvik-relay runs it: a hub on its store behind the listener, its default caps.
struct RelayUnderTest {
    std::shared_ptr<net::RelayServer> server;
    std::shared_ptr<relayd::Hub> hub;
    RelayUnderTest(const std::filesystem::path& state, net::RelayServer::Options o) {
        auto store = relayd::open_sqlite_store(state);
        if (!store) std::exit(2);
        hub = std::make_shared<relayd::Hub>(
            std::move(*store), relayd::Limits{}, [this](std::uint64_t c, std::string t) { server->send(c, std::move(t)); },
            [this](std::uint64_t c) { server->close_peer(c); },
            [this](std::function<void()> task) { server->defer(std::move(task)); });
        net::RelayServer::Handlers h;
        h.on_open = [this](std::uint64_t c, std::string r) { hub->opened(c, std::move(r), Clock::now()); };
        h.on_text = [this](std::uint64_t c, std::string t) { hub->received(c, t, Clock::now()); };
        h.on_closed = [this](std::uint64_t c) { hub->closed(c); };
        h.on_drained = [this](std::uint64_t c) { hub->drained(c); };
        server = *net::RelayServer::start(o, h);
    }
    ~RelayUnderTest() {
        server->stop();
        hub->close();
    }
    std::string url() const { return fmt::format("wss://localhost:{}/relay/ws", server->port()); }
};

std::string join_text(const char* room, const char* device) {
    relay::Wire w;
    w.type = "join";
    w.room = room;
    w.device_id = device;
    w.token = "bench-token";
    return relay::write_wire(w);
}

std::size_t peak_memory() {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        std::size_t kib = 0;
        if (key == "VmHWM:" && in >> kib) return kib << 10;
        std::getline(in, key);
    }
    return 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/tarvik-relay-bench.XXXXXX";
    if (!mkdtemp(tmpl)) return 2;
    const std::filesystem::path dir = tmpl;
    struct Cleanup {
        std::filesystem::path p;
        ~Cleanup() { std::filesystem::remove_all(p); }
    } cleanup{dir};
    const auto cert = (dir / "cert.pem").string();
    const auto key = (dir / "key.pem").string();
    const std::string make_cert = fmt::format(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
        "subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout {} -out {} 2>/dev/null",
        key, cert);
    if (std::system(make_cert.c_str()) != 0) {
        std::fprintf(stderr, "openssl could not make a certificate\n");
        return 2;
    }
    net::RelayServer::Options o;
    o.cert_file = cert;
    o.key_file = key;

    // The relay with its rooms and kept frames.
    auto ours = std::make_unique<RelayUnderTest>(dir / "state", o);

    // The bare forwarder: each message to the other connection.
    std::shared_ptr<net::RelayServer> bare_server;
    std::mutex conns_m;
    std::vector<std::uint64_t> conns;
    net::RelayServer::Handlers bh;
    bh.on_open = [&](std::uint64_t c, std::string) {
        std::lock_guard l(conns_m);
        conns.push_back(c);
    };
    bh.on_text = [&](std::uint64_t c, std::string t) {
        std::lock_guard l(conns_m);
        for (auto other : conns)
            if (other != c) bare_server->send(other, t);
    };
    bare_server = *net::RelayServer::start(o, bh);

    const std::string relay_url = ours->url();
    const std::string bare_url = fmt::format("wss://localhost:{}/relay/ws", bare_server->port());
    Pair rel, bare;
    open_pair(rel, relay_url, cert);
    open_pair(bare, bare_url, cert);
    rel.a->send(join_text("bench", "a"));
    rel.in_a.wait("joined");
    rel.b->send(join_text("bench", "b"));
    rel.in_b.wait("joined");
    while (true) {
        std::this_thread::sleep_for(10ms);
        std::lock_guard l(conns_m);
        if (conns.size() == 2) break;
    }

    relay::Wire frame;
    frame.type = "data";
    frame.room = "bench";
    frame.payload = std::string(1024, 'x');
    const std::string text = relay::write_wire(frame);
    auto round_trip = [&](Pair& p) {
        const auto t0 = Clock::now();
        p.a->send(text);
        p.in_b.wait("data");
        p.b->send(text);
        p.in_a.wait("data");
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    for (int i = 0; i < 50; ++i) {
        round_trip(rel);
        round_trip(bare);
    }
    std::vector<double> through_relay, through_bare;
    for (int i = 0; i < 1000; ++i) {
        through_relay.push_back(round_trip(rel));
        through_bare.push_back(round_trip(bare));
    }
    bench::ratio_line("a 1 KB frame A -> relay -> B and back, median of 1,000, wss on loopback",
                      median(through_relay), "a bare forwarding WebSocket server", median(through_bare),
                      bench::Target::at_most(1.5));

    {
        // Another room floods a member whose reading has stopped: 256 KB frames as fast as the
        // relay acknowledges them, sixteen on their way at a time.
        std::mutex stuck_m;
        std::condition_variable stuck_cv;
        bool release = false;
        net::RelayConnection::Handlers sh;
        sh.on_text = [&](std::string) {
            std::unique_lock l(stuck_m);
            stuck_cv.wait(l, [&] { return release; });
        };
        auto stuck = *net::RelayConnection::open(relay_url, cert, 5s, sh);
        Inbox flood_in;
        auto flooder = connect(relay_url, cert, flood_in);
        flooder->send(join_text("flood", "f"));
        flood_in.wait("joined");
        stuck->send(join_text("flood", "s"));
        std::atomic<bool> flooding{true};
        std::thread flood([&] {
            relay::Wire big;
            big.type = "data";
            big.payload = std::string(256u << 10, 'y');
            std::int64_t sent = 0, acked = 0;
            while (flooding) {
                while (sent - acked < 16) {
                    big.batch = ++sent;
                    flooder->send(relay::write_wire(big));
                }
                flood_in.wait("ack");
                ++acked;
            }
        });
        std::this_thread::sleep_for(1s);
        std::vector<double> busy;
        for (int i = 0; i < 300; ++i) busy.push_back(round_trip(rel));
        flooding = false;
        flood.join();
        bench::ratio_line("the same 1 KB round trip while another room floods a member that never reads, median of 300",
                          median(busy), "the idle relay", median(through_relay), bench::Target::at_most(2.0));
        const double bound = 256.0;
        bench::figure_line(
            "this process's peak memory (relay, its members and the flood), MiB",
            fmt::format("{:.0f} MiB of the relay's {:.0f} MiB bound", static_cast<double>(peak_memory()) / (1 << 20), bound),
            static_cast<double>(peak_memory()) / (1 << 20), bench::Target::at_most(bound, " MiB"));
        {
            std::lock_guard l(stuck_m);
            release = true;
        }
        stuck_cv.notify_all();
        stuck.reset();
        flooder.reset();
    }

    {
        // 200 members, one after another, open a connection and join a room: on an empty relay,
        // and on one where another room keeps five frames of 8 MB.
        auto joins = [&](const std::string& url) {
            const auto t0 = Clock::now();
            for (int i = 0; i < 200; ++i) {
                Inbox in;
                auto c = connect(url, cert, in);
                c->send(join_text("joins", "j"));
                in.wait("joined");
            }
            return std::chrono::duration<double>(Clock::now() - t0).count();
        };
        RelayUnderTest empty(dir / "empty", o);
        RelayUnderTest loaded(dir / "loaded", o);
        Inbox big_in;
        auto keeper = connect(loaded.url(), cert, big_in);
        keeper->send(join_text("large", "k"));
        big_in.wait("joined");
        relay::Wire big;
        big.type = "data";
        big.payload = std::string((8u << 20) - 256, 'z');
        for (int i = 1; i <= 5; ++i) {
            big.batch = i;
            keeper->send(relay::write_wire(big));
            big_in.wait("ack");
        }
        keeper.reset();
        const auto best = bench::best_in_turns(3, {[&] { return joins(loaded.url()); }, [&] { return joins(empty.url()); }});
        bench::ratio_line("200 joins, each on a connection of its own, beside a room keeping five 8 MB frames", best[0],
                          "the same joins on an empty relay", best[1], bench::Target::at_most(1.5));
        // Each takes TCP, TLS, the upgrade and the join, with the client's own set-up: a relay
        // or client that spends tens of milliseconds on one shows here, where the ratio hides it.
        bench::figure_line("200 joins on an empty relay, each on a connection of its own", bench::duration_text(best[1]),
                           best[1], bench::Target::at_most(5.0, " s"));
    }
    rel.a.reset();
    rel.b.reset();
    bare.a.reset();
    bare.b.reset();
    ours.reset();
    bare_server->stop();
    return bench::any_failed() ? 1 : 0;
}
