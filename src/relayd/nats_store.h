#pragma once
// The hub's store on a NATS JetStream broker, shared by any number of relay instances: room
// bindings in a key-value bucket (a new room is bound with a create-only put, so instances
// racing on it agree), each room's frames on a subject of one stream that keeps the last
// `backlog_frames` of every subject. A frame's number is its stream sequence: it grows within a
// room though not by one, so each frame also carries the number of the room's frame before it,
// which tells a joining member whether anything after its last number was dropped.
#include <functional>
#include <memory>
#include <string>

#include "relayd/hub.h"

namespace tarvik::relayd {

struct NatsOptions {
    std::string url;  // nats://host:port
    std::string bucket = "tarvik-relay-rooms";
    std::string stream = "TARVIK_RELAY";
    std::string subject_prefix = "tarvik.relay.room.";  // + the room in hex
    // Called on a broker thread whenever frames wait in take_arrivals.
    std::function<void()> wake;
};

Result<std::unique_ptr<Store>> open_nats_store(const NatsOptions& options, const Limits& limits);

}  // namespace tarvik::relayd
