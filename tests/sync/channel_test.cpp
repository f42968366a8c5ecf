// The sync session over a line that is not the LAN socket: two installations joined by an
// in-memory channel pair, the host serving and the guest pulling exactly as over the socket.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "core/random.h"
#include "core/time.h"
#include "support/memory_sync.h"
#include "sync/session.h"

namespace tarvik::sync {
namespace {

using test::Installation;
using test::MemoryChannel;
using test::Pipe;

TEST(SyncChannel, ThePullSessionRunsOverAnotherTransportUnchanged) {
    Installation host("host"), guest("guest");
    {
        const std::string now = now_rfc3339();
        auto db = lock_db(*host.state);
        ASSERT_TRUE(db->exec_batch(fmt::format(
            "INSERT INTO shops (record_uid, updated_utc, device_id, name, created_at, updated_at) "
            "VALUES ('{1}', '{0}', 'h', 'Точка', '{0}', '{0}');"
            "INSERT INTO clients (record_uid, updated_utc, device_id, full_name, phone, shop_id, created_at, "
            "updated_at) VALUES ('{2}', '{0}', 'h', 'Анна', '+79990000001', 1, '{0}', '{0}'), "
            "('{3}', '{0}', 'h', 'Борис', '+79990000002', 1, '{0}', '{0}');",
            now, uuid_v4(), uuid_v4(), uuid_v4())));
    }
    auto to_host = std::make_shared<Pipe>(), to_guest = std::make_shared<Pipe>();
    MemoryChannel host_end(to_host, to_guest), guest_end(to_guest, to_host);

    Status served;
    std::thread server([&] { served = serve_sync_session(*host.state, host_end, nullptr); });
    PeerInfo peer;
    peer.id = host.id();
    peer.name = "host";
    auto pulled = pull_over_channel(*guest.state, guest_end, peer, "relay:room");
    server.join();
    ASSERT_TRUE(pulled) << pulled.error().display();
    EXPECT_TRUE(served) << served.error().display();
    EXPECT_EQ(*pulled, 3u);  // the shop and its two clients
    EXPECT_EQ(guest.count("SELECT COUNT(*) FROM clients WHERE full_name IN ('Анна', 'Борис')"), 2);

    // The welcome must come from the peer meant, whatever carries it.
    auto pipe_a = std::make_shared<Pipe>(), pipe_b = std::make_shared<Pipe>();
    MemoryChannel a(pipe_a, pipe_b), b(pipe_b, pipe_a);
    std::thread other([&] { (void)serve_sync_session(*host.state, a, nullptr); });
    peer.id = "someone-else";
    auto wrong = pull_over_channel(*guest.state, b, peer, "relay:room");
    b.close();
    other.join();
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().display().find("отвечает другое устройство"), std::string::npos)
        << wrong.error().display();
}

}  // namespace
}  // namespace tarvik::sync
