#pragma once
#include <memory>

#include "api/router.h"
#include "ops/operation.h"
#include "shell/dispatcher.h"

namespace tarvik::app {

// Every declared operation of every part that is built, with the accounts module's guard:
// built on the first call, once, for the page's commands and the REST routes alike. A
// declaration that contradicts itself stops it with std::logic_error naming the operation.
std::shared_ptr<const ops::Registry> operations();

// The page's commands: every operation's, and the names of those still to come; built once.
std::shared_ptr<const shell::CommandTable> command_table();

// The whole REST route table: health first, then every part's routes.
std::shared_ptr<api::Router> build_api_router();

}  // namespace tarvik::app
