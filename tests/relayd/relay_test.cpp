// The relay server in this process on a loopback port, with real WebSocket clients.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/relay_socket.h"
#include "net/relay_wire.h"
#include "relayd/hub.h"
#include "relayd/in_process_relay.h"
#include "relayd/relay_member.h"
#include "support/test_support.h"

using namespace tarvik;
using namespace std::chrono_literals;

namespace {

using Relay = test::InProcessRelay;
using Member = test::RelayMember;

}  // namespace

// The first join settles a room's token: dev-b gets in with the same one, while a different one is
// answered with an error and the connection is closed.
TEST(RelayServer, ARoomBelongsToItsFirstTokenAndKeepsToItself) {
    test::TempDir dir;
    Relay relay(dir.path());
    // Destruction runs against the order of declaration: the clients go first, then the relay,
    // then the directory it works in.
    Member a(relay.url()), b(relay.url()), intruder(relay.url()), other(relay.url());
    a.join("room-1", "dev-a", "secret-1");
    ASSERT_EQ(a.next()->type, "joined");
    b.join("room-1", "dev-b", "secret-1");
    ASSERT_EQ(b.next()->type, "joined");
    intruder.join("room-1", "dev-x", "guess");
    auto refused = intruder.next();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->type, "error");
    EXPECT_EQ(refused->reason, "invalid_token");
    EXPECT_TRUE(intruder.closed());
    other.join("room-2", "dev-c", "secret-2");
    ASSERT_EQ(other.next()->type, "joined");

    a.data("sealed-bytes", 1);
    // The ack carries back the batch number the sender chose and the sequence number the relay
    // gave the frame, 1 for the first in the room.
    auto ack = a.next_of("ack");
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->batch, 1);
    EXPECT_EQ(ack->seq, 1);
    auto got = b.next_of("data");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, "sealed-bytes");
    EXPECT_EQ(got->device_id, "dev-a");
    EXPECT_EQ(got->seq, 1);
    EXPECT_FALSE(other.next(300ms)) << "another room hears nothing";
}

TEST(RelayServer, AMemberThatWasAwayGetsWhatItMissedAndARestartKeepsIt) {
    test::TempDir dir;
    {
        // The inner scope ends this relay before a second one opens the same directory, so what b
        // receives must come from what was kept there.
        Relay relay(dir.path());
        Member a(relay.url());
        a.join("room", "dev-a", "tok");
        ASSERT_EQ(a.next()->type, "joined");
        for (int i = 1; i <= 3; ++i) {
            a.data("p" + std::to_string(i), i);
            ASSERT_TRUE(a.next_of("ack"));
        }
    }
    Relay again(dir.path());
    Member b(again.url());
    // The last argument is the sequence number this member already has: with 1 given and 3 the
    // newest, frames 2 and 3 are due.
    b.join("room", "dev-b", "tok", 1);
    auto joined = b.next();
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->type, "joined");
    EXPECT_EQ(joined->seq, 3);
    for (int i = 2; i <= 3; ++i) {
        auto d = b.next_of("data");
        ASSERT_TRUE(d);
        EXPECT_EQ(d->seq, i);
        EXPECT_EQ(d->payload, "p" + std::to_string(i));
    }
    // The room's token outlives the restart too; otherwise this join could claim the room as its
    // first.
    Member wrong(again.url());
    wrong.join("room", "dev-c", "not-tok");
    EXPECT_EQ(wrong.next()->reason, "invalid_token");
}

TEST(RelayServer, AMemberBehindTheBacklogIsToldSo) {
    test::TempDir dir;
    relayd::Limits limits;
    limits.backlog_frames = 2;
    Relay relay(dir.path(), limits);
    Member a(relay.url());
    a.join("room", "dev-a", "tok");
    ASSERT_EQ(a.next()->type, "joined");
    for (int i = 1; i <= 5; ++i) {
        a.data("p", i);
        ASSERT_TRUE(a.next_of("ack"));
    }
    Member b(relay.url());
    // Of the five frames the backlog keeps two, 4 and 5. This member has seen 1, so 2 and 3 are
    // lost to it: it is told so first, then gets data from 4 on.
    b.join("room", "dev-b", "tok", 1);
    ASSERT_EQ(b.next()->type, "joined");
    auto behind = b.next();
    ASSERT_TRUE(behind);
    EXPECT_EQ(behind->type, "behind");
    EXPECT_EQ(b.next_of("data")->seq, 4);
    Member c(relay.url());
    c.join("room", "dev-c", "tok", 5);
    ASSERT_EQ(c.next()->type, "joined");
    EXPECT_FALSE(c.next(300ms)) << "nothing missed, nothing sent";
}

TEST(RelayServer, RefusesWhatIsOverItsLimits) {
    test::TempDir dir;
    relayd::Limits limits;
    limits.max_members = 1;
    limits.max_failed_joins = 2;
    Relay relay(dir.path(), limits);
    Member a(relay.url());
    a.join("room", "dev-a", "tok");
    ASSERT_EQ(a.next()->type, "joined");
    // The token is right here, so the refusal is about the single seat, which `a` holds until the
    // test ends.
    Member full(relay.url());
    full.join("room", "dev-b", "tok");
    EXPECT_EQ(full.next()->reason, "room_full");

    // The room is still full, yet a wrong token is answered as such, so the token is judged before
    // the seats. Each guess is a new connection, so failures add up across connections.
    for (int i = 0; i < 2; ++i) {
        Member guess(relay.url());
        guess.join("room", "dev-g", "wrong");
        EXPECT_EQ(guess.next()->reason, "invalid_token");
    }
    Member limited(relay.url());
    // Nobody has used room2, so its first token would be accepted; the two failures before are
    // what causes this refusal.
    limited.join("room2", "dev-h", "any");
    EXPECT_EQ(limited.next()->reason, "rate_limited") << "an address that keeps guessing is held off";

    Member silent(relay.url());
    relay.sweep(std::chrono::hours(1));
    EXPECT_TRUE(silent.closed()) << "a connection that does not join is closed";

    Member rude(relay.url());
    relay::Wire w;
    w.type = "data";
    w.payload = "x";
    rude.send(w);
    EXPECT_EQ(rude.next()->reason, "join_expected");
}

TEST(RelayServer, AClientOverTlsTrustsItsCaFileAsTheFileIsNow) {
    test::TempDir dir;
    // Leaves a self-signed certificate and its key in the directory and returns the certificate's
    // text; it needs the openssl program on the PATH. EXPECT is used because ASSERT cannot stand
    // in a function that returns a value.
    auto make_cert = [&](const std::string& name) {
        const auto p = dir.path() / name;
        const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
                                "subjectAltName=DNS:localhost -keyout " +
                                (p.string() + ".key") + " -out " + (p.string() + ".pem") + " 2>/dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return test::read_file(p.string() + ".pem");
    };
    // Both certificates name localhost, the host of the URL below, so the stranger fails for not
    // being the relay's and not for a wrong host name.
    const std::string relay_cert = make_cert("relay"), stranger = make_cert("stranger");
    net::RelayServer::Options o;
    o.cert_file = (dir.path() / "relay.pem").string();
    o.key_file = (dir.path() / "relay.key").string();
    Relay relay(dir.path() / "state", {}, o);
    const std::string url = "wss://localhost:" + std::to_string(relay.port()) + "/relay/ws";
    const auto ca = (dir.path() / "ca.pem").string();
    // Connections share what they read of the file: one written over must be read again.
    const struct {
        const std::string& cert;
        bool opens;
    } cases[] = {{relay_cert, true}, {relay_cert, true}, {stranger, false}, {relay_cert, true}};
    for (const auto& c : cases) {
        test::write_file(ca, c.cert);
        auto conn = net::RelayConnection::open(url, ca, 5s, {});
        EXPECT_EQ(conn.has_value(), c.opens) << (conn ? "" : conn.error().display());
    }
}

TEST(RelayConnection, AnOpeningNobodyAnswersEndsInItsTimeAsATimeOut) {
    // A listening port whose connections the kernel completes and nobody ever answers: no TLS,
    // no HTTP.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::address_v4::loopback(), 0});
    // Port 0 lets the kernel choose a free port, so the number is read back here.
    const auto port = std::to_string(silent.local_endpoint().port());
    // Stalled in the TLS handshake, and in the upgrade.
    for (const char* scheme : {"wss", "ws"}) {
        const std::string url = std::string(scheme) + "://localhost:" + port + "/relay/ws";
        const auto started = std::chrono::steady_clock::now();
        auto conn = net::RelayConnection::open(url, "", 300ms, {});
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(conn) << scheme;
        EXPECT_EQ(conn.error().code, std::string_view("relay.connect_timeout")) << scheme << ": " << conn.error().display();
        // Ten times the limit leaves room for a slow machine and still catches an opening that
        // does not keep to its limit.
        EXPECT_LT(took, 3s) << scheme;
    }
}
