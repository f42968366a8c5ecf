#pragma once
// Requests for a client's phone: a user who sees it masked asks, the card's owner or an
// approver decides (an approval writes a grant, grants.h), the requester may cancel while it
// waits. Every function runs on the connection its caller holds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record.h"
#include "db/connection.h"

namespace tarvik::access {

namespace request_status {
inline constexpr const char* kPending = "pending";
inline constexpr const char* kApproved = "approved";
inline constexpr const char* kRejected = "rejected";
inline constexpr const char* kCancelled = "cancelled";
inline constexpr const char* kRevoked = "revoked";
}  // namespace request_status

// One request as one viewer sees it. The phone is always masked, whoever looks.
struct ContactRequest {
    std::int64_t id = 0;
    std::int64_t client_id = 0;
    std::string client_name;
    std::string client_phone_masked;
    std::int64_t requester_id = 0;
    std::string requester_name;
    std::string note;
    std::string status;
    std::string created_at;
    std::optional<std::int64_t> decided_by_id;
    std::optional<std::string> decided_by_name;
    std::optional<std::string> decided_at;
    std::string decided_note;
    bool can_decide = false;
    std::optional<std::string> cancelled_at;
    std::string cancel_reason;
    bool can_cancel = false;
    // Read for the fields above, never sent.
    std::string client_phone;
    std::optional<std::int64_t> client_owner_id;

    static constexpr auto fields() {
        using R = ContactRequest;
        using rec::computed;
        using rec::field;
        constexpr unsigned kLoose = rec::Lenient;
        return rec::fields(computed("id", &R::id, "r.id"), computed("client_id", &R::client_id, "r.client_id"),
                           computed("client_name", &R::client_name, "c.full_name", kLoose),
                           field("client_phone_masked", &R::client_phone_masked, rec::NoColumn),
                           computed("requester_id", &R::requester_id, "r.requester_id"),
                           computed("requester_name", &R::requester_name,
                                    "COALESCE(NULLIF(TRIM(rq.full_name), ''), rq.username)", kLoose),
                           computed("note", &R::note, "r.note", kLoose),
                           computed("status", &R::status, "r.status", kLoose),
                           computed("created_at", &R::created_at, "r.created_at", kLoose),
                           computed("decided_by_id", &R::decided_by_id, "r.decided_by_id", kLoose),
                           computed("decided_by_name", &R::decided_by_name,
                                    "COALESCE(NULLIF(TRIM(rd.full_name), ''), rd.username)", kLoose),
                           computed("decided_at", &R::decided_at, "NULLIF(r.decided_at, '')", kLoose),
                           computed("decided_note", &R::decided_note, "r.decided_note", kLoose),
                           field("can_decide", &R::can_decide, rec::NoColumn),
                           computed("cancelled_at", &R::cancelled_at, "NULLIF(r.cancelled_at, '')", kLoose),
                           computed("cancel_reason", &R::cancel_reason, "r.cancel_reason", kLoose),
                           field("can_cancel", &R::can_cancel, rec::NoColumn),
                           computed("client_phone", &R::client_phone, "c.phone", kLoose | rec::Hidden),
                           computed("client_owner_id", &R::client_owner_id, "c.created_by_id", kLoose | rec::Hidden));
    }
};

// "SELECT <the request columns> FROM client_contact_requests r JOIN clients c ... LEFT JOIN
// users rq (the requester) ... LEFT JOIN users rd (the decider)", without WHERE: a caller adds
// its conditions on `r.` and reads each row with read_contact_request. A request whose client
// row is gone is never read.
const std::string& contact_request_select();
// One row of that statement for the viewer; `viewer_approves`: he holds client:approve_contact.
Result<ContactRequest> read_contact_request(const db::Statement& st, std::optional<std::int64_t> viewer,
                                            bool viewer_approves);

// One request as the viewer sees it; none when no row (or no client row) has the id.
Result<std::optional<ContactRequest>> get_contact_request(db::Db& db, std::int64_t request_id,
                                                          std::optional<std::int64_t> viewer);
// Newest first. "outgoing": the viewer's own, every status; "all": every request, for an
// approver only; anything else ("incoming"): the pending ones the viewer may decide.
Result<std::vector<ContactRequest>> list_client_contact_requests_query(db::Db& db, std::int64_t viewer,
                                                                       std::string_view mode);
std::int64_t count_pending_requests(const std::vector<ContactRequest>& requests);
// The requester's approved requests for the card become "revoked" (his access ended); how many.
Result<int> revoke_approved_requests(db::Db& db, std::int64_t client_id, std::int64_t requester_id);

// ---- the commands' work, for the signed-in user ----------------------------------------------

// The new request, or the one still pending for the card (then nothing is written).
Result<ContactRequest> request_client_contact(db::Db& db, std::optional<std::int64_t> acting, std::int64_t client_id,
                                              const std::optional<std::string>& note);
// The decision, its grant (when approving) and its event, checked first and written together.
Status decide_client_contact_request_apply(db::Db& db, std::optional<std::int64_t> acting, std::int64_t request_id,
                                           bool approve, const std::optional<std::string>& note);
Status cancel_contact_request(db::Db& db, std::optional<std::int64_t> acting, std::int64_t request_id,
                              const std::optional<std::string>& reason);
// Records that the user looked at a phone he may see; the new audit row's id.
Result<std::int64_t> log_contact_view(db::Db& db, std::optional<std::int64_t> acting, std::int64_t client_id,
                                      const std::optional<std::string>& reason);

}  // namespace tarvik::access
