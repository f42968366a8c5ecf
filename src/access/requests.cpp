/*
 * Carries a contact request from creation to its decision or cancellation, and builds the lists
 * that users see of them. Each command first settles who is acting and what they may do, then
 * reads the request's state, and writes only if the request is still pending. Rows for display
 * pass through one shared SELECT and one reader, which adds the masked phone and the viewer's own
 * rights to each row. Approval also writes a grant, and decisions and cancellations are logged in
 * the same transaction as the status change. Pending is the only state a request can be decided or
 * cancelled from.
 */
#include "access/requests.h"

#include <algorithm>

#include <fmt/format.h>

#include "access/grants.h"
#include "access/mask.h"
#include "access/store.h"
#include "core/time.h"
#include "db/record.h"
#include "db/rows.h"
#include "users/permissions.h"

namespace tarvik::access {

namespace {

AppError signed_out() { return unauthorized("требуется вход в систему"); }
AppError client_missing(std::int64_t id) { return not_found(fmt::format("клиент не найден: {}", id), "clients", id); }
AppError already_handled() { return validation_error("заявка уже обработана"); }

// Callers ask this once per call and pass the answer down, so a list of 200 rows costs one
// permission check, not 200.
Result<bool> approves(db::Db& db, std::optional<std::int64_t> viewer) {
    return users::user_has_permission(db, viewer, kApproveContact);
}

// Drains the statement from its current position; no rows give an empty vector, and the first row
// that fails to read ends the whole list with its error.
Result<std::vector<ContactRequest>> read_requests(db::Statement& st, std::optional<std::int64_t> viewer,
                                                  bool viewer_approves) {
    std::vector<ContactRequest> out;
    while (TRY(st.step())) out.push_back(TRY(read_contact_request(st, viewer, viewer_approves)));
    return out;
}

// What a decision or a cancellation needs of the request row.
struct RequestState {
    std::int64_t client_id = 0;
    std::int64_t requester_id = 0;
    std::string status;
};

// Reads the bare row without the joins, since the checks need only these three columns. The column
// indexes 0 to 2 follow the order of the SELECT. A missing request is an error here, whereas
// get_contact_request returns an empty optional.
Result<RequestState> request_state(db::Db& db, std::int64_t request_id) {
    auto st =
        TRY(db.query("SELECT client_id, requester_id, status FROM client_contact_requests WHERE id = ?1", request_id));
    if (!TRY(st.step())) return std::unexpected(not_found(fmt::format("заявка не найдена: {}", request_id), "client_contact_requests", request_id));
    return RequestState{st.col_int(0), st.col_int(1), db::rows::text_or_empty(st, 2)};
}

}  // namespace

// The text is built once, on first use, and callers append their own WHERE and ORDER BY, so the
// aliases r and c are part of its contract. The inner join drops a request whose client row is
// gone. The left joins keep one that nobody has decided yet, where decided_by_id is NULL.
const std::string& contact_request_select() {
    static const std::string sql = fmt::format(
        "SELECT {} FROM client_contact_requests r\n"
        "JOIN clients c ON c.id = r.client_id\n"
        "LEFT JOIN users rq ON rq.id = r.requester_id\n"
        "LEFT JOIN users rd ON rd.id = r.decided_by_id",
        db::columns<ContactRequest>());
    return sql;
}

Result<ContactRequest> read_contact_request(const db::Statement& st, std::optional<std::int64_t> viewer,
                                            bool viewer_approves) {
    ContactRequest r = TRY(db::read_row<ContactRequest>(st));
    r.client_phone_masked = mask_phone(r.client_phone);
    const bool pending = r.status == request_status::kPending;
    // The viewer is tested before the comparison because two empty optionals compare equal:
    // without it, a client with no owner would appear decidable to a caller with no user.
    r.can_decide = pending && (viewer_approves || (viewer && r.client_owner_id == viewer));
    // Depends on authorship alone, so an approver gets no right to cancel another user's request.
    r.can_cancel = pending && viewer && r.requester_id == *viewer;
    return r;
}

Result<std::optional<ContactRequest>> get_contact_request(db::Db& db, std::int64_t request_id,
                                                          std::optional<std::int64_t> viewer) {
    bool approver = TRY(approves(db, viewer));
    auto st = TRY(db.query(contact_request_select() + "\nWHERE r.id = ?1", request_id));
    // No such id is an ordinary outcome here, and each caller picks its own error for it.
    if (!TRY(st.step())) return std::optional<ContactRequest>{};
    return std::optional<ContactRequest>{TRY(read_contact_request(st, viewer, approver))};
}

// "outgoing" gives the viewer's own requests in any status, and "all" gives everyone's, for
// approvers only. Any other text, including a misspelt mode, falls through to the incoming list
// instead of failing.
Result<std::vector<ContactRequest>> list_client_contact_requests_query(db::Db& db, std::int64_t viewer,
                                                                       std::string_view mode) {
    bool approver = TRY(approves(db, viewer));
    const std::string& base = contact_request_select();
    constexpr std::string_view kNewest = "\nORDER BY r.id DESC";
    db::Statement st;
    if (mode == "outgoing") {
        st = TRY(db.query(fmt::format("{}\nWHERE r.requester_id = ?1{}", base, kNewest), viewer));
    } else if (mode == "all") {
        if (!approver)
            return std::unexpected(validation_error("нет права на просмотр всех заявок")
                                           .with(err::access_denied, {{"permission", kApproveContact}}));
        st = TRY(db.query(fmt::format("{}{}", base, kNewest)));
    } else if (approver) {
        // An approver's incoming list holds every pending request; other viewers get only those
        // for clients they own. User 7 without the permission sees a pending request on a card
        // with created_by_id 7, but not one on a card of user 8.
        st = TRY(db.query(fmt::format("{}\nWHERE r.status = ?1{}", base, kNewest), request_status::kPending));
    } else {
        st = TRY(db.query(fmt::format("{}\nWHERE r.status = ?1 AND c.created_by_id = ?2{}", base, kNewest),
                          request_status::kPending, viewer));
    }
    return read_requests(st, viewer, approver);
}

// Works on rows already read and runs no query, so the result covers only what the given list
// contains.
std::int64_t count_pending_requests(const std::vector<ContactRequest>& requests) {
    return std::ranges::count_if(requests,
                                 [](const ContactRequest& r) { return r.status == request_status::kPending; });
}

// Moves only approved requests of this pair, leaving pending, rejected and cancelled ones as they
// were. Returns the number of rows changed; 0 is not an error. It opens no transaction of its own,
// so the caller decides what it is committed with.
Result<int> revoke_approved_requests(db::Db& db, std::int64_t client_id, std::int64_t requester_id) {
    return db.execute(
        "UPDATE client_contact_requests SET status = ?3\n"
        "WHERE client_id = ?1 AND requester_id = ?2 AND status = ?4",
        client_id, requester_id, request_status::kRevoked, request_status::kApproved);
}

// ---- the commands' work -------------------------------------------------------------------------

Result<ContactRequest> request_client_contact(db::Db& db, std::optional<std::int64_t> acting, std::int64_t client_id,
                                              const std::optional<std::string>& note) {
    if (!acting) return std::unexpected(signed_out());
    if (!TRY(users::user_has_permission(db, acting, kRequestContact)))
        return std::unexpected(
            forbidden("нет права запрашивать контакты клиентов")
                    .with(err::access_denied, {{"permission", kRequestContact}}));
    const std::string text = note.value_or("");
    // A client marked as deleted gets the same answer as one that never existed.
    if (!TRY(db.scalar_int("SELECT COUNT(*) FROM clients WHERE id = ?1 AND deleted = 0", client_id)))
        return std::unexpected(client_missing(client_id));

    // A request still waiting answers again, even when the user has gained access meanwhile.
    auto open =
        TRY(db.query("SELECT id FROM client_contact_requests\n"
                     "WHERE client_id = ?1 AND requester_id = ?2 AND status = ?3\n"
                     "ORDER BY id DESC LIMIT 1",
                     client_id, *acting, request_status::kPending));
    // Repeating the call while a request is pending returns that request instead of adding a
    // second; the new note is then dropped and the stored one stays.
    if (TRY(open.step())) {
        auto pending = TRY(get_contact_request(db, open.col_int(0), acting));
        if (!pending)
            return std::unexpected(validation_error("заявка не найдена")
                                       .with(err::record_not_found, {{"record", "client_contact_requests"}}));
        return std::move(*pending);
    }

    auto card = TRY(fetch_card(db, client_id));
    // acting is known to be set here, so a card without an owner never matches. The owner and
    // anyone who can already view the contacts get the same refusal, as a request would bring them
    // nothing.
    if (card && card->owner_id == acting) return std::unexpected(validation_error("контакты клиента уже доступны"));
    if (TRY(can_view_client_contacts(db, *acting, client_id)))
        return std::unexpected(validation_error("контакты клиента уже доступны"));

    TRY(
        db.execute("INSERT INTO client_contact_requests (client_id, requester_id, note, status, created_at)\n"
                   "VALUES (?1, ?2, ?3, ?4, ?5)",
                   client_id, *acting, text, request_status::kPending, now_rfc3339()));
    // Must directly follow the insert, because the connection remembers only its latest row id.
    // Reading back through the shared SELECT gives the caller the joined fields and the computed
    // rights too.
    auto made = TRY(get_contact_request(db, db.last_insert_rowid(), acting));
    if (!made) return std::unexpected(validation_error("не удалось прочитать заявку"));
    return std::move(*made);
}

Status decide_client_contact_request_apply(db::Db& db, std::optional<std::int64_t> acting, std::int64_t request_id,
                                           bool approve, const std::optional<std::string>& note) {
    if (!acting) return std::unexpected(signed_out());
    const std::string text = note.value_or("");
    RequestState req = TRY(request_state(db, request_id));
    if (req.status != request_status::kPending) return std::unexpected(already_handled());
    auto card = TRY(fetch_card(db, req.client_id));
    if (!card) return std::unexpected(client_missing(req.client_id));
    // The right is judged against the card's present owner, so after a change of owner it is the
    // new one who counts, not the one at the time of the request.
    if (!TRY(can_decide_contact(db, acting, card->owner_id)))
        return std::unexpected(validation_error("нет права выдавать доступ к контактам").with(err::manage_contacts_denied));
    // The grant an approval writes opens the card to a live account only.
    if (approve) TRY(check_grant_user(db, req.requester_id));

    // All refusals come before this point. The status, the grant and the log entry are committed
    // together, so an approval cannot be stored without its grant when a later step fails.
    auto tx = TRY(db::Transaction::begin(db));
    TRY(db.execute(
        "UPDATE client_contact_requests SET status = ?2, decided_by_id = ?3, decided_at = ?4, decided_note = ?5\n"
        "WHERE id = ?1 AND status = ?6",
        request_id, approve ? request_status::kApproved : request_status::kRejected, *acting, now_rfc3339(), text,
        request_status::kPending));
    if (approve) {
        NewGrant g;
        g.client_id = req.client_id;
        g.user_id = req.requester_id;
        g.granted_by_id = acting;
        g.source = "request";
        g.reason = text;
        // An active grant for the same user and client is left to stand, so approving does not
        // stack a second one on top. No expiry is set on the grant here.
        TRY(insert_grant_unless_active(db, g));
    }
    TRY(log_contact_access_event(db, acting, "decide", req.client_id, req.requester_id, "request", text));
    return tx.commit();
}

// Cancelling touches no grant, since only a pending request can be cancelled and a grant is
// written only on approval.
Status cancel_contact_request(db::Db& db, std::optional<std::int64_t> acting, std::int64_t request_id,
                              const std::optional<std::string>& reason) {
    if (!acting) return std::unexpected(signed_out());
    const std::string text = reason.value_or("");
    RequestState req = TRY(request_state(db, request_id));
    // The author is tested first, so nobody learns another user's request status.
    if (req.requester_id != *acting) return std::unexpected(validation_error("отменить заявку может только её автор"));
    if (req.status != request_status::kPending) return std::unexpected(already_handled());

    auto tx = TRY(db::Transaction::begin(db));
    int changed =
        TRY(db.execute("UPDATE client_contact_requests SET status = ?2, cancelled_at = ?3, cancel_reason = ?4\n"
                       "WHERE id = ?1 AND status = ?5",
                       request_id, request_status::kCancelled, now_rfc3339(), text, request_status::kPending));
    // The status was read before the transaction began, so another connection may have handled the
    // request in between. The WHERE clause then matches no row, changed is 0, and the call ends
    // without a log entry.
    if (changed == 0) return std::unexpected(already_handled());
    TRY(log_contact_access_event(db, acting, "cancel", req.client_id, *acting, "request", text));
    return tx.commit();
}

// Access is worked out afresh at the moment of viewing, so a user whose access has ended is
// refused and no view is recorded.
Result<std::int64_t> log_contact_view(db::Db& db, std::optional<std::int64_t> acting, std::int64_t client_id,
                                      const std::optional<std::string>& reason) {
    if (!acting) return std::unexpected(signed_out());
    ContactAccessInfo info = TRY(contact_access_for_client(db, acting, client_id));
    if (!info.can_view) return std::unexpected(validation_error("нет доступа к контактам клиента"));
    // The acting user is both actor and target of this event. The source is empty when the access
    // info names none.
    return log_contact_access_event(db, acting, "view_phone", client_id, *acting, info.source.value_or(""),
                                    reason.value_or(""));
}

}  // namespace tarvik::access
