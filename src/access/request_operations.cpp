// The commands of contact requests and grants. The guard has signed the user in where the
// command needs one; the permission checks are the functions' own, for their texts.
#include <optional>
#include <string>

#include "access/grants.h"
#include "access/operations.h"
#include "access/requests.h"
#include "ops/operation.h"

namespace tarvik::access {

using ops::Ctx;

// The ops::arg list after each lambda names the arguments in the order of the lambda's parameters
// after Ctx, so the two must be changed together. For "request_client_contact", clientId fills
// client_id and note fills note; swapping entries would bind the wrong values or fail to compile.
static void register_requests(ops::Registry& r) {
    r.add(
        {.name = "request_client_contact", .access = ops::SignedIn},
        [](Ctx& c, std::int64_t client_id, const std::optional<std::string>& note) {
            // c.user goes on as an optional, not dereferenced, because the function tests it again
            // and answers with its own sign-in error.
            return request_client_contact(c.db(), c.user, client_id, note);
        },
        ops::arg<std::int64_t>("clientId"), ops::arg<std::optional<std::string>>("note"));
    r.add(
        {.name = "decide_client_contact_request", .access = ops::SignedIn},
        [](Ctx& c, std::int64_t request_id, bool approve, const std::optional<std::string>& note) {
            // Yields only a Status, so a caller who wants the decided row has to read it again.
            return decide_client_contact_request_apply(c.db(), c.user, request_id, approve, note);
        },
        ops::arg<std::int64_t>("requestId"), ops::arg<bool>("approve"), ops::arg<std::optional<std::string>>("note"));
    r.add(
        {.name = "cancel_contact_request", .access = ops::SignedIn},
        [](Ctx& c, std::int64_t request_id, const std::optional<std::string>& reason) {
            // The key on the wire is cancelReason, while the function calls the same text reason.
            return cancel_contact_request(c.db(), c.user, request_id, reason);
        },
        ops::arg<std::int64_t>("requestId"), ops::arg<std::optional<std::string>>("cancelReason"));
    r.add(
        {.name = "list_client_contact_requests", .access = ops::ReadOnly},
        [](Ctx& c, const std::optional<std::string>& mode) -> Result<std::vector<ContactRequest>> {
            return list_client_contact_requests_query(c.db(), *c.user, mode.value_or("incoming"));
        },
        ops::arg<std::optional<std::string>>("mode"));
    // Lacks the ReadOnly flag because a successful call writes an event to the disclosure log.
    r.add(
        {.name = "log_contact_view", .access = ops::SignedIn},
        [](Ctx& c, std::int64_t client_id, const std::optional<std::string>& reason) {
            return log_contact_view(c.db(), c.user, client_id, reason);
        },
        ops::arg<std::int64_t>("clientId"), ops::arg<std::optional<std::string>>("reason"));
}

static void register_grants(ops::Registry& r) {
    r.add(
        {.name = "grant_client_contact", .access = ops::SignedIn},
        [](Ctx& c, std::int64_t client_id, std::int64_t user_id, std::optional<std::int64_t> ttl_hours,
           const std::optional<std::string>& reason) {
            // ttl_hours is handed over as it came, so the choice of what a missing ttlHours means
            // stays with grant_client_contact_manual.
            return grant_client_contact_manual(c.db(), c.user, client_id, user_id, ttl_hours, reason);
        },
        ops::arg<std::int64_t>("clientId"), ops::arg<std::int64_t>("userId"),
        ops::arg<std::optional<std::int64_t>>("ttlHours"), ops::arg<std::optional<std::string>>("reason"));
    r.add(
        {.name = "revoke_client_contact", .access = ops::SignedIn},
        [](Ctx& c, std::int64_t client_id, std::int64_t user_id) {
            return revoke_client_contact(c.db(), c.user, client_id, user_id);
        },
        ops::arg<std::int64_t>("clientId"), ops::arg<std::int64_t>("userId"));
    r.add(
        {.name = "list_client_contact_grants", .access = ops::SignedIn | ops::ReadOnly},
        [](Ctx& c, std::optional<std::int64_t> client_id, std::optional<bool> include_revoked) {
            // Revoked grants are listed only on request: a missing includeRevoked becomes false. A
            // missing clientId is passed on as none, not replaced by a number.
            return list_client_contact_grants_for(c.db(), c.user, client_id, include_revoked.value_or(false));
        },
        ops::arg<std::optional<std::int64_t>>("clientId"), ops::arg<std::optional<bool>>("includeRevoked"));
}

// The one entry point of this unit; the two halves above are static and reachable only through it.
void register_request_operations(ops::Registry& r) {
    register_requests(r);
    register_grants(r);
}

}  // namespace tarvik::access
