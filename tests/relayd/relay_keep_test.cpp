// The relay's own store: frames go to the other members before their commit and commits take
// in every frame that came meanwhile, yet what was acknowledged is kept, a killed relay gives no
// number out twice, and the backlog keeps to its count and its bytes.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sqlite3.h>

#include "core/hex.h"
#include "db/connection.h"

#include "relayd/in_process_relay.h"
#include "relayd/nats_relay.h"
#include "relayd/relay_member.h"
#include "relayd/relay_program.h"
#include "support/test_support.h"

using namespace tarvik;
using namespace std::chrono_literals;

namespace {

using Member = test::RelayMember;

// The tests drive a relay through member connections and check numbers, payloads and
// acknowledgements, mostly across a restart on the same state folder. joined() opens each session:
// it joins with the token "tok", requires "joined" as the very next message and can hand back the
// room's head, or -1 if the reply has no number. A `since` asks for the frames after that number,
// so 0 replays the whole backlog, and leaving it out asks for no replay. Relays run in this
// process, except where one must be killed.
void joined(Member& m, const std::string& room, const std::string& device, std::optional<std::int64_t> since = {},
            std::int64_t* head = nullptr) {
    m.join(room, device, "tok", since);
    auto w = m.next();
    ASSERT_TRUE(w);
    ASSERT_EQ(w->type, "joined") << w->reason.value_or("");
    if (head) *head = w->seq.value_or(-1);
}

using test::RelayProgram;

}  // namespace

TEST(RelayKeeping, FramesSentInARushAreForwardedAcknowledgedAndReplayedAfterARestart) {
    test::TempDir dir;
    constexpr int kFrames = 40;
    {
        // The enclosing block stops this relay in order before the second one opens the same
        // folder.
        test::InProcessRelay relay(dir.path());
        Member a(relay.url()), b(relay.url());
        joined(a, "room", "dev-a");
        joined(b, "room", "dev-b");
        // All forty go out before anything is read, so frames can pile up while a commit is under
        // way.
        for (int i = 1; i <= kFrames; ++i) a.data("p" + std::to_string(i), i);
        for (int i = 1; i <= kFrames; ++i) {
            auto d = b.next_of("data");
            ASSERT_TRUE(d);
            EXPECT_EQ(d->seq, i);
            EXPECT_EQ(d->payload, "p" + std::to_string(i));
        }
        for (int i = 1; i <= kFrames; ++i) {
            auto ack = a.next_of("ack");
            ASSERT_TRUE(ack);
            // `batch` is the sender's own count and `seq` the relay's number. They agree here only
            // because one member sends into a new room.
            EXPECT_EQ(ack->batch, i);
            EXPECT_EQ(ack->seq, i);
        }
    }
    test::InProcessRelay again(dir.path());
    Member c(again.url());
    std::int64_t head = 0;
    joined(c, "room", "dev-c", 0, &head);
    EXPECT_EQ(head, kFrames) << "a clean stop skips no numbers";
    for (int i = 1; i <= kFrames; ++i) {
        // next() instead of next_of(): the replay must follow the join with nothing in between.
        auto d = c.next();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->type, "data");
        EXPECT_EQ(d->seq, i);
    }
}

TEST(RelayKeeping, AKilledRelayKeepsWhatItAcknowledgedAndGivesNoNumberOutTwice) {
    test::TempDir dir;
    std::int64_t acked = 0;
    {
        // A separate process, so that it can die without any of its shutdown code running.
        RelayProgram relay(dir.path());
        Member a(relay.url());
        joined(a, "room", "dev-a");
        for (int i = 1; i <= 3; ++i) {
            a.data("p" + std::to_string(i), i);
            // Waiting for each acknowledgement before the next frame means all three are promised
            // as kept when the kill comes.
            auto ack = a.next_of("ack");
            ASSERT_TRUE(ack);
            acked = ack->seq.value_or(0);
        }
        relay.kill();
    }
    ASSERT_EQ(acked, 3);
    RelayProgram relay(dir.path());
    Member fresh(relay.url());
    joined(fresh, "room", "dev-c", 0);
    for (int i = 1; i <= 3; ++i) {
        auto d = fresh.next();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->type, "data") << "nothing acknowledged is gone, so nobody is behind";
        EXPECT_EQ(d->payload, "p" + std::to_string(i));
    }
    // A member that had frames forwarded before the relay died, numbered past what was kept:
    // the next frame still reaches it, under a number it has not seen.
    Member ahead(relay.url());
    // Claims to have seen number 503 while the relay has kept only 3, as if 4 to 503 had been
    // forwarded but never committed.
    joined(ahead, "room", "dev-b", acked + 500);
    Member a(relay.url());
    joined(a, "room", "dev-a", acked);
    a.data("after", 1);
    auto ack = a.next_of("ack");
    ASSERT_TRUE(ack);
    auto d = ahead.next_of("data");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->payload, "after");
    // Counting on from 3 would give 4, which this member would take for a frame it already has.
    // The number must lie past 503, and the sender must be told the same one.
    EXPECT_GT(d->seq.value_or(0), acked + 500);
    EXPECT_EQ(d->seq, ack->seq);
}

TEST(RelayKeeping, TheBacklogKeepsToItsCountAndItsBytesAndAMemberPastItIsBehind) {
    struct Case {
        const char* what;
        std::size_t frames, bytes;
    };
    // Each case leaves the other limit roomy so that one alone decides. Both end with frames 4 and
    // 5: two by count, or two of four bytes, as 8 fits in ten bytes and 12 does not.
    for (const Case& k : {Case{"two frames", 2, 1u << 20}, Case{"ten bytes", 1000, 10}}) {
        SCOPED_TRACE(k.what);
        test::TempDir dir;
        relayd::Limits limits;
        limits.backlog_frames = k.frames;
        limits.backlog_bytes = k.bytes;
        test::InProcessRelay relay(dir.path(), limits);
        Member a(relay.url());
        joined(a, "room", "dev-a");
        for (int i = 1; i <= 5; ++i) a.data("pppp", i);  // four bytes each, sent in a rush
        for (int i = 1; i <= 5; ++i) ASSERT_TRUE(a.next_of("ack"));
        Member b(relay.url());
        // Having seen 1, it lacks 2 to 5, but 2 and 3 are pruned. It is told it is behind up to 3
        // and then gets 4 and 5.
        joined(b, "room", "dev-b", 1);
        auto behind = b.next();
        ASSERT_TRUE(behind);
        EXPECT_EQ(behind->type, "behind");
        EXPECT_EQ(behind->since, 3);
        EXPECT_EQ(b.next()->seq, 4);
        EXPECT_EQ(b.next()->seq, 5);
        Member c(relay.url());
        // The edge case: after 3 the next frame needed is 4, the oldest one kept, so no "behind"
        // may come.
        joined(c, "room", "dev-c", 3);
        auto d = c.next();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->type, "data") << "what it lacked is all kept";
        EXPECT_EQ(d->seq, 4);
    }
}

TEST(RelayKeeping, AStateFolderWithFramesKeptWithTheirBodiesIsTakenOver) {
    test::TempDir dir;
    {
        // The layout of a relay from before bodies were kept apart and rooms knew their last use.
        auto db = db::Db::open_raw((dir.path() / "relay.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(db);
        unsigned char digest[SHA256_DIGEST_LENGTH];
        // The rooms table holds the token's SHA-256 in lowercase hex; it has to match the "tok"
        // that joined() sends, or the members below would be refused.
        SHA256(reinterpret_cast<const unsigned char*>("tok"), 3, digest);
        const std::string hash = hex_lower(std::span<const std::uint8_t>(digest, sizeof digest));
        ASSERT_TRUE(db->exec_batch(R"(
            CREATE TABLE rooms (room TEXT PRIMARY KEY, token_hash TEXT NOT NULL, head INTEGER NOT NULL DEFAULT 0,
                                bytes INTEGER NOT NULL DEFAULT 0, kept INTEGER NOT NULL DEFAULT 0,
                                pruned INTEGER NOT NULL DEFAULT 0);
            CREATE TABLE frames (room TEXT NOT NULL, seq INTEGER NOT NULL, type TEXT NOT NULL, device_id TEXT NOT NULL,
                                 payload TEXT NOT NULL, PRIMARY KEY (room, seq)) WITHOUT ROWID;
            CREATE TABLE meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;
            INSERT INTO frames VALUES ('room', 1, 'data', 'dev-a', 'first'), ('room', 2, 'data', 'dev-a', 'second'),
                                      ('other', 1, 'data', 'dev-o', 'elsewhere');
            INSERT INTO meta VALUES ('clean', 1);
        )"));
        // Values go by column position: head 2, bytes 20, kept 2, pruned 0.
        for (const char* room : {"room", "other"})
            ASSERT_TRUE(db->execute("INSERT INTO rooms VALUES (?1, ?2, 2, 20, 2, 0)", room, hash));
    }
    // The database handle above is closed by now; opening the store on this folder is what takes
    // the old tables over.
    test::InProcessRelay relay(dir.path());
    Member b(relay.url());
    std::int64_t head = 0;
    joined(b, "room", "dev-b", 0, &head);
    EXPECT_EQ(head, 2);
    EXPECT_EQ(b.next()->payload, "first");
    EXPECT_EQ(b.next()->payload, "second");
    b.data("third", 1);
    // Numbering goes straight on from the stored head of 2.
    EXPECT_EQ(b.next_of("ack")->seq, 3);
    Member o(relay.url());
    // A second room shows that the frames taken over stay with their own room.
    joined(o, "other", "dev-p", 0);
    EXPECT_EQ(o.next()->payload, "elsewhere");
}
