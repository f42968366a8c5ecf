// HTTP requests as the loopback servers read them off the connection, and the query strings
// the commands read their arguments from.
#include "core/text.h"
#include "fuzz/fuzz.h"
#include "net/http.h"
#include "ops/rest.h"

TARVIK_FUZZ_TARGET(http_head) {
    using namespace tarvik;
    auto req = net::parse_request(fuzz::text_of(data, size), 64 * 1024);
    if (!req) return 0;
    (void)req->header("Content-Type");
    for (const auto& [key, value] : ops::parse_query_pairs(req->query)) {
        // Decoded pieces are always UTF-8, whatever the escapes held.
        if (!is_valid_utf8(key) || !is_valid_utf8(value)) __builtin_trap();
        std::int64_t number = 0;
        bool flag = false;
        (void)ops::read_query_value(value, number);
        (void)ops::read_query_value(value, flag);
    }
    return 0;
}
