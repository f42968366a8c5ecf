// HTTP requests as the loopback servers read them off the connection.
#include "fuzz/fuzz.h"
#include "net/http.h"

TARVIK_FUZZ_TARGET(http_head) {
    auto req = tarvik::net::parse_request(tarvik::fuzz::text_of(data, size), 64 * 1024);
    if (req) (void)req->header("Content-Type");
    return 0;
}
