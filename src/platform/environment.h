#pragma once
// Values handed to the program in its environment that must not stay there: the environment
// block is what /proc shows of the process, and every program it starts inherits it.
#include <optional>
#include <string>

namespace tarvik::platform {

// Takes `name` out of the environment: returns its value, overwrites every entry of it with
// zeros where it lies (in the block the program was started with too, which /proc reads) and
// removes the variable. None when it is not set. Only while no other thread runs.
std::optional<std::string> take_environment_secret(const char* name);

// Overwrites a secret held in memory with zeros and leaves it empty.
void wipe_secret(std::string& secret);

}  // namespace tarvik::platform
