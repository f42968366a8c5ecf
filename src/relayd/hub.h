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
    std::chrono::seconds failure_window{60};
    std::chrono::seconds join_within{10};  // an unjoined connection is closed after this
};

// Where the hub's rooms and frames are kept.
class Store {
public:
    virtual ~Store() = default;
    // The token hash a room is bound to, or none for a new room.
    virtual Result<std::optional<std::string>> room_binding(std::string_view room) = 0;
    // Binds a new room; false when another binding came first (the caller compares again).
    virtual Result<bool> bind_room(std::string_view room, std::string_view token_hash) = 0;
    // Appends a frame and returns its number in the room (1, 2, ...), pruning the oldest ones
    // past the limits.
    // `sender` is the appending connection, so a frame that comes back is not sent to it.
    virtual Result<std::int64_t> append(std::string_view room, std::string_view type, std::string_view device_id,
                                        std::string_view payload, const Limits& limits, std::uint64_t sender) = 0;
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
    // The frames after `since`, oldest first; the first number still kept (the next number
    // when none is kept) and the room's last number.
    virtual Result<std::vector<Frame>> frames_after(std::string_view room, std::int64_t since,
                                                    std::int64_t& first_kept, std::int64_t& head) = 0;
    virtual Result<std::size_t> room_count() = 0;
};

// The embedded store: one SQLite file in the state folder.
Result<std::unique_ptr<Store>> open_sqlite_store(const std::filesystem::path& state_dir);

class Hub {
public:
    using Send = std::function<void(std::uint64_t conn, std::string text)>;
    using Close = std::function<void(std::uint64_t conn)>;
    using Clock = std::chrono::steady_clock;

    Hub(std::unique_ptr<Store> store, Limits limits, Send send, Close close);

    void opened(std::uint64_t conn, std::string remote, Clock::time_point now);
    void received(std::uint64_t conn, std::string_view text, Clock::time_point now);
    void closed(std::uint64_t conn);
    // Closes connections that have not joined in time; called now and then.
    void sweep(Clock::time_point now);
    // Forwards the frames a shared store has received since the last call.
    void deliver_arrivals();

    struct Counters {
        std::uint64_t joins = 0;
        std::uint64_t refused = 0;
        std::uint64_t frames = 0;
        std::uint64_t forwarded = 0;
    };
    const Counters& counters() const { return counters_; }

private:
    struct Conn {
        std::string remote;
        Clock::time_point opened;
        std::optional<std::string> room;
        std::string device_id;
        std::int64_t delivered = 0;  // the last number sent to it
    };
    void join(std::uint64_t id, Conn& c, std::string_view text, Clock::time_point now);
    void refuse(std::uint64_t id, const Conn& c, std::string_view reason, Clock::time_point now);
    void post(std::uint64_t id, Conn& c, std::string_view type, const std::string& payload,
              std::optional<std::int64_t> batch);

    std::unique_ptr<Store> store_;
    Limits limits_;
    Send send_;
    Close close_;
    std::map<std::uint64_t, Conn> conns_;
    std::map<std::string, std::set<std::uint64_t>, std::less<>> rooms_;
    std::map<std::string, std::vector<Clock::time_point>, std::less<>> failures_;
    Counters counters_;
};

}  // namespace tarvik::relayd
