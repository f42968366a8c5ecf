/*
 * Joins two application states by a pair of one-way queues and runs a sync session across them.
 * Each channel end reads one Pipe and writes the other, and pull() hands them out crosswise, so
 * what one end sends the other receives. The host serves on a thread of its own while the guest
 * pulls on the caller's, and that thread is joined before pull() returns, because it uses the
 * channels on pull()'s stack.
 */
#pragma once
// Two installations in one test process and a pull session between them over an in-memory
// line, for tests of what a peer sees after this device wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "db/migrations.h"
#include "net/sync_channel.h"
#include "support/test_support.h"
#include "state/app_state.h"
#include "sync/session.h"

namespace tarvik::test {

// One direction of the line. The mutex guards both the queue and the closed flag, and cv is
// signalled when either changes.
struct Pipe {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> messages;
    bool closed = false;
};

// One end of an in-memory line; `on_send` sees each message before it goes.
class MemoryChannel : public net::SyncChannel {
public:
    MemoryChannel(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out) : in_(std::move(in)), out_(std::move(out)) {}
    std::function<void(std::string_view)> on_send;
    Status send_text(std::string_view text) override {
        // Runs before the lock is taken, so a slow hook does not hold up the reader. It sees the
        // message even if the line then proves closed.
        if (on_send) on_send(text);
        std::lock_guard lk(out_->mu);
        if (out_->closed) return fail(ErrorKind::Other, "канал закрыт");
        out_->messages.emplace_back(text);
        out_->cv.notify_all();
        return {};
    }
    Result<std::optional<std::string>> recv_text(std::chrono::milliseconds timeout) override {
        std::unique_lock lk(in_->mu);
        // The earlier of the two limits wins: a 5 s time-out with the deadline 2 s away waits 2 s.
        // Until set_deadline() is called only the time-out counts.
        const auto until = std::min(std::chrono::steady_clock::now() + timeout, deadline_);
        if (!in_->cv.wait_until(lk, until, [&] { return !in_->messages.empty() || in_->closed; }))
            return fail(ErrorKind::Other, "таймаут ожидания сообщения");
        // Reached with an empty queue only when the line is closed, and reported as an empty
        // optional. Messages queued before the close are still delivered first.
        if (in_->messages.empty()) return std::optional<std::string>{};
        std::string m = std::move(in_->messages.front());
        in_->messages.pop_front();
        return std::optional<std::string>(std::move(m));
    }
    void close() override {
        // Closes just the direction this end writes to; the other end may still send.
        std::lock_guard lk(out_->mu);
        out_->closed = true;
        out_->cv.notify_all();
    }
    void set_deadline(std::chrono::steady_clock::time_point at) override { deadline_ = at; }
    std::string remote_address() const override { return "memory"; }

private:
    std::shared_ptr<Pipe> in_, out_;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

struct Installation {
    test::TempDir dir;
    std::unique_ptr<AppState> state;
    explicit Installation(std::string name) {
        auto db = db::open_database(dir.file("tarvik.db"));
        // ASSERT_TRUE cannot be used here, since it returns from the function and a constructor
        // does not allow that.
        EXPECT_TRUE(db);
        SyncConfig c = SyncConfig::json_defaults();
        c.device_name = std::move(name);
        state = std::make_unique<AppState>(
            build_app_state(std::move(*db), c, dir.path() / "config.json", dir.path() / "tarvik.db"));
    }
    std::string id() const { return state->config->read()->device_id; }
    std::int64_t count(const std::string& sql) { return *lock_db(*state)->scalar_int(sql); }
};

// One pull session of `guest` from `host` over a fresh line.
inline Result<std::uint64_t> pull(Installation& host, Installation& guest,
                           std::function<void(std::string_view)> on_send = nullptr) {
    auto to_host = std::make_shared<Pipe>(), to_guest = std::make_shared<Pipe>();
    MemoryChannel host_end(to_host, to_guest), guest_end(to_guest, to_host);
    guest_end.on_send = std::move(on_send);
    std::thread server([&] { (void)sync::serve_sync_session(*host.state, host_end, nullptr); });
    PeerInfo peer;
    peer.id = host.id();
    peer.name = "host";
    auto pulled = sync::pull_over_channel(*guest.state, guest_end, peer, "memory");
    // Closed before the join: a host still waiting for a message is woken by it, even when the
    // pull failed early, and its thread can finish.
    guest_end.close();
    server.join();
    return pulled;
}

}  // namespace tarvik::test
