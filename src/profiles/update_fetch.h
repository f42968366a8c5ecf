#pragma once
// The profile service's HTTP client: GET requests whose bodies are read whole into memory,
// under a size cap. HTTPS with certificate checks; plain HTTP only to this machine's loopback
// address; a redirect is followed only to the same scheme, host and port.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarvik::profiles {

struct FetchError {
    enum Kind { Unreachable, Status, BadResponse };
    Kind kind = Unreachable;
    std::uint16_t status = 0;  // Status
    std::string text;          // BadResponse: what went wrong reading the body

    std::string display() const;
};

struct FetchLimits {
    std::chrono::milliseconds connect{10'000};
    // From a request's start to the end of its body.
    std::chrono::milliseconds total{25'000};
    int max_redirects = 5;
};

// Whether the client may ask this address at all: https anywhere, http only to 127.0.0.1,
// ::1 or localhost.
bool is_allowed_fetch_url(std::string_view url);

// One client (and its connections) for a whole update run. Not shared between threads.
class FetchClient {
public:
    // The client's own error text when it cannot be made.
    static Result<FetchClient> make(FetchLimits limits = {});
    FetchClient(FetchClient&&) noexcept;
    FetchClient& operator=(FetchClient&&) noexcept;
    ~FetchClient();

    // The body of a 2xx reply to a GET of `url`; a body past `max_bytes` is BadResponse.
    std::expected<std::string, FetchError> get(std::string_view url, std::size_t max_bytes);

private:
    struct Impl;
    explicit FetchClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvik::profiles
