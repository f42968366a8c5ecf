/*
 * Registers a read-only command that hands the signed-in user, possibly unset, and the given
 * client to the shared access summary.
 */
#include "access/operations.h"

#include "access/store.h"
#include "ops/operation.h"

namespace tarvik::access {

void register_access_operations(ops::Registry& r) {
    r.add({.name = "client_contact_access", .access = ops::ReadOnly},
          [](ops::Ctx& c, std::int64_t client_id) { return contact_access_for_client(c.db(), c.user, client_id); },
          ops::arg<std::int64_t>("clientId"));
}

}  // namespace tarvik::access
