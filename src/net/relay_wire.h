#pragma once
// What travels on the relay connection: the frames in both directions, the envelope of rows a
// data frame carries, and the sealing of that envelope, so the relay forwards rows it cannot
// read. The relay of this project also numbers a room's frames ("seq"), takes a joining
// member's last applied number ("since") and acknowledges what it kept ("ack"); a reader that
// does not know these keys and types skips them.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_fwd.h"

namespace tarvik::relay {

struct Wire {
    std::string type;
    std::optional<std::string> room;
    std::optional<std::string> device_id;
    std::optional<std::string> token;
    std::optional<std::string> payload;
    std::optional<std::string> reason;
    // The relay's own numbering: a frame's place in its room, the last place a joining member
    // applied, and the member's own batch number that a kept frame acknowledges.
    std::optional<std::int64_t> seq;
    std::optional<std::int64_t> since;
    std::optional<std::int64_t> batch;
    // In "joined": the largest frame, in bytes, this relay (and the broker behind it) takes.
    std::optional<std::int64_t> max_frame;
};

// Compact JSON, keys in the order of the record, absent values left out.
std::string write_wire(const Wire& w);
// One received text message; the error says why it cannot be read (bad JSON, no "type", a key
// twice, a value of the wrong kind, text after the value). The array form is read as well.
Result<Wire> read_wire(std::string_view text);

inline constexpr std::string_view kPong = R"({"type":"pong"})";


// {"device_id":…,"table":…,"rows":[…]} with no white space.
std::string write_envelope(std::string_view device_id, std::string_view table, std::string_view rows_array_text);
// All three keys required, unknown keys skipped, a key twice or a wrong kind refused; the array
// form (exactly three values) is read too. `rows` receives the array.
Status read_envelope(std::string_view text, std::string& device_id, std::string& table,
                     json::Json& rows);

// The key of one room: HKDF-SHA256 of the shared synchronisation key, salted with the protocol
// name and bound to the room.
using RoomKey = std::array<unsigned char, 32>;
RoomKey derive_room_key(std::string_view shared_key, std::string_view room);

// Base64 of a fresh 12-byte nonce, the AES-256-GCM ciphertext and its 16-byte tag; the room and
// the sending device are bound in as associated data, so a payload replayed into another room
// or under another sender does not open.
std::string seal_payload(const RoomKey& key, std::string_view room, std::string_view device_id,
                         std::string_view plain);
// The plain text, or why the payload does not open (not Base64, too short, wrong key, room or
// sender, altered bytes).
Result<std::string> open_payload(const RoomKey& key, std::string_view room,
                                 std::string_view device_id, std::string_view payload);

}  // namespace tarvik::relay
