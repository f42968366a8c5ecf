// 1,000 rooms of three members on two relay instances joined by a NATS JetStream broker, 30k
// frames in all, each reaching exactly its room's other members; against the same messages
// through the broker alone with its own client, side by side. The relay keeps every frame on
// the broker and acknowledges it once kept, so the broker alone does the same: each frame
// published to its room's subject of a stream and acknowledged, and delivered to the room's
// other members. Plain publish and subscribe, which keeps nothing, is printed beside it.
#include <nats/nats.h>

#include <atomic>
#include <deque>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "figures.h"
#include "net/relay_wire.h"
#include "relayd/nats_relay.h"

using namespace tarvik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRooms = 1000;
constexpr int kMembers = 3;
constexpr int kFramesEach = 10;  // 1,000 × 3 × 10 = 30k frames
constexpr int kExpected = kFramesEach * (kMembers - 1);

struct Tally {
    std::string device;
    std::atomic<int> data{0};
    std::atomic<int> acks{0};
    std::atomic<int> wrong{0};  // own frames, or frames of another room
    std::atomic<bool> joined{false};
};

std::atomic<long> g_done{0};

// Each room has members on both instances (or connections): which one a member is on.
bool on_first(int room, int member) { return member == 0 || (member == 2 && room % 2 == 0); }

bool wait_until(std::function<bool()> ok, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (!ok()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// A room member of the benchmark: a plain WebSocket connection served, with every other member,
// by the thread of one of two I/O contexts, so the figure weighs the relay rather than a thread
// per member.
class Member : public std::enable_shared_from_this<Member> {
public:
    Member(asio::io_context& io, Tally& tally, std::string room_tag)
        : ws_(io), tally_(tally), room_tag_(std::move(room_tag)) {}

    // Connects and joins on the calling thread; reads on the context's threads from then on.
    bool open(std::uint16_t port, const relay::Wire& join) {
        beast::error_code ec;
        ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (ec) return false;
        ws_.next_layer().set_option(asio::ip::tcp::no_delay(true), ec);
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/relay/ws", ec);
        if (ec) return false;
        ws_.text(true);
        ws_.write(asio::buffer(relay::write_wire(join)), ec);
        if (ec) return false;
        read();
        return true;
    }
    void send(std::string text) {
        asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
            self->out_.push_back(std::move(text));
            if (self->out_.size() == 1) self->write_front();
        });
    }
    void close() {
        asio::post(ws_.get_executor(), [self = shared_from_this()] {
            beast::error_code ec;
            self->ws_.next_layer().close(ec);
        });
    }

private:
    void read() {
        ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            self->on_text(beast::buffers_to_string(self->buf_.data()));
            self->buf_.consume(self->buf_.size());
            self->read();
        });
    }
    void write_front() {
        ws_.async_write(asio::buffer(out_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            self->out_.pop_front();
            if (!self->out_.empty()) self->write_front();
        });
    }
    void on_text(const std::string& text) {
        auto w = relay::read_wire(text);
        if (!w) return;
        if (w->type == "joined") {
            tally_.joined = true;
        } else if (w->type == "ack") {
            ++tally_.acks;
            ++g_done;
        } else if (w->type == "data") {
            const std::string& from = w->device_id.value_or("");
            if (from == tally_.device || !from.starts_with(room_tag_)) ++tally_.wrong;
            ++tally_.data;
            ++g_done;
        }
    }

    websocket::stream<asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>> ws_;
    beast::flat_buffer buf_;
    std::deque<std::string> out_;
    Tally& tally_;
    std::string room_tag_;
};

std::uint16_t port_of(const std::string& url) {
    const auto colon = url.rfind(':');
    return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

double through_relays(const std::string& nats_url, int& faults) {
    // Every member is on this machine: one address makes all the rooms.
    relayd::Limits limits;
    limits.rooms_per_hour = kRooms;
    test::NatsRelay one(nats_url, limits), two(nats_url, limits);
    // A member's handlers never run at once: each context has one thread.
    asio::io_context ios[2];
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;
    for (auto& io : ios) {
        work.push_back(asio::make_work_guard(io));
        threads.emplace_back([&io] { io.run(); });
    }
    std::vector<std::unique_ptr<Tally>> tallies;
    std::vector<std::shared_ptr<Member>> members;
    const std::string payload(200, 's');
    for (int r = 0; r < kRooms; ++r) {
        for (int m = 0; m < kMembers; ++m) {
            auto t = std::make_unique<Tally>();
            t->device = "r" + std::to_string(r) + "-m" + std::to_string(m);
            const bool first = on_first(r, m);
            auto member = std::make_shared<Member>(ios[members.size() % 2], *t, "r" + std::to_string(r) + "-");
            relay::Wire j;
            j.type = "join";
            j.room = "bench-room-" + std::to_string(r);
            j.device_id = t->device;
            j.token = "bench-token-" + std::to_string(r);
            if (!member->open(port_of(first ? one.url() : two.url()), j)) {
                std::fprintf(stderr, "a member could not connect\n");
                std::exit(2);
            }
            members.push_back(std::move(member));
            tallies.push_back(std::move(t));
        }
    }
    if (!wait_until([&] { return std::all_of(tallies.begin(), tallies.end(), [](auto& t) { return t->joined.load(); }); },
                    120s)) {
        std::fprintf(stderr, "not every member joined\n");
        std::exit(2);
    }
    g_done = 0;
    const long want = static_cast<long>(kRooms) * kMembers * (kExpected + kFramesEach);
    const auto t0 = Clock::now();
    for (int i = 1; i <= kFramesEach; ++i)
        for (auto& m : members) {
            relay::Wire d;
            d.type = "data";
            d.payload = payload;
            d.batch = i;
            m->send(relay::write_wire(d));
        }
    const bool all = wait_until([&] { return g_done.load() >= want; }, 300s);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(300ms);  // anything extra would show now
    faults = all ? 0 : 1;
    for (auto& t : tallies)
        if (t->data != kExpected || t->acks != kFramesEach || t->wrong != 0) ++faults;
    for (auto& m : members) m->close();
    work.clear();
    for (auto& t : threads) t.join();
    members.clear();
    return seconds;
}

struct BareMember {
    int room = 0;
    int index = 0;
    std::atomic<int> got{0};
};

void on_bare(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* m = static_cast<BareMember*>(closure);
    const std::string_view from(natsMsg_GetData(msg), 1);
    // The first byte names the sending member; its own messages are not for it.
    if (from[0] - '0' != m->index) {
        ++m->got;
        ++g_done;
    }
    natsMsg_Destroy(msg);
}

// Every member's frames in the relay run's order, frame i of each member before frame i + 1, on
// its room's subject; the first byte names the sending member.
template <class Publish>
void publish_all(const std::vector<std::unique_ptr<BareMember>>& members, const std::string& prefix, Publish publish) {
    std::string payload(200, 's');
    for (int i = 1; i <= kFramesEach; ++i)
        for (auto& m : members) {
            payload[0] = static_cast<char>('0' + m->index);
            const std::string subject = prefix + std::to_string(m->room);
            publish(on_first(m->room, m->index) ? 0 : 1, subject, payload);
        }
}

// Every room's members, each on the connection `on_first` names.
std::vector<std::unique_ptr<BareMember>> bare_members() {
    std::vector<std::unique_ptr<BareMember>> members;
    for (int r = 0; r < kRooms; ++r)
        for (int m = 0; m < kMembers; ++m) {
            auto bm = std::make_unique<BareMember>();
            bm->room = r;
            bm->index = m;
            members.push_back(std::move(bm));
        }
    return members;
}

int missing(const std::vector<std::unique_ptr<BareMember>>& members) {
    int n = 0;
    for (auto& m : members)
        if (m->got != kExpected) ++n;
    return n;
}

double through_broker(const std::string& nats_url, int& faults) {
    natsConnection* nc[2] = {nullptr, nullptr};
    for (auto& c : nc)
        if (natsConnection_ConnectTo(&c, nats_url.c_str()) != NATS_OK) std::exit(2);
    auto members = bare_members();
    std::vector<natsSubscription*> subs;
    for (auto& m : members) {
        natsSubscription* sub = nullptr;
        const std::string subject = "bare.room." + std::to_string(m->room);
        natsConnection_Subscribe(&sub, nc[on_first(m->room, m->index) ? 0 : 1], subject.c_str(), on_bare, m.get());
        natsSubscription_SetPendingLimits(sub, -1, -1);
        subs.push_back(sub);
    }
    for (auto* c : nc) natsConnection_Flush(c);
    g_done = 0;
    const long want = static_cast<long>(kRooms) * kMembers * kExpected;
    const auto t0 = Clock::now();
    publish_all(members, "bare.room.", [&](int on, const std::string& subject, const std::string& payload) {
        natsConnection_Publish(nc[on], subject.c_str(), payload.data(), static_cast<int>(payload.size()));
    });
    for (auto* c : nc) natsConnection_Flush(c);
    const bool all = wait_until([&] { return g_done.load() >= want; }, 120s);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    faults = (all ? 0 : 1) + missing(members);
    for (auto* s : subs) {
        natsSubscription_Unsubscribe(s);
        natsSubscription_Destroy(s);
    }
    for (auto* c : nc) natsConnection_Destroy(c);
    return seconds;
}

// The broker's own client on two connections, as the two relay instances: each frame
// published to its room's subject of a stream with its acknowledgement awaited, and every
// message of the stream delivered in order on each connection to the room's members there.
struct KeptSide {
    std::vector<BareMember*> room_members[kRooms];  // on this connection
};

void on_kept(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* side = static_cast<KeptSide*>(closure);
    const std::string_view subject = natsMsg_GetSubject(msg);
    const int room = std::atoi(subject.data() + subject.rfind('.') + 1);
    const int from = natsMsg_GetData(msg)[0] - '0';
    if (room >= 0 && room < kRooms)
        for (auto* m : side->room_members[room])
            if (m->index != from) {
                ++m->got;
                ++g_done;
            }
    natsMsg_Destroy(msg);
}

std::atomic<int> g_kept_failed{0};

void on_kept_ack(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr*, void*) {
    if (!pa) ++g_kept_failed;
    ++g_done;
    natsMsg_Destroy(msg);
}

double through_kept_broker(const std::string& nats_url, int& faults) {
    natsConnection* nc[2] = {nullptr, nullptr};
    jsCtx* js[2] = {nullptr, nullptr};
    for (int i = 0; i < 2; ++i) {
        if (natsConnection_ConnectTo(&nc[i], nats_url.c_str()) != NATS_OK) std::exit(2);
        jsOptions jo;
        jsOptions_Init(&jo);
        jo.PublishAsync.AckHandler = on_kept_ack;
        jo.PublishAsync.MaxPending = 1 << 16;
        if (natsConnection_JetStream(&js[i], nc[i], &jo) != NATS_OK) std::exit(2);
    }
    jsStreamConfig sc;
    jsStreamConfig_Init(&sc);
    const char* subjects[] = {"bare.kept.>"};
    sc.Name = "BENCH_KEPT";
    sc.Subjects = subjects;
    sc.SubjectsLen = 1;
    sc.Storage = js_FileStorage;
    if (js_AddStream(nullptr, js[0], &sc, nullptr, nullptr) != NATS_OK) std::exit(2);
    KeptSide sides[2];
    auto members = bare_members();
    for (auto& m : members) sides[on_first(m->room, m->index) ? 0 : 1].room_members[m->room].push_back(m.get());
    natsSubscription* subs[2] = {nullptr, nullptr};
    for (int i = 0; i < 2; ++i) {
        jsSubOptions so;
        jsSubOptions_Init(&so);
        so.Ordered = true;
        so.Config.DeliverPolicy = js_DeliverNew;
        if (js_Subscribe(&subs[i], js[i], "bare.kept.>", on_kept, &sides[i], nullptr, &so, nullptr) != NATS_OK)
            std::exit(2);
        natsSubscription_SetPendingLimits(subs[i], -1, -1);
    }
    for (auto* c : nc) natsConnection_Flush(c);
    g_done = 0;
    const long want = static_cast<long>(kRooms) * kMembers * (kExpected + kFramesEach);
    const auto t0 = Clock::now();
    publish_all(members, "bare.kept.", [&](int on, const std::string& subject, const std::string& payload) {
        js_PublishAsync(js[on], subject.c_str(), payload.data(), static_cast<int>(payload.size()), nullptr);
    });
    const bool all = wait_until([&] { return g_done.load() >= want; }, 120s);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    faults = (all && g_kept_failed == 0 ? 0 : 1) + missing(members);
    for (auto* s : subs) {
        natsSubscription_Unsubscribe(s);
        natsSubscription_Destroy(s);
    }
    for (auto* j : js) jsCtx_Destroy(j);
    for (auto* c : nc) natsConnection_Destroy(c);
    return seconds;
}

}  // namespace

int main() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "relay-nats-bench-XXXXXX").string();
    const char* made = ::mkdtemp(tmpl.data());
    if (!made) return 2;
    const std::filesystem::path dir = made;
    struct Cleanup {
        std::filesystem::path p;
        ~Cleanup() { std::filesystem::remove_all(p); }
    } cleanup{dir};
    test::NatsBroker broker(dir);
    int relay_faults = 0, kept_faults = 0, bare_faults = 0;
    const double bare = through_broker(broker.url(), bare_faults);
    const double kept = through_kept_broker(broker.url(), kept_faults);
    const double relayed = through_relays(broker.url(), relay_faults);
    if (relay_faults || kept_faults || bare_faults) {
        std::printf("members that did not get exactly their room's other frames: relay %d, broker alone %d "
                    "(not kept %d)\n",
                    relay_faults, kept_faults, bare_faults);
        bench::any_failed() = true;
    }
    std::printf("the same messages through the broker alone, not kept (publish/subscribe): %.0f ms\n", bare * 1000);
    bench::ratio_line("1,000 rooms x 3 members on two relay instances joined by the broker, 30k frames", relayed,
                      "the same messages kept and acknowledged by the broker alone (JetStream)", kept,
                      bench::Target::at_most(2.0));
    return bench::any_failed() ? 1 : 0;
}
