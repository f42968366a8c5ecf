#pragma once
#include <memory>

#include "api/router.h"
#include "ops/operation.h"
#include "shell/dispatcher.h"

namespace tarvik::app {

// Every declared operation of every part that is built, with the accounts module's guard.
std::shared_ptr<const ops::Registry> build_operations();

// Every command handler of every subsystem that is built.
std::shared_ptr<shell::CommandRegistry> build_command_registry();

// The whole REST route table: health first, then every part's routes.
std::shared_ptr<api::Router> build_api_router();

}  // namespace tarvik::app
