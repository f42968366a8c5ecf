#pragma once
// Grants that open one client's phone to one user: the rules every grant writer shares (the
// reason, the end time, the insertion that skips a pair already holding a live grant), the
// manual grant, its revocation and the grant list. Every function runs on the connection its
// caller holds.
//
// A row is revoked when `revoked_at` holds text, expired when it is not revoked and its
// `expires_at` is not later than now, and live otherwise. Rows are never reactivated: a new
// grant writes a new row, and only the newest row of a pair opens the card.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record.h"
#include "db/connection.h"

namespace tarvik::access {

// The longest a grant may last.
inline constexpr std::int64_t kMaxGrantHours = 720;
inline constexpr std::size_t kMinGrantReasonChars = 10;

// One row of the grant list, with the names of its client and users.
struct ContactGrant {
    std::int64_t id = 0;
    std::int64_t client_id = 0;
    std::string client_name;
    std::int64_t user_id = 0;
    std::string user_name;
    std::optional<std::int64_t> granted_by_id;
    std::optional<std::string> granted_by_name;
    std::string granted_at;
    std::optional<std::string> revoked_at;
    std::optional<std::string> expires_at;
    std::string source;
    std::optional<std::string> source_label;
    std::string reason;
    std::optional<std::string> bulk_id;
    bool active = false;
    bool expired = false;

    static constexpr auto fields() {
        using G = ContactGrant;
        using rec::computed;
        using rec::field;
        return rec::fields(
            computed("id", &G::id, "g.id"), computed("client_id", &G::client_id, "g.client_id"),
            computed("client_name", &G::client_name, "c.full_name", rec::Lenient),
            computed("user_id", &G::user_id, "g.user_id"),
            computed("user_name", &G::user_name, "COALESCE(NULLIF(TRIM(gu.full_name), ''), gu.username)", rec::Lenient),
            computed("granted_by_id", &G::granted_by_id, "g.granted_by_id", rec::Lenient),
            computed("granted_by_name", &G::granted_by_name, "COALESCE(NULLIF(TRIM(gb.full_name), ''), gb.username)",
                     rec::Lenient),
            computed("granted_at", &G::granted_at, "g.granted_at", rec::Lenient),
            computed("revoked_at", &G::revoked_at, "NULLIF(g.revoked_at, '')", rec::Lenient),
            computed("expires_at", &G::expires_at, "NULLIF(g.expires_at, '')", rec::Lenient),
            computed("source", &G::source, "g.source", rec::Lenient),
            field("source_label", &G::source_label, rec::NoColumn),
            computed("reason", &G::reason, "g.reason", rec::Lenient),
            computed("bulk_id", &G::bulk_id, "NULLIF(g.bulk_id, '')", rec::Lenient),
            field("active", &G::active, rec::NoColumn), field("expired", &G::expired, rec::NoColumn));
    }
};

// "SELECT <the grant columns> FROM client_contact_grants g JOIN clients c ... LEFT JOIN users
// gu (the grantee) ... LEFT JOIN users gb (the granting user)", without WHERE: a caller adds its
// conditions on `g.` and reads each row with read_contact_grant.
const std::string& contact_grant_select();
// One row of that statement; `active` and `expired` are judged against `now`.
Result<ContactGrant> read_contact_grant(const db::Statement& st, std::string_view now);

// Now plus that many hours in the form of now_rfc3339; none for zero or less. A time past the
// range of the clock is refused.
Result<std::optional<std::string>> expires_after_hours(std::int64_t hours);
// More than kMaxGrantHours is refused; none, zero and less mean "until revoked".
Status check_grant_hours(std::optional<std::int64_t> hours);
// At least ten characters once white space is trimmed at both ends.
Status check_grant_reason(std::string_view reason);
// The user a grant opens a card to must exist and be active.
Status check_grant_user(db::Db& db, std::int64_t user_id);

// A live row of the pair exists.
Result<bool> has_active_grant(db::Db& db, std::int64_t client_id, std::int64_t user_id);

struct NewGrant {
    std::int64_t client_id = 0;
    std::int64_t user_id = 0;
    std::optional<std::int64_t> granted_by_id{};
    std::string source = "manual";
    std::optional<std::string> expires_at{};  // none: until revoked
    std::string reason{};
    std::optional<std::string> bulk_id{};
};

// Writes grants over many pairs with two prepared statements. `now` (the insertion time, and
// what "live" is judged against) is read once when the writer opens: one writer serves one
// write. It checks nothing but the live grant: the caller has checked the rest.
class GrantWriter {
public:
    static Result<GrantWriter> open(db::Db& db);
    // True when a row was written; false when the pair already holds a live grant.
    Result<bool> insert_unless_active(const NewGrant& g);
    const std::string& now() const { return now_; }

private:
    GrantWriter(db::Db& db, db::Statement live, db::Statement insert, std::string now)
        : db_(&db), live_(std::move(live)), insert_(std::move(insert)), now_(std::move(now)) {}
    db::Db* db_;
    db::Statement live_;
    db::Statement insert_;
    std::string now_;
};

// One grant; false when the pair already holds a live grant (that grant keeps its end time).
Result<bool> insert_grant_unless_active(db::Db& db, const NewGrant& g);

struct GrantFilter {
    std::optional<std::int64_t> client_id{};
    std::optional<std::int64_t> user_id{};    // grants given to this user
    std::optional<std::int64_t> involving{};  // grants given to or by this user
    bool include_revoked = false;
};
// Newest first; without include_revoked only rows not revoked (expired ones stay).
Result<std::vector<ContactGrant>> list_client_contact_grants_query(db::Db& db, const GrantFilter& f);
Result<std::vector<ContactGrant>> list_client_contact_grants_query(db::Db& db, std::optional<std::int64_t> client_id,
                                                                   bool include_revoked);

// ---- the commands' work, for the signed-in user ----------------------------------------------

Status grant_client_contact_manual(db::Db& db, std::optional<std::int64_t> acting, std::int64_t client_id,
                                   std::int64_t user_id, std::optional<std::int64_t> ttl_hours,
                                   const std::optional<std::string>& reason);
// Ends every unrevoked row of the pair, sets the user's approved requests for the card to
// "revoked" and records a "revoke" event, all or nothing.
Status revoke_client_contact(db::Db& db, std::optional<std::int64_t> acting, std::int64_t client_id,
                             std::int64_t user_id);
// The grants of one card for who may manage it; without a card all of them for an approver,
// else those the user gave or holds.
Result<std::vector<ContactGrant>> list_client_contact_grants_for(db::Db& db, std::optional<std::int64_t> acting,
                                                                 std::optional<std::int64_t> client_id,
                                                                 bool include_revoked);

}  // namespace tarvik::access
