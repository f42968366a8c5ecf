#pragma once
// The hub's store on a NATS JetStream broker, shared by any number of relay instances: room
// bindings in a key-value bucket (a new room is bound with a create-only put, so instances
// racing on it agree), each room's frames on a subject of one stream. A frame's number comes
// from its message's stream sequence: it grows within a room though not by one. The oldest of a
// room past its share go by a purge, after the last number purged is kept in a second bucket,
// which tells a joining member whether anything after its last number was dropped.
#include <functional>
#include <memory>
#include <string>

#include "relayd/hub.h"

namespace tarvik::relayd {

struct NatsOptions {
    std::string url;  // nats://host:port
    std::string bucket = "tarvik-relay-rooms";
    std::string marks_bucket = "tarvik-relay-dropped";
    std::string stream = "TARVIK_RELAY";
    std::string subject_prefix = "tarvik.relay.room.";  // + the room in hex
    // Called on a broker thread whenever frames wait in take_arrivals.
    std::function<void()> wake;
};

Result<std::unique_ptr<Store>> open_nats_store(const NatsOptions& options, const Limits& limits);

}  // namespace tarvik::relayd
