#pragma once
// The relay client: one connection to a relay, joined to the business's room, that sends this
// device's changed rows and applies the rows the other members sent, each batch sealed with
// the shared key so the relay carries rows it cannot read. It runs as the "relay" background
// task; the connection reads on a thread of its own and wakes the task.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/record.h"
#include "state/app_state.h"

namespace tarvik::sync {

struct RelayClientStatus {
    std::string state = "disabled";  // disabled, connecting, connected, reconnecting, stopped
    std::int64_t attempts = 0;
    std::optional<std::string> last_error;
    // The last error's code and params (core/error_codes.h), for the page's own words.
    std::optional<std::string> last_error_code;
    rec::RawJson last_error_params;
    std::optional<std::string> last_sync_at;
    std::int64_t sent_batches = 0;
    std::int64_t recv_frames = 0;
    std::int64_t applied_rows = 0;
    // Received payloads that did not open with this device's key (another business's, or altered).
    std::int64_t dropped_frames = 0;

    static constexpr auto fields() {
        using rec::field;
        using R = RelayClientStatus;
        return rec::fields(field("state", &R::state), field("attempts", &R::attempts),
                           field("last_error", &R::last_error), field("last_error_code", &R::last_error_code),
                           field("last_error_params", &R::last_error_params), field("last_sync_at", &R::last_sync_at),
                           field("sent_batches", &R::sent_batches), field("recv_frames", &R::recv_frames),
                           field("applied_rows", &R::applied_rows), field("dropped_frames", &R::dropped_frames));
    }
};

struct RelayStatus {
    bool available = true;
    bool enabled = false;
    std::string url;
    std::string room;
    std::string device_id;
    bool has_token = false;
    std::string ca_file;
    RelayClientStatus status;

    static constexpr auto fields() {
        using rec::field;
        using R = RelayStatus;
        return rec::fields(field("available", &R::available), field("enabled", &R::enabled), field("url", &R::url),
                           field("room", &R::room), field("device_id", &R::device_id),
                           field("has_token", &R::has_token), field("ca_file", &R::ca_file),
                           field("status", &R::status));
    }
};

// What a test may change of the client's timing.
struct RelayTiming {
    std::chrono::milliseconds cycle = std::chrono::seconds(10);
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
    // The retry count goes back to nothing only after this long connected.
    std::chrono::milliseconds settled = std::chrono::seconds(30);
    // A frame the relay has not acknowledged by then was lost behind it: the connection starts over.
    std::chrono::milliseconds ack_timeout = std::chrono::seconds(30);
    // The wait before attempt n (1, 2, 4 … 60 s, with up to a tenth more at random).
    std::function<std::chrono::milliseconds(unsigned n)> backoff;
};

std::chrono::milliseconds relay_backoff(unsigned n);
// The largest frame this client sends to a relay whose "joined" said `announced` (none: it
// did not say).
std::size_t relay_frame_limit(std::optional<std::int64_t> announced);

// The state's relay slot (`AppState::relay`).
RelaySlot& relay_slot(const AppState& s);

// Checks the settings, stops the running client and starts a new one with them.
Result<RelayClientStatus> run_relay_client(const AppState& s, const RelayConfig& cfg, RelayTiming timing = {});
// Stops the client in the slot, if any; the caller holds the slot's lock.
void stop_relay_client(RelaySlot& slot);
RelayStatus read_relay_status(const AppState& s);
// At start: a client when the relay is switched on in the configuration. Dropping the handle
// stops whatever client the slot then holds.
std::shared_ptr<void> start_relay_client_task(const AppState& s, RelayTiming timing = {});

// The relay's cursors of one room, and its last applied frame number, are kept as this peer's.
std::string relay_peer_id(std::string_view room);

}  // namespace tarvik::sync
