// The LAN sync protocol's messages, both sides.
#include "core/json.h"
#include "fuzz/fuzz.h"
#include "sync/messages.h"

TARVIK_FUZZ_TARGET(sync_messages) {
    using namespace tarvik::sync;
    const std::string_view text = tarvik::fuzz::text_of(data, size);
    // A message read is written and read again to the same kind.
    if (auto m = read_client_message(text)) {
        auto again = read_client_message(to_json(*m));
        if (!again || again->index() != m->index()) __builtin_trap();
    }
    if (auto m = read_server_message(text)) {
        auto again = read_server_message(to_json(*m));
        if (!again || again->index() != m->index()) __builtin_trap();
        (void)render_server_message(*m);
    }
    return 0;
}
