// 1,000 rooms of three members on two relay instances joined by a NATS JetStream broker, 30k
// frames in all, each reaching exactly its room's other members; against the same messages
// through the broker alone with its own client (publish and subscribe), side by side.
#include <nats/nats.h>

#include <atomic>
#include <thread>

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

bool wait_until(std::function<bool()> ok, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (!ok()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

double through_relays(const std::string& nats_url, int& faults) {
    test::NatsRelay one(nats_url), two(nats_url);
    std::vector<std::unique_ptr<Tally>> tallies;
    std::vector<std::shared_ptr<net::RelayConnection>> conns;
    const std::string payload(200, 's');
    for (int r = 0; r < kRooms; ++r) {
        for (int m = 0; m < kMembers; ++m) {
            auto t = std::make_unique<Tally>();
            t->device = "r" + std::to_string(r) + "-m" + std::to_string(m);
            const std::string room_tag = "r" + std::to_string(r) + "-";
            Tally* tp = t.get();
            net::RelayConnection::Handlers h;
            h.on_text = [tp, room_tag](std::string text) {
                auto w = relay::read_wire(text);
                if (!w) return;
                if (w->type == "joined") tp->joined = true;
                else if (w->type == "ack") {
                    ++tp->acks;
                    ++g_done;
                } else if (w->type == "data") {
                    const std::string& from = w->device_id.value_or("");
                    if (from == tp->device || !from.starts_with(room_tag)) ++tp->wrong;
                    ++tp->data;
                    ++g_done;
                }
            };
            // Each room has members on both instances.
            const bool first = (m == 0) || (m == 2 && r % 2 == 0);
            auto c = net::RelayConnection::open(first ? one.url() : two.url(), "", 10s, h);
            if (!c) {
                std::fprintf(stderr, "%s\n", c.error().display().c_str());
                std::exit(2);
            }
            relay::Wire j;
            j.type = "join";
            j.room = "bench-room-" + std::to_string(r);
            j.device_id = t->device;
            j.token = "bench-token-" + std::to_string(r);
            (*c)->send(relay::write_wire(j));
            conns.push_back(*c);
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
        for (auto& c : conns) {
            relay::Wire d;
            d.type = "data";
            d.payload = payload;
            d.batch = i;
            c->send(relay::write_wire(d));
        }
    const bool all = wait_until([&] { return g_done.load() >= want; }, 300s);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(300ms);  // anything extra would show now
    faults = all ? 0 : 1;
    for (auto& t : tallies)
        if (t->data != kExpected || t->acks != kFramesEach || t->wrong != 0) ++faults;
    for (auto& c : conns) c->close();
    conns.clear();
    return seconds;
}

struct BareMember {
    int room = 0;
    int index = 0;
    std::atomic<int> got{0};
    std::atomic<int> wrong{0};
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

double through_broker(const std::string& nats_url, int& faults) {
    natsConnection* nc[2] = {nullptr, nullptr};
    for (auto& c : nc)
        if (natsConnection_ConnectTo(&c, nats_url.c_str()) != NATS_OK) std::exit(2);
    std::vector<std::unique_ptr<BareMember>> members;
    std::vector<natsSubscription*> subs;
    for (int r = 0; r < kRooms; ++r)
        for (int m = 0; m < kMembers; ++m) {
            auto bm = std::make_unique<BareMember>();
            bm->room = r;
            bm->index = m;
            const bool first = (m == 0) || (m == 2 && r % 2 == 0);
            natsSubscription* sub = nullptr;
            const std::string subject = "bare.room." + std::to_string(r);
            natsConnection_Subscribe(&sub, nc[first ? 0 : 1], subject.c_str(), on_bare, bm.get());
            natsSubscription_SetPendingLimits(sub, -1, -1);
            subs.push_back(sub);
            members.push_back(std::move(bm));
        }
    for (auto* c : nc) natsConnection_Flush(c);
    g_done = 0;
    const long want = static_cast<long>(kRooms) * kMembers * kExpected;
    std::string payload(200, 's');
    const auto t0 = Clock::now();
    for (int i = 1; i <= kFramesEach; ++i)
        for (auto& m : members) {
            payload[0] = static_cast<char>('0' + m->index);
            const std::string subject = "bare.room." + std::to_string(m->room);
            const bool first = (m->index == 0) || (m->index == 2 && m->room % 2 == 0);
            natsConnection_Publish(nc[first ? 0 : 1], subject.c_str(), payload.data(), static_cast<int>(payload.size()));
        }
    for (auto* c : nc) natsConnection_Flush(c);
    const bool all = wait_until([&] { return g_done.load() >= want; }, 120s);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    faults = all ? 0 : 1;
    for (auto& m : members)
        if (m->got != kExpected) ++faults;
    for (auto* s : subs) {
        natsSubscription_Unsubscribe(s);
        natsSubscription_Destroy(s);
    }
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
    int relay_faults = 0, bare_faults = 0;
    const double bare = through_broker(broker.url(), bare_faults);
    const double relayed = through_relays(broker.url(), relay_faults);
    if (relay_faults || bare_faults) {
        std::printf("members that did not get exactly their room's other frames: relay %d, broker alone %d\n",
                    relay_faults, bare_faults);
        bench::any_failed() = true;
    }
    bench::ratio_line("1,000 rooms x 3 members on two relay instances joined by the broker, 30k frames", relayed,
                      "the same messages through the broker alone (publish/subscribe)", bare,
                      bench::Target::at_most(2.0));
    return bench::any_failed() ? 1 : 0;
}
