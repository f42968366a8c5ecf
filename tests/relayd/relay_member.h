/*
 * Lets a test thread read relay frames one at a time, each with a time limit. The connection's
 * callbacks push raw text into a queue and record the close under one mutex, then wake the reader.
 * Parsing waits until the test takes a frame, so the callbacks stay short. Tests join a room
 * first, then send, and pull the answers out of the queue.
 */
#pragma once
// A member of a relay room for the tests: a real WebSocket connection and the frames it got.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "net/relay_socket.h"
#include "net/relay_wire.h"

namespace tarvik::test {

class RelayMember {
public:
    explicit RelayMember(const std::string& url) {
        net::RelayConnection::Handlers h;
        h.on_text = [this](std::string t) {
            std::lock_guard l(m_);
            in_.push_back(std::move(t));
            cv_.notify_all();
        };
        h.on_closed = [this](std::string) {
            std::lock_guard l(m_);
            closed_ = true;
            cv_.notify_all();
        };
        auto c = net::RelayConnection::open(url, "", std::chrono::seconds(5), h);
        EXPECT_TRUE(c) << (c ? "" : c.error().display());
        if (c) conn_ = *c;
    }
    // The connection goes first: its thread hands frames to the members below until it ends.
    ~RelayMember() { conn_.reset(); }
    RelayMember(const RelayMember&) = delete;
    RelayMember& operator=(const RelayMember&) = delete;
    void send(const relay::Wire& w) { conn_->send(relay::write_wire(w)); }
    void join(std::string room, std::string device, std::string token, std::optional<std::int64_t> since = {}) {
        relay::Wire w;
        w.type = "join";
        w.room = room;
        w.device_id = device;
        w.token = token;
        w.since = since;
        send(w);
    }
    void data(std::string payload, std::int64_t batch) {
        relay::Wire w;
        w.type = "data";
        w.payload = payload;
        w.batch = batch;
        send(w);
    }
    // Empty both when the time runs out and when the frame does not parse; in the second case the
    // frame is gone from the queue all the same.
    std::optional<relay::Wire> next(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        std::unique_lock l(m_);
        if (!cv_.wait_for(l, wait, [&] { return !in_.empty(); })) return std::nullopt;
        auto w = relay::read_wire(in_.front());
        in_.pop_front();
        return w ? std::optional<relay::Wire>(*w) : std::nullopt;
    }
    // Frames of other types are thrown away on the way, so a later call cannot find them. The wait
    // starts anew for each frame and does not bound the whole search.
    std::optional<relay::Wire> next_of(std::string_view type, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        for (;;) {
            auto w = next(wait);
            if (!w || w->type == type) return w;
        }
    }
    // Frames that came before the close stay queued and can still be read.
    bool closed(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        std::unique_lock l(m_);
        return cv_.wait_for(l, wait, [&] { return closed_; });
    }

private:
    // Declared first, it would be destroyed last by default, after the mutex and queue its
    // callbacks use; hence the explicit reset in the destructor.
    std::shared_ptr<net::RelayConnection> conn_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::string> in_;
    bool closed_ = false;
};

}  // namespace tarvik::test
