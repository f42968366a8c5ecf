// Relay instances joined by a real NATS JetStream broker: any instance serves any member of any
// room, in one numbering per room, and an instance can die without losing a kept frame.
#include <gtest/gtest.h>

#include <set>

#include "relayd/nats_relay.h"
#include "relayd/relay_member.h"
#include "support/test_support.h"

using namespace tarvik;
using namespace std::chrono_literals;

namespace {

using NatsMember = test::RelayMember;

// Takes the very next frame as the answer, so anything sent ahead of "joined" fails here. A failed
// ASSERT leaves only this helper; the calling test runs on.
void joined(NatsMember& m, const std::string& room, const std::string& device, const std::string& token,
            std::optional<std::int64_t> since = {}) {
    m.join(room, device, token, since);
    auto w = m.next();
    ASSERT_TRUE(w);
    ASSERT_EQ(w->type, "joined") << w->reason.value_or("");
}

// Sends `n` frames and returns their numbers, waiting for each acknowledgement.
std::vector<std::int64_t> send_acked(NatsMember& m, const std::string& prefix, int n) {
    std::vector<std::int64_t> seqs;
    for (int i = 1; i <= n; ++i) {
        m.data(prefix + std::to_string(i), i);
        // Skips data from other members that arrives before the acknowledgement; those frames are
        // lost to later reads of `m`.
        auto ack = m.next_of("ack");
        EXPECT_TRUE(ack);
        // A missing acknowledgement adds no number, so the result can be shorter than `n`.
        if (ack) seqs.push_back(ack->seq.value_or(0));
    }
    return seqs;
}

// What a member joining with `since` is sent once the room holds `count` of them: the oldest
// frames past a room's share go just after the frame that took it over, not with it.
std::vector<relay::Wire> replay_of(const std::string& url, const std::string& device, std::int64_t since,
                                   std::size_t count) {
    std::vector<relay::Wire> got;
    // Trimming lags behind the acknowledgement, so one look may still find too many frames. Each
    // attempt joins afresh and reads until 300 ms pass in silence; with the 100 ms pause, 50
    // attempts last 20 seconds or more. If the count never fits, the last attempt's frames are
    // returned, so callers check the size before indexing.
    for (int attempt = 0; attempt < 50; ++attempt) {
        NatsMember b(url);
        joined(b, "room", device, "tok", since);
        // Only one attempt's frames may count: kept across attempts, the same replay would add up.
        got.clear();
        while (auto w = b.next(300ms)) got.push_back(*w);
        if (got.size() == count) break;
        std::this_thread::sleep_for(100ms);
    }
    return got;
}

}  // namespace

// With 20 frames from each of three senders, a member should end with 40 data frames and 20
// acknowledgements. Members a and b share an instance while c sits on the other, so both the local
// path and the one through the broker are covered.
TEST(RelayBroker, ThreeMembersOnTwoInstancesEachGetExactlyTheOthersFrames) {
    test::TempDir dir;
    test::NatsBroker broker(dir.path());
    test::NatsRelay one(broker.url()), two(broker.url());
    NatsMember a(one.url()), b(one.url()), c(two.url()), elsewhere(two.url());
    joined(a, "room", "dev-a", "tok");
    joined(b, "room", "dev-b", "tok");
    joined(c, "room", "dev-c", "tok");
    joined(elsewhere, "room-2", "dev-x", "tok-2");

    // Interleaved, so frames kept by both instances meet in one order.
    const int n = 20;
    for (int i = 1; i <= n; ++i) {
        a.data("a" + std::to_string(i), i);
        c.data("c" + std::to_string(i), i);
        b.data("b" + std::to_string(i), i);
    }
    struct Seen {
        // A multiset, so a frame delivered twice makes the comparison fail instead of vanishing.
        std::multiset<std::string> payloads;
        std::int64_t last = 0;
        bool in_order = true;
        int acks = 0;
    };
    auto collect = [&](NatsMember& m) {
        Seen s;
        // Acknowledgements and data arrive mixed, so both counts must be reached before the
        // silence check below means anything.
        while (s.payloads.size() < 2 * n || s.acks < n) {
            auto w = m.next(5s);
            if (!w) break;
            if (w->type == "ack") ++s.acks;
            if (w->type != "data") continue;
            // Equal numbers fail as well as falling ones, and a frame without a number counts as
            // 0, which fails too.
            if (w->seq.value_or(0) <= s.last) s.in_order = false;
            s.last = w->seq.value_or(0);
            s.payloads.insert(w->device_id.value_or("") + ":" + w->payload.value_or(""));
        }
        EXPECT_FALSE(m.next(300ms)) << "nothing more, and nothing twice";
        return s;
    };
    // Builds the "device:payload" strings that collect records: {"dev-b", "b"} gives "dev-b:b1" to
    // "dev-b:b20". A member's own frames are not among them, so an echo to the sender fails the
    // comparison.
    auto expect = [&](std::initializer_list<std::pair<const char*, const char*>> senders) {
        std::multiset<std::string> want;
        for (auto [dev, prefix] : senders)
            for (int i = 1; i <= n; ++i) want.insert(std::string(dev) + ":" + prefix + std::to_string(i));
        return want;
    };
    // Read one after another; what b and c receive meanwhile waits in their own queues.
    const Seen sa = collect(a), sb = collect(b), sc = collect(c);
    EXPECT_EQ(sa.payloads, expect({{"dev-b", "b"}, {"dev-c", "c"}}));
    EXPECT_EQ(sb.payloads, expect({{"dev-a", "a"}, {"dev-c", "c"}}));
    EXPECT_EQ(sc.payloads, expect({{"dev-a", "a"}, {"dev-b", "b"}}));
    EXPECT_TRUE(sa.in_order && sb.in_order && sc.in_order) << "numbers only grow for every member";
    EXPECT_EQ(sa.acks, n);
    EXPECT_FALSE(elsewhere.next(300ms)) << "another room hears nothing";
}

TEST(RelayBroker, AMemberBackOnTheOtherInstanceGetsWhatItMissedAndAWrongTokenIsRefusedThereToo) {
    test::TempDir dir;
    test::NatsBroker broker(dir.path());
    test::NatsRelay one(broker.url()), two(broker.url());
    NatsMember a(one.url());
    joined(a, "room", "dev-a", "tok");
    std::int64_t applied = 0;
    {
        NatsMember b(one.url());
        joined(b, "room", "dev-b", "tok");
        send_acked(a, "early", 2);
        // Ends with the number of the second frame, the point up to which dev-b has everything.
        for (int i = 0; i < 2; ++i) applied = b.next_of("data")->seq.value_or(0);
    }
    // Sent after b's connection is gone, so the other instance can give these to dev-b only from
    // what was kept.
    const auto missed = send_acked(a, "late", 3);
    NatsMember back(two.url());
    // Joined by hand, not through joined(), because the number in the answer is checked: it is the
    // last one the room holds, even though dev-b is three frames short of it.
    back.join("room", "dev-b", "tok", applied);
    auto j = back.next();
    ASSERT_TRUE(j);
    EXPECT_EQ(j->type, "joined");
    EXPECT_EQ(j->seq, missed.back());
    for (int i = 0; i < 3; ++i) {
        auto d = back.next();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->type, "data");
        EXPECT_EQ(d->seq, missed[i]);
        EXPECT_EQ(d->payload, "late" + std::to_string(i + 1));
    }
    a.data("live", 9);
    EXPECT_EQ(back.next_of("data")->payload, "live") << "and from then on, what the other instance keeps";
    EXPECT_FALSE(back.next(300ms));

    // The token was set through the first instance; refusing a different one on the second shows
    // that the two share it.
    NatsMember intruder(two.url());
    intruder.join("room", "dev-x", "guess");
    auto refused = intruder.next();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->reason, "invalid_token");
    EXPECT_TRUE(intruder.closed());
}

TEST(RelayBroker, TwoInstancesRacingOnANewRoomAgreeOnItsToken) {
    test::TempDir dir;
    test::NatsBroker broker(dir.path());
    test::NatsRelay one(broker.url()), two(broker.url());
    for (int round = 0; round < 5; ++round) {
        const std::string room = "race-" + std::to_string(round);
        NatsMember x(one.url()), y(two.url());
        // Both joins are sent before either answer is read, so the instances can meet over a room
        // neither has seen. A new room name each round gives the race five chances to show.
        x.join(room, "dev-x", "token-x");
        y.join(room, "dev-y", "token-y");
        auto wx = x.next(), wy = y.next();
        ASSERT_TRUE(wx && wy);
        // The sum is 2 if both tokens were accepted and 0 if neither was; both fail.
        EXPECT_EQ((wx->type == "joined") + (wy->type == "joined"), 1) << "exactly one token owns " << room;
    }
}

TEST(RelayBroker, AMemberBehindTheKeptFramesOfItsRoomIsToldSoDespiteOtherRoomsNumbers) {
    test::TempDir dir;
    test::NatsBroker broker(dir.path());
    relayd::Limits limits;
    // Of the five frames sent to "room", only the last two stay.
    limits.backlog_frames = 2;
    test::NatsRelay one(broker.url(), limits), two(broker.url(), limits);
    NatsMember a(one.url()), other(one.url());
    joined(a, "room", "dev-a", "tok");
    joined(other, "busy", "dev-o", "tok");
    std::vector<std::int64_t> seqs;
    for (int i = 1; i <= 5; ++i) {
        // Frames of another room in between: the room's numbers are not consecutive.
        send_acked(other, "o", 2);
        seqs.push_back(send_acked(a, "p", 1).front());
    }
    // Guards the setup: without a gap between the room's numbers, the checks below would not tell
    // a room's own numbering from a count across rooms.
    ASSERT_GT(seqs[4], seqs[3] + 1);
    // Three frames expected: "behind" and the two kept. If the numbers ran 3, 6, 9, 12, 15, a
    // member at 3 lacks 6 and 9, which are gone, so it is told 9 and then sent 12 and 15.
    const auto far = replay_of(two.url(), "dev-b", seqs[0], 3);
    ASSERT_EQ(far.size(), 3u);
    EXPECT_EQ(far[0].type, "behind");
    EXPECT_EQ(far[0].since, seqs[2]) << "the last number gone";
    EXPECT_EQ(far[1].seq, seqs[3]);

    // Starts exactly at the last number gone. The next number is not consecutive, yet nothing
    // between the two belonged to this room, so no "behind" may come.
    const auto near = replay_of(two.url(), "dev-c", seqs[2], 2);
    ASSERT_EQ(near.size(), 2u);
    EXPECT_EQ(near[0].type, "data") << "nothing it lacked was dropped";
    EXPECT_EQ(near[0].seq, seqs[3]);
}

TEST(RelayBroker, ARoomAtTheBrokersCapAfterEveryInstanceRestartedLosesItsOldestForANewFrame) {
    test::TempDir dir;
    test::NatsBroker broker(dir.path());
    relayd::Limits limits;
    limits.backlog_frames = 2;  // the broker holds at most twice that per room
    std::vector<std::int64_t> seqs;
    // Each instance counts only the frames it saw, so none of them finds the room over its share.
    for (int round = 0; round < 2; ++round) {
        // Lives for one round only, so the next instance starts with no count of the two frames
        // kept before it.
        test::NatsRelay relay(broker.url(), limits);
        NatsMember a(relay.url());
        joined(a, "room", "dev-a", "tok");
        for (auto s : send_acked(a, "r" + std::to_string(round) + "-", 2)) seqs.push_back(s);
    }
    // The third instance finds four frames, which is the broker's cap of 2 x 2, so the fifth fits
    // only if the oldest goes.
    test::NatsRelay relay(broker.url(), limits);
    NatsMember a(relay.url());
    joined(a, "room", "dev-a", "tok");
    a.data("new", 9);
    // Stops at an error as well as an acknowledgement, so a refusal shows its reason instead of
    // running out the wait.
    std::optional<relay::Wire> w;
    while ((w = a.next(15s)) && w->type != "ack" && w->type != "error") {
    }
    ASSERT_TRUE(w);
    ASSERT_EQ(w->type, "ack") << w->reason.value_or("");
    seqs.push_back(w->seq.value_or(0));

    // Five frames expected: "behind" with the number of the first, then the four that remain, the
    // new one last.
    const auto got = replay_of(relay.url(), "dev-b", 0, 5);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].type, "behind");
    EXPECT_EQ(got[0].since, seqs[0]) << "the oldest went";
    EXPECT_EQ(got[1].seq, seqs[1]);
    EXPECT_EQ(got[4].seq, seqs[4]);
    EXPECT_EQ(got[4].payload, "new");
}

TEST(RelayBroker, TheInstanceThatKeptAFrameCanDieWithoutLosingIt) {
    test::TempDir dir;
    test::NatsBroker broker(dir.path() / "broker");
    // Chosen here and passed on the command line, so that the test knows where to connect.
    const std::uint16_t port = test::free_loopback_port();
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    const std::string nats = broker.url();
    // A separate process, because SIGKILL must end the instance with no chance to hand anything
    // over or shut down in order.
    const pid_t pid = ::fork();
    if (pid == 0) {
        test::quiet_child();
        ::execl(TARVIK_RELAY_BIN, "tarvik-relay", "--listen", listen.c_str(), "--nats", nats.c_str(),
                static_cast<char*>(nullptr));
        // Reached only if the exec failed; it ends the child without running the exit handlers
        // inherited from the test process.
        std::_Exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!test::port_answers(port) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    std::int64_t kept = 0;
    {
        NatsMember a("ws://" + listen + "/relay/ws");
        joined(a, "room", "dev-a", "tok");
        // The acknowledgement is in hand before the kill; that is what obliges the relay to still
        // have the frame.
        kept = send_acked(a, "kept", 1).front();
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        EXPECT_TRUE(a.closed());
    }
    // Started only after the other instance died, so the frame can reach it through nothing but
    // the broker.
    test::NatsRelay survivor(broker.url());
    NatsMember b(survivor.url());
    joined(b, "room", "dev-b", "tok", 0);
    auto d = b.next();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->type, "data");
    EXPECT_EQ(d->seq, kept);
    EXPECT_EQ(d->payload, "kept1");
    EXPECT_EQ(d->device_id, "dev-a");
}

TEST(RelayBroker, AFrameTheBrokerDidNotKeepIsNotAcknowledged) {
    test::TempDir dir;
    // Held by pointer so that the broker can be stopped in mid-test while the relay and its member
    // live on.
    auto broker = std::make_unique<test::NatsBroker>(dir.path());
    test::NatsRelay relay(broker->url());
    NatsMember a(relay.url());
    joined(a, "room", "dev-a", "tok");
    broker.reset();
    a.data("lost", 7);
    std::optional<relay::Wire> w;
    while ((w = a.next(15s)) && w->type != "ack" && w->type != "error") {
    }
    ASSERT_TRUE(w) << "the sender hears back";
    EXPECT_EQ(w->type, "error");
    EXPECT_EQ(w->reason, "unavailable");
    // The batch number comes back with the error, so a sender can tell which of its frames was not
    // kept.
    EXPECT_EQ(w->batch, 7);
}

TEST(RelayBroker, ARoomPastItsBytesLosesItsOldestFramesAndAMemberPastThemIsBehind) {
    test::TempDir dir;
    test::NatsBroker broker(dir.path());
    relayd::Limits limits;
    // Each payload below is 400 bytes: two make 800 and fit, a third makes 1200, so from the third
    // frame on each new one pushes out the oldest.
    limits.backlog_bytes = 1000;
    test::NatsRelay one(broker.url(), limits), two(broker.url(), limits);
    NatsMember a(one.url());
    joined(a, "room", "dev-a", "tok");
    std::vector<std::int64_t> seqs;
    for (int i = 1; i <= 5; ++i) {
        // Filled with the digit of its turn, "1" to "5", so the payload check at the end can tell
        // which frame survived.
        a.data(std::string(400, static_cast<char>('0' + i)), i);
        auto ack = a.next_of("ack");
        ASSERT_TRUE(ack);
        seqs.push_back(ack->seq.value_or(0));
    }
    // The oldest go once the room holds more than its bytes: the last two (800 bytes) stay.
    const auto got = replay_of(two.url(), "dev-b", seqs[0], 3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].type, "behind");
    EXPECT_EQ(got[0].since, seqs[2]) << "the last number gone";
    EXPECT_EQ(got[1].seq, seqs[3]);
    EXPECT_EQ(got[2].seq, seqs[4]);
    EXPECT_EQ(got[2].payload, std::string(400, '5'));
}

TEST(RelayBroker, AReplayGoesInPartsAndAMemberAheadOfTheRoomIsToldBehind) {
    test::TempDir dir;
    test::NatsBroker broker(dir.path());
    relayd::Limits limits;
    // Far less than the 40 payloads together, so the replay cannot go out in one part and the
    // joins between parts are tested.
    limits.replay_page = 64;  // a few frames a part
    test::NatsRelay one(broker.url(), limits), two(broker.url(), limits);
    NatsMember a(one.url());
    a.join("room", "dev-a", "tok");
    auto j = a.next();
    ASSERT_TRUE(j);
    ASSERT_EQ(j->type, "joined");
    EXPECT_EQ(j->max_frame, (1 << 20) - 1024) << "the broker's payload limit, less a frame's own bytes";
    const auto seqs = send_acked(a, "frame-", 40);
    // From the start, while more frames come: every one once, in order.
    NatsMember b(two.url());
    joined(b, "room", "dev-b", "tok", 0);
    // Sent once b has joined, so these may arrive while its replay is still under way; they must
    // neither overtake it nor come twice.
    const auto more = send_acked(a, "more-", 5);
    std::vector<std::int64_t> all = seqs;
    all.insert(all.end(), more.begin(), more.end());
    for (auto want : all) {
        auto d = b.next_of("data");
        ASSERT_TRUE(d);
        // Compares with the next expected number each time, so a gap, a repeat or a swap between
        // parts stops the test at the first wrong frame.
        ASSERT_EQ(d->seq, want);
    }
    EXPECT_FALSE(b.next(300ms));
    // Past the room's head: told so, and the room from its start.
    NatsMember ahead(two.url());
    // A number 1000 past the last one kept, as a member could hold if its room had begun anew.
    joined(ahead, "room", "dev-c", "tok", all.back() + 1000);
    auto behind = ahead.next();
    ASSERT_TRUE(behind);
    EXPECT_EQ(behind->type, "behind");
    auto first = ahead.next_of("data");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->seq, all.front());
}
