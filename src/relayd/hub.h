#pragma once
// The relay's rooms: who may enter (a room belongs to the first token it was entered with),
// who is in, and each room's numbered frames, kept in a bounded backlog so a member that was
// away gets what it missed. The relay forwards sealed payloads and never reads them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"

namespace tarvik::relayd {

struct Limits {
    std::size_t max_rooms = 10000;
    std::size_t max_members = 32;         // connections in one room
    std::size_t backlog_frames = 20000;   // kept per room
    std::size_t backlog_bytes = 256u << 20;
    std::size_t max_text = 128;           // room, device id and token lengths
    std::size_t max_token = 512;
    unsigned max_failed_joins = 10;       // per address within the window, then refused
    unsigned max_failed_joins_prefix = 30;  // the same for its /24 (IPv4) or /64 (IPv6)
    std::chrono::seconds failure_window{60};
    std::chrono::seconds join_within{10};  // an unjoined connection is closed after this
    std::size_t max_frame = 8u << 20;      // the largest text a member may send
    std::size_t rooms_per_hour = 30;       // new rooms one address (an IPv6 /64) may make
    // A room with no member and no frame younger than this is freed, its binding and frames.
    std::chrono::seconds room_idle{std::chrono::hours(24 * 30)};
    // A replay is read this much at a time, the next part once the member has read the last.
    std::size_t replay_page = 1u << 20;
    std::size_t pending_bytes = 64u << 20;  // frames forwarded but not yet committed
};

// Where the hub's rooms and frames are kept.
class Store {
public:
    virtual ~Store() = default;
    // The token hash a room is bound to, or none for a new room.
    virtual Result<std::optional<std::string>> room_binding(std::string_view room) = 0;
    // Binds a new room; false when another binding came first (the caller compares again).
    virtual Result<bool> bind_room(std::string_view room, std::string_view token_hash) = 0;
    // Numbers a frame and starts keeping it. The embedded store numbers it at once (members may
    // be sent it before it is kept: a frame lost with the relay is sent again by its sender, who
    // had no ack, and its number is never given out again); a shared store returns 0 and the
    // number comes with take_kept, once the broker holds the frame. `sender` is the appending
    // connection, so a frame that comes back is not sent to it; `batch` goes back in its ack.
    virtual Result<std::int64_t> append(std::string_view room, std::string_view type, std::string_view device_id,
                                        std::string_view payload, const Limits& limits, std::uint64_t sender,
                                        std::optional<std::int64_t> batch) = 0;
    // The outcome of appended frames, oldest first: the embedded store commits all that wait
    // in one transaction (pruning the oldest frames past the limits) here; a shared store hands
    // back what the broker has answered since the last call.
    struct Kept {
        std::uint64_t sender = 0;
        std::optional<std::int64_t> batch;
        std::int64_t seq = 0;  // 0: not kept
    };
    virtual std::vector<Kept> take_kept(const Limits& limits) = 0;
    // The embedded store may commit on a thread of its own, calling `wake` (from there) when
    // take_kept has something; without it, take_kept commits.
    virtual void keep_aside(std::function<void()>) {}
    // Waits until every appended frame is kept or has failed; with a room, every one of that room
    // (a replay of one room does not wait for another room's large commit).
    virtual void settle() {}
    virtual void settle(std::string_view) { settle(); }
    // Keeps what waits and notes a clean stop; the store is not used afterwards.
    virtual void close() {}
    struct Frame {
        std::int64_t seq = 0;
        std::string type;
        std::string device_id;
        std::string payload;
    };
    // A store shared by several relay instances hands back every appended frame, this
    // instance's own as well, in the room's order; the hub forwards those to its members
    // rather than at append, so each member sees one order whichever instance kept a frame.
    virtual bool shared() const { return false; }
    struct Arrival {
        std::string room;
        Frame frame;
        std::optional<std::uint64_t> sender;  // set when this instance's connection sent it
    };
    virtual std::vector<Arrival> take_arrivals() { return {}; }
    // The frames after `since`, oldest first (kept ones: the hub has called take_kept first), up
    // to about `max_bytes` of payload (at least one frame); the number after the last one dropped
    // from the room, and the room's last number.
    virtual Result<std::vector<Frame>> frames_after(std::string_view room, std::int64_t since, std::size_t max_bytes,
                                                    std::int64_t& first_kept, std::int64_t& head) = 0;
    virtual Result<std::size_t> room_count() = 0;
    // Frees the rooms whose last frame (or, without one, whose binding) is older than `before`
    // (Unix seconds) and that `in_use` does not claim; at most `at_most` of them. The count freed.
    virtual Result<std::size_t> free_idle_rooms(std::int64_t before, std::size_t at_most,
                                                const std::function<bool(std::string_view)>& in_use) = 0;
    // The largest payload the store takes, when it has a limit of its own.
    virtual std::optional<std::size_t> max_payload() const { return std::nullopt; }
    // A store whose replay waits on the network reads it off the hub's thread: start_replay
    // begins it and take_replays hands back the finished ones (the hub is woken as for arrivals).
    virtual bool replays_later() const { return false; }
    struct Replay {
        std::uint64_t conn = 0;
        std::int64_t since = 0;
        Result<std::vector<Frame>> frames = std::vector<Frame>();
        std::int64_t first_kept = 0;
        std::int64_t head = 0;
    };
    virtual void start_replay(std::uint64_t, std::string, std::int64_t, std::size_t) {}
    virtual std::vector<Replay> take_replays() { return {}; }
};

// The embedded store: one SQLite file in the state folder.
Result<std::unique_ptr<Store>> open_sqlite_store(const std::filesystem::path& state_dir);

class Hub {
public:
    using Send = std::function<void(std::uint64_t conn, std::string text)>;
    using Close = std::function<void(std::uint64_t conn)>;
    using Clock = std::chrono::steady_clock;
    // Runs a task on the hub's thread (from any thread): the embedded store then commits on a
    // thread of its own and the hub acknowledges there. Without one each frame is committed at once.
    using Defer = std::function<void(std::function<void()>)>;

    Hub(std::unique_ptr<Store> store, Limits limits, Send send, Close close, Defer defer = {});
    ~Hub();

    void opened(std::uint64_t conn, std::string remote, Clock::time_point now);
    void received(std::uint64_t conn, std::string_view text, Clock::time_point now);
    void closed(std::uint64_t conn);
    // The connection's send queue has emptied: the next part of its replay may go.
    void drained(std::uint64_t conn);
    // Closes connections that have not joined in time; called now and then.
    void sweep(Clock::time_point now);
    // Forwards the frames a shared store has received since the last call and acknowledges the
    // ones it has kept.
    void deliver_arrivals();
    // Keeps what waits and closes the store; called once the server has stopped.
    void close();

    struct Counters {
        std::uint64_t joins = 0;
        std::uint64_t refused = 0;
        std::uint64_t frames = 0;
        std::uint64_t forwarded = 0;
        std::uint64_t rooms_freed = 0;
    };
    // The largest frame the relay takes, in "joined".
    std::size_t max_frame() const;
    const Counters& counters() const { return counters_; }

private:
    struct Conn {
        std::string remote;
        Clock::time_point opened;
        std::optional<std::string> room;
        std::string device_id;
        std::int64_t delivered = 0;  // the last number sent to it
        std::int64_t since = 0;      // what it asked for at its join
        bool told_joined = false;
        bool told_behind = false;  // once is enough: it asks for everything again
        // Its replay goes a part at a time: while one is read or waits for the member to read the
        // last, frames that arrive are not forwarded (a shared store's wait here, up to a part's
        // bytes; past that they are read with the next part).
        bool replaying = false;
        bool reading = false;  // a part is being read
        std::vector<std::pair<std::int64_t, std::string>> held;
        std::size_t held_bytes = 0;
        bool held_lost = false;
    };
    void join(std::uint64_t id, Conn& c, std::string_view text, Clock::time_point now);
    void refuse(std::uint64_t id, const Conn& c, std::string_view reason, Clock::time_point now);
    void post(std::uint64_t id, Conn& c, std::string_view type, const std::string& payload,
              std::optional<std::int64_t> batch);

    void read_part(std::uint64_t id, Conn& c);
    void replayed(std::uint64_t id, Conn& c, std::int64_t since, const std::vector<Store::Frame>& missed,
                  std::int64_t first_kept, std::int64_t head);
    void free_idle(Clock::time_point now);
    bool rate_limited(const std::string& remote) const;
    void keep_pending();
    void acknowledge(std::vector<Store::Kept> kept);

    std::unique_ptr<Store> store_;
    Limits limits_;
    Send send_;
    Close close_;
    Defer defer_;
    std::unordered_map<std::uint64_t, Conn> conns_;
    std::unordered_map<std::string, std::set<std::uint64_t>> rooms_;
    std::map<std::string, std::vector<Clock::time_point>, std::less<>> failures_;  // address and prefix
    std::map<std::string, std::vector<Clock::time_point>, std::less<>> made_;      // rooms made, per address
    std::optional<Clock::time_point> freed_at_;
    Counters counters_;
};

}  // namespace tarvik::relayd
