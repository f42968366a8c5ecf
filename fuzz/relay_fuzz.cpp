// What arrives on a relay connection: frames, the envelopes they carry, sealed payloads.
#include "core/json.h"
#include "fuzz/fuzz.h"
#include "net/relay_wire.h"

TARVIK_FUZZ_TARGET(relay) {
    using namespace tarvik;
    const std::string_view text = fuzz::text_of(data, size);
    if (auto w = relay::read_wire(text)) {
        // A frame read back from its own writing is the same frame.
        auto again = relay::read_wire(relay::write_wire(*w));
        if (!again || again->type != w->type || again->payload != w->payload || again->seq != w->seq) __builtin_trap();
    }
    std::string device, table;
    json::Json rows;
    (void)relay::read_envelope(text, device, table, rows);
    static const relay::RoomKey key = relay::derive_room_key("a shared key of sixteen+", "room-1");
    (void)relay::open_payload(key, "room-1", "d1", text);
    return 0;
}
