// Multicast DNS packets as discovery receives them.
#include <span>

#include "fuzz/fuzz.h"
#include "sync/mdns.h"

TARVIK_FUZZ_TARGET(mdns) {
    using namespace tarvik::sync::mdns;
    auto m = parse_message(std::span<const std::uint8_t>(data, size));
    if (!m) return 0;
    for (const auto* list : {&m->answers, &m->additional})
        for (const auto& r : *list) {
            (void)name_text(r.name);
            (void)parse_txt(r.txt);
        }
    // What was read is written again and read back.
    if (auto bytes = encode_message(*m)) {
        if (!parse_message(*bytes)) __builtin_trap();
    }
    return 0;
}
