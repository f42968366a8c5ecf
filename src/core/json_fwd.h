#pragma once
// The JSON value types by name only, for headers that pass values along without reading them.
#include <nlohmann/json_fwd.hpp>

namespace tarvik::json {

using Json = nlohmann::ordered_json;
using SortedJson = nlohmann::json;

}  // namespace tarvik::json
