/*
 * Writes, judges, lists and ends the rows that open a client's phone to a user. A manual grant
 * passes its checks first and then writes the row and its audit event in one transaction; a
 * revocation ends the rows, the approved requests and logs the event the same way. Lists share one
 * SELECT and one row reader, which works out whether a row is live. Times are compared as text,
 * both in SQL and in C++, so stored times must keep the form now_rfc3339 gives.
 */
#include "access/grants.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "access/mask.h"
#include "access/requests.h"
#include "access/store.h"
#include "core/text.h"
#include "core/time.h"
#include "db/record.h"
#include "db/rows.h"
#include "users/permissions.h"
#include "users/store.h"

namespace tarvik::access {

namespace {

// A stored time counts only when it holds text: NULL and "" both mean "not set".
constexpr std::string_view kUnrevoked = "(g.revoked_at IS NULL OR g.revoked_at = '')";

AppError signed_out() { return unauthorized("требуется вход в систему"); }

}  // namespace

// Built once, on the first call, from the column list of the record, so the SELECT and read_row
// cannot drift apart. The inner join drops a grant whose client row is gone, while the left joins
// keep a grant whose grantee or granting user is gone.
const std::string& contact_grant_select() {
    static const std::string sql = fmt::format(
        "SELECT {} FROM client_contact_grants g\n"
        "JOIN clients c ON c.id = g.client_id\n"
        "LEFT JOIN users gu ON gu.id = g.user_id\n"
        "LEFT JOIN users gb ON gb.id = g.granted_by_id",
        db::columns<ContactGrant>());
    return sql;
}

Result<ContactGrant> read_contact_grant(const db::Statement& st, std::string_view now) {
    ContactGrant g = TRY(db::read_row<ContactGrant>(st));
    g.source_label = contact_source_label(g.source);
    // The column expressions already turned "" into NULL, so testing the optionals is enough. A
    // grant ending exactly at `now` counts as expired, which matches the strict `expires_at > ?3`
    // in kLiveSql. A revoked row is neither expired nor active, whatever its end time.
    g.expired = !g.revoked_at && g.expires_at && *g.expires_at <= now;
    g.active = !g.revoked_at && !g.expired;
    return g;
}

Result<std::optional<std::string>> expires_after_hours(std::int64_t hours) {
    if (hours <= 0) return std::optional<std::string>{};
    using namespace std::chrono;
    auto now = time_point_cast<nanoseconds>(system_clock::now());
    // The clock counts nanoseconds in 64 bits, which ends in the year 2262.
    const std::int64_t room = (SysTime::max() - now) / std::chrono::hours(1);
    // Tested before the addition, because adding a duration larger than the remaining room would
    // overflow the signed 64-bit count instead of giving a late date.
    if (hours > room) return std::unexpected(validation_error("срок действия слишком велик"));
    return std::optional<std::string>{format_rfc3339(now + std::chrono::hours(hours))};
}

Status check_grant_hours(std::optional<std::int64_t> hours) {
    // The limit itself is allowed: 720 hours pass and 721 are refused. Zero and negative values
    // pass too, since expires_after_hours turns them into a grant without an end.
    if (hours && *hours > kMaxGrantHours)
        return std::unexpected(validation_error(fmt::format("срок доступа не больше {} часов", kMaxGrantHours)));
    return {};
}

Status check_grant_reason(std::string_view reason) {
    // The trimming serves the count alone: "  ok  " counts as 2 and is refused, but a reason that
    // passes is stored by the manual grant with its outer white space.
    if (char_count(trim_white(reason)) < kMinGrantReasonChars)
        return std::unexpected(validation_error(
            fmt::format("причина слишком короткая: нужно не меньше {} символов", kMinGrantReasonChars)));
    return {};
}

Status check_grant_user(db::Db& db, std::int64_t user_id) {
    auto user = TRY(users::fetch_user(db, user_id));
    // Existence is tested first because the next line reads through the optional. A missing user
    // gives a not-found error, an inactive one a validation error.
    if (!user) return std::unexpected(not_found(fmt::format("пользователь не найден: {}", user_id), "users", user_id));
    if (!user->is_active) return std::unexpected(validation_error("пользователь неактивен"));
    return {};
}

namespace {

// Shared by has_active_grant and GrantWriter, so both hold the same view of a live row: not
// revoked, and either without an end or ending after ?3.
constexpr std::string_view kLiveSql =
    "SELECT COUNT(*) FROM client_contact_grants\n"
    "WHERE client_id = ?1 AND user_id = ?2 AND (revoked_at IS NULL OR revoked_at = '')\n"
    "  AND (expires_at IS NULL OR expires_at = '' OR expires_at > ?3)";

}  // namespace

Result<bool> has_active_grant(db::Db& db, std::int64_t client_id, std::int64_t user_id) {
    return TRY(db.scalar_int(kLiveSql, client_id, user_id, now_rfc3339())) > 0;
}

Result<GrantWriter> GrantWriter::open(db::Db& db) {
    auto live = TRY(db.prepare(kLiveSql));
    auto insert =
        TRY(db.prepare("INSERT INTO client_contact_grants\n"
                       "(client_id, user_id, granted_by_id, granted_at, expires_at, source, reason, bulk_id)\n"
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
    // The clock is read once here, so the rows of one writer carry the same granted_at. A writer
    // kept open for long would go on judging grants by this old time.
    return GrantWriter(db, std::move(live), std::move(insert), now_rfc3339());
}

// Counts live rows of the pair, then inserts if there are none. An expired row does not block a
// new one. Because the count runs again for each pair, a pair passed twice to one writer finds the
// row of the first insert and returns false, provided that row's end lies after now_.
Result<bool> GrantWriter::insert_unless_active(const NewGrant& g) {
    // An earlier call may have left through TRY between the step and its reset, so the statement
    // is brought back to its start before new values are bound.
    TRY(live_.reset());
    live_.bind_all(g.client_id, g.user_id, now_);
    bool live = TRY(live_.step()) && live_.col_int(0) > 0;
    // Ends the read before the insert touches the same table, on both the live and the free path.
    TRY(live_.reset());
    if (live) return false;
    insert_.bind_all(g.client_id, g.user_id, g.granted_by_id, now_, g.expires_at, g.source, g.reason, g.bulk_id);
    TRY(insert_.run());
    TRY(insert_.reset());
    return true;
}

Result<bool> insert_grant_unless_active(db::Db& db, const NewGrant& g) {
    auto w = TRY(GrantWriter::open(db));
    return w.insert_unless_active(g);
}

Result<std::vector<ContactGrant>> list_client_contact_grants_query(db::Db& db, const GrantFilter& f) {
    std::string sql = contact_grant_select();
    std::string where;
    auto add = [&](std::string_view cond) {
        where += where.empty() ? "\nWHERE " : " AND ";
        where += cond;
    };
    // The parameter numbers are fixed per filter, so each bind below repeats the test that added
    // its condition. A filter on the user alone gives "WHERE g.user_id = ?2 AND" the unrevoked
    // test, and only position 2 is bound.
    if (f.client_id) add("g.client_id = ?1");
    if (f.user_id) add("g.user_id = ?2");
    if (f.involving) add("(g.user_id = ?3 OR g.granted_by_id = ?3)");
    if (!f.include_revoked) add(kUnrevoked);
    sql += where;
    sql += "\nORDER BY g.id DESC";
    auto st = TRY(db.prepare(sql));
    if (f.client_id) st.bind(1, *f.client_id);
    if (f.user_id) st.bind(2, *f.user_id);
    if (f.involving) st.bind(3, *f.involving);
    // One time for the whole list, so every row is judged by the same clock.
    const std::string now = now_rfc3339();
    std::vector<ContactGrant> out;
    while (TRY(st.step())) out.push_back(TRY(read_contact_grant(st, now)));
    return out;
}

Result<std::vector<ContactGrant>> list_client_contact_grants_query(db::Db& db, std::optional<std::int64_t> client_id,
                                                                   bool include_revoked) {
    GrantFilter f;
    f.client_id = client_id;
    f.include_revoked = include_revoked;
    return list_client_contact_grants_query(db, f);
}

// ---- the commands' work -------------------------------------------------------------------------

Status grant_client_contact_manual(db::Db& db, std::optional<std::int64_t> acting, std::int64_t client_id,
                                   std::int64_t user_id, std::optional<std::int64_t> ttl_hours,
                                   const std::optional<std::string>& reason) {
    // The checks run before the transaction opens: sign-in, the right over this client, the
    // reason, the duration, then the grantee. The first failure decides the message, so a user
    // without the right learns nothing about the grantee.
    if (!acting) return std::unexpected(signed_out());
    if (!TRY(can_manage_client_contacts(db, *acting, client_id)))
        return std::unexpected(forbidden("нет права выдавать доступ к контактам").with(err::manage_contacts_denied));
    const std::string why = reason.value_or("");
    TRY(check_grant_reason(why));
    TRY(check_grant_hours(ttl_hours));
    auto expires = TRY(expires_after_hours(ttl_hours.value_or(0)));
    TRY(check_grant_user(db, user_id));

    auto tx = TRY(db::Transaction::begin(db));
    // The source is left at its default "manual" and bulk_id unset; the event below names the same
    // source by hand, so the two must change together.
    NewGrant g;
    g.client_id = client_id;
    g.user_id = user_id;
    g.granted_by_id = acting;
    g.expires_at = expires;
    g.reason = why;
    bool written = TRY(insert_grant_unless_active(db, g));
    // A pair that already holds a live grant keeps it as it is: nothing written, nothing logged.
    if (written) TRY(log_contact_access_event(db, acting, "grant", client_id, user_id, "manual", why));
    return tx.commit();
}

Status revoke_client_contact(db::Db& db, std::optional<std::int64_t> acting, std::int64_t client_id,
                             std::int64_t user_id) {
    if (!acting) return std::unexpected(signed_out());
    if (!TRY(can_manage_client_contacts(db, *acting, client_id)))
        return std::unexpected(forbidden("нет права отзывать доступ к контактам").with(err::manage_contacts_denied));

    auto tx = TRY(db::Transaction::begin(db));
    // The event names the source of the newest row it ends.
    auto st =
        TRY(db.query("SELECT source FROM client_contact_grants\n"
                     "WHERE client_id = ?1 AND user_id = ?2 AND (revoked_at IS NULL OR revoked_at = '')\n"
                     "ORDER BY id DESC LIMIT 1",
                     client_id, user_id));
    // The query ignores the end time, so a grant that has expired but was not revoked can still be
    // revoked. The error appears when the pair has no unrevoked row at all.
    if (!TRY(st.step())) return std::unexpected(not_found("разрешение не найдено", "client_contact_grants"));
    const std::string source = db::rows::text_or_empty(st, 0);
    // Releases the open SELECT before the UPDATE writes to the same table; the source was copied
    // out first because it is still needed for the event.
    st = db::Statement{};
    TRY(
        db.execute("UPDATE client_contact_grants SET revoked_at = ?3\n"
                   "WHERE client_id = ?1 AND user_id = ?2 AND (revoked_at IS NULL OR revoked_at = '')",
                   client_id, user_id, now_rfc3339()));
    TRY(revoke_approved_requests(db, client_id, user_id));
    TRY(log_contact_access_event(db, acting, "revoke", client_id, user_id, source, ""));
    return tx.commit();
}

Result<std::vector<ContactGrant>> list_client_contact_grants_for(db::Db& db, std::optional<std::int64_t> acting,
                                                                 std::optional<std::int64_t> client_id,
                                                                 bool include_revoked) {
    if (!acting) return std::unexpected(signed_out());
    GrantFilter f;
    f.client_id = client_id;
    f.include_revoked = include_revoked;
    if (client_id) {
        if (!TRY(can_manage_client_contacts(db, *acting, *client_id)))
            return std::unexpected(forbidden("нет права просматривать доступ к контактам клиента")
                    .with(err::manage_contacts_denied));
    } else if (!TRY(users::user_has_permission(db, acting, kApproveContact))) {
        // Without the approval codename the list is narrowed to grants the user gave or holds
        // rather than refused. This applies only when no client is named; a named client needs the
        // right to manage its contacts.
        f.involving = acting;
    }
    return list_client_contact_grants_query(db, f);
}

}  // namespace tarvik::access
