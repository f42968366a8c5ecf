// JSON text from outside: the strict reader of requests, calls and files, the loose reader of
// stored columns and replies, and the scanner of the sync and relay protocols.
#include "core/json.h"
#include "core/json_scan.h"
#include "fuzz/fuzz.h"

TARVIK_FUZZ_TARGET(json) {
    using namespace tarvik::json;
    const std::string_view text = tarvik::fuzz::text_of(data, size);
    if (auto v = parse_strict(text)) {
        // What was read is walked again the ways a reply does: written out, copied, compared.
        Json copy = *v;
        if (copy != *v) __builtin_trap();
        (void)dump_compact(*v);
    }
    if (Json v = parse_loose(text); !v.is_discarded()) (void)dump_pretty(v);
    Scanner sc(text);
    Json out;
    if (sc.value(out, 0)) (void)dump_compact(out);
    return 0;
}
