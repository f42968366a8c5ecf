#pragma once
#include <memory>

#include "shell/dispatcher.h"

namespace tarvik::app {

// Every command handler of every subsystem that is built.
std::shared_ptr<shell::CommandRegistry> build_command_registry();

}  // namespace tarvik::app
