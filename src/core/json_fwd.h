#pragma once
// The JSON value types by name only, for headers that pass values along without reading them.
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tarvik::json {

using Json = nlohmann::ordered_json;
using SortedJson = nlohmann::json;

// JSON from outside (requests, the page's calls, files, peers, the relay) nested this many
// levels deep (the outermost container is level 1) is refused by every reader here while it is
// read, before anything that walks a tree by recursion (copies, comparisons, writers) meets it.
inline constexpr int kMaxDepth = 128;
// The refusal's text, naming the bound.
std::string depth_fault_text();

}  // namespace tarvik::json
