#pragma once
#include "api/router.h"

namespace tarvik::clients {

// The REST routes of clients, companies and contacts, with their search and duplicate routes.
void register_clients_routes(api::Router& r);

}  // namespace tarvik::clients
