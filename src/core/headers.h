#pragma once
// Header fields of a request or reply, in the order they came, names as sent.
#include <string>
#include <utility>
#include <vector>

namespace tarvik {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

}  // namespace tarvik
