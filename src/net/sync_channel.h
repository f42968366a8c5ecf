#pragma once
// What a sync session needs of the line it runs over: text messages both ways, each wait bounded,
// a deadline for the whole session, a close. The LAN socket is one such line; another transport
// (a relay carrying the same messages) can be another, and the session runs over either unchanged.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarvik::net {

class SyncChannel {
public:
    virtual ~SyncChannel() = default;
    // One whole message, flushed.
    virtual Status send_text(std::string_view text) = 0;
    // The next message within `timeout`; nothing when the other end closed.
    virtual Result<std::optional<std::string>> recv_text(std::chrono::milliseconds timeout) = 0;
    virtual void close() = 0;
    // Every later wait and send ends by `at` at the latest.
    virtual void set_deadline(std::chrono::steady_clock::time_point at) = 0;
    // Who is at the other end, for rate limits and logs.
    virtual std::string remote_address() const = 0;
};

}  // namespace tarvik::net
