/*
 * Opens the contacts of a user's own cards to colleagues in bulk, previews such a run and revokes
 * it. The preview and the grant share plan_run, which reads the cards, resolves the members and
 * sorts each (card, member) pair into skipped, already open or to grant; the preview reports those
 * counts, and the grant goes on to write. Its checks and its plan come before the transaction, so
 * a refused run writes nothing. Revoking by batch or by scope first checks the right, then ends
 * the run through revoke_contact_bulk_by_id, or only the scope row when that row has no bulk id.
 */
#include "access/scopes.h"

#include <chrono>
#include <unordered_set>

#include <fmt/format.h>

#include "access/grants.h"
#include "access/mask.h"
#include "access/store.h"
#include "core/json.h"
#include "core/random.h"
#include "core/time.h"
#include "db/audit.h"
#include "db/rows.h"
#include "users/permissions.h"

namespace tarvik::access {

namespace rows = db::rows;

namespace {

// Limits only the examples a preview carries; its skipped count still covers every pair.
constexpr std::size_t kSamples = 5;
// Stands in when the caller gives no ttl_hours at all: 720 hours, which is 30 days.
constexpr std::int64_t kDefaultScopeHours = 720;

// A full name of nothing but spaces falls through to the username. The expression reads from the
// alias u, so a query that uses it must give users that alias.
constexpr std::string_view kMemberName = "COALESCE(NULLIF(TRIM(u.full_name), ''), u.username, '')";

// Builds a JSON array such as [3,7], so that a list of any length travels to SQLite as one bound
// parameter and is unpacked there by json_each. No items give [], which json_each turns into no
// rows.
std::string ids_json(const auto& items, auto id_of) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ',';
        first = false;
        out += std::to_string(id_of(item));
    }
    out += ']';
    return out;
}

// The standard library has no hash for std::pair, so PairSet needs this one. The multiplication
// binds before the xor and keeps the order of the two ids significant: card 2 with member 5 gives
// 2000006 ^ 5 = 2000003, card 5 with member 2 gives 5000015 ^ 2 = 5000013.
struct PairHash {
    std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& p) const noexcept {
        return std::hash<std::int64_t>{}(p.first * 1'000'003 ^ p.second);
    }
};
using PairSet = std::unordered_set<std::pair<std::int64_t, std::int64_t>, PairHash>;

// A live grant: not revoked, and without an end or ending after `now`.
constexpr std::string_view kLiveGrant =
    "(g.revoked_at IS NULL OR g.revoked_at = '') AND (g.expires_at IS NULL OR g.expires_at = '' OR g.expires_at > ?2)";

// The pass of a run over its cards and members, read before anything is written.
struct Plan {
    std::vector<ScopeCard> cards;
    std::vector<ScopeMember> members;
    // Runs parallel to members: entry i speaks for members[i], so both must grow together.
    std::vector<std::optional<std::string>> member_skip;  // why a member is left out of every pair
    // Live grants are looked up, and new ones written, for these members alone.
    std::vector<ScopeMember> grantees;                    // the members not left out
    std::int64_t to_grant = 0;
    std::int64_t already = 0;
    std::vector<ScopeSkip> skips;  // in the order of the pass, at most `keep_skips`
    // Counts also the pairs that no longer fitted into skips, so it may exceed skips.size().
    std::int64_t skipped = 0;
};

// The verdict of a pair hangs on the member alone (denial, permission) or on the pair (a live
// grant), so the member's part is asked once and the live grants are read in one query.
Result<Plan> plan_run(db::Db& db, std::int64_t owner, const ScopeTarget& t, const std::string& now,
                      std::size_t keep_skips) {
    // Cards and members are each read once here, and the pairs are then judged in memory. An error
    // in any of these reads ends the run before a pair is counted.
    Plan p;
    p.cards = TRY(scope_owner_clients(db, owner, t.card_ids));
    p.members = TRY(resolve_scope_members(db, owner, t.kind, t.target_id, t.shop_id));
    for (const auto& m : p.members) {
        std::optional<std::string> skip;
        // The denial is asked first, so a member who is both denied and permitted is reported as
        // denied. In both cases a grant would change nothing: ContactViewer::resolve settles a
        // denial and a permission before it looks at grants.
        if (TRY(is_explicitly_denied(db, m.user_id, kViewContacts)))
            skip = "явный запрет администратора";
        else if (TRY(users::user_has_permission(db, m.user_id, kViewContacts)))
            skip = "видит контакты по праву";
        if (!skip) p.grantees.push_back(m);
        p.member_skip.push_back(std::move(skip));
    }
    PairSet live;
    // With no cards or no grantees there is no pair that could hold a grant, so the query is
    // spared. kLiveGrant refers to ?2, which is why `now` has to stay the second bound value here
    // and in the insert of grant_contact_scope_apply.
    if (!p.cards.empty() && !p.grantees.empty()) {
        auto st = TRY(db.query(fmt::format("SELECT DISTINCT g.client_id, g.user_id FROM client_contact_grants g\n"
                                           "JOIN clients c ON c.id = g.client_id AND c.created_by_id = ?3\n"
                                           "WHERE g.user_id IN (SELECT value FROM json_each(?1)) AND {}",
                                           kLiveGrant),
                               ids_json(p.grantees, [](const ScopeMember& m) { return m.user_id; }), now, owner));
        while (TRY(st.step())) live.emplace(st.col_int(0), st.col_int(1));
    }
    // Example: 3 cards and 4 members make 12 pairs. If one member is left out and 2 of the other
    // pairs hold a live grant, the result is skipped 3, already 2 and to_grant 7. Each pair lands
    // in exactly one counter, so the three add up to the number of pairs.
    for (const auto& c : p.cards) {
        for (std::size_t i = 0; i < p.members.size(); ++i) {
            const auto& m = p.members[i];
            // The member's own reason goes before the live test. A live grant of a left out member
            // is not even in `live`, and the pair counts as skipped, not as already open.
            if (p.member_skip[i]) {
                ++p.skipped;
                // The count above goes on after the list is full; only the details of further
                // pairs are dropped.
                if (p.skips.size() < keep_skips)
                    p.skips.push_back({c.id, c.full_name, m.user_id, m.name, *p.member_skip[i]});
            } else if (live.contains({c.id, m.user_id})) {
                ++p.already;
            } else {
                ++p.to_grant;
            }
        }
    }
    return p;
}

// Unique even for two runs of one user in one millisecond.
std::string new_bulk_id(std::int64_t user) {
    using namespace std::chrono;
    // The time and the user id already separate most runs; the random tail separates two that
    // share both.
    auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch());
    return fmt::format("b{}-{}-{}", ms.count(), user, random_hex(4));
}

// One matching owner is enough to pass. An empty list matches nobody, so then only the approval
// permission lets the user through; without it the refusal text comes back with the name of the
// missing permission attached.
Status require_owner_or_approver(db::Db& db, std::int64_t user, const std::vector<std::int64_t>& owners,
                                 std::string_view refusal) {
    // Owners unknown here (rows that came from another installation) leave it to an approver.
    for (std::int64_t o : owners)
        if (o == user) return {};
    if (TRY(users::user_has_permission(db, user, kApproveContact))) return {};
    return std::unexpected(forbidden(std::string(refusal)).with(err::access_denied, {{"permission", kApproveContact}}));
}

}  // namespace

std::string scope_kind_label(std::string_view kind) {
    if (kind == "group") return "вся группа";
    if (kind == "user") return "конкретный участник";
    if (kind == "role") return "роль";
    if (kind == "role_shop") return "роль в точке";
    if (kind == "shop") return "торговая точка";
    return std::string(kind);
}

Result<std::vector<ScopeCard>> scope_owner_clients(db::Db& db, std::int64_t owner,
                                                   const std::vector<std::int64_t>& card_ids) {
    // An empty set means no narrowing. A list that holds only ids of other people's cards is not
    // empty, so it yields no cards at all and does not fall back to every card.
    std::unordered_set<std::int64_t> wanted(card_ids.begin(), card_ids.end());
    auto st = TRY(db.query(
        "SELECT id, full_name FROM clients WHERE deleted = 0 AND created_by_id = ?1 ORDER BY full_name, id", owner));
    std::vector<ScopeCard> out;
    while (TRY(st.step())) {
        std::int64_t id = st.col_int(0);
        // Filtering here keeps the order by name from the query, whatever order the caller's ids
        // had, and a repeated id still gives its card once.
        if (!wanted.empty() && !wanted.contains(id)) continue;
        out.push_back({id, rows::text_or_empty(st, 1)});
    }
    return out;
}

Result<std::vector<ScopeMember>> resolve_scope_members(db::Db& db, std::int64_t owner, std::string_view kind,
                                                       std::optional<std::int64_t> target_id,
                                                       std::optional<std::int64_t> shop_id) {
    // ?1 the owner, who is never his own member; ?2 the target, ?3 the trade point.
    std::string_view where;
    // Each branch picks a condition from fixed text, and the ids go in as bound values. A kind
    // that needs a target or a trade point is refused without it, since a comparison with NULL
    // would match nobody and look like an empty group.
    if (kind == "user") {
        if (!target_id) return std::unexpected(validation_error("не указан участник области"));
        where = "u.id = ?2";
    } else if (kind == "role") {
        if (!target_id) return std::unexpected(validation_error("не указана роль области"));
        where = "EXISTS (SELECT 1 FROM user_roles ur WHERE ur.user_id = u.id AND ur.role_id = ?2)";
    } else if (kind == "role_shop") {
        // A role held without a trade point counts for every point here, but not for the kind
        // "shop" below. Someone with role 4 and no shop_id is reached by role 4 at point 9, yet
        // not by point 9 alone.
        if (!target_id) return std::unexpected(validation_error("не указана роль области"));
        if (!shop_id) return std::unexpected(validation_error("не указана точка области"));
        where =
            "EXISTS (SELECT 1 FROM user_roles ur WHERE ur.user_id = u.id AND ur.role_id = ?2\n"
            "        AND (ur.shop_id IS NULL OR ur.shop_id = ?3))";
    } else if (kind == "shop") {
        if (!shop_id) return std::unexpected(validation_error("не указана точка области"));
        where = "EXISTS (SELECT 1 FROM user_roles ur WHERE ur.user_id = u.id AND ur.shop_id = ?3)";
    } else if (kind == "group") {
        where = "1";
    } else {
        return std::unexpected(validation_error(fmt::format("неизвестная область: {}", kind)));
    }
    // The EXISTS conditions keep one row per user, even for someone who holds several matching
    // roles, so no member enters a run twice.
    auto st = TRY(db.query(fmt::format("SELECT u.id, {} FROM users u\n"
                                       "WHERE u.is_active = 1 AND u.id <> ?1 AND {}\n"
                                       "ORDER BY u.id",
                                       kMemberName, where),
                           owner, target_id, shop_id));
    std::vector<ScopeMember> out;
    while (TRY(st.step())) out.push_back({st.col_int(0), rows::text_or_empty(st, 1)});
    return out;
}

Result<ScopePreview> preview_contact_scope_query(db::Db& db, std::int64_t user, const ScopeTarget& t) {
    // The same pass as the grant makes, with the current time and the short list of examples.
    // Grants written between a preview and the run can still shift the counts.
    Plan p = TRY(plan_run(db, user, t, now_rfc3339(), kSamples));
    ScopePreview out;
    out.kind = t.kind;
    out.kind_label = scope_kind_label(t.kind);
    out.clients = static_cast<std::int64_t>(p.cards.size());
    out.users = static_cast<std::int64_t>(p.members.size());
    // Equals to_grant + already + skipped, as plan_run puts each pair into one of them.
    out.pairs = out.clients * out.users;
    out.to_grant = p.to_grant;
    out.already = p.already;
    out.skipped = p.skipped;
    out.samples = std::move(p.skips);
    return out;
}

Result<BulkGrantResult> grant_contact_scope_apply(db::Db& db, std::int64_t user, const ScopeTarget& t,
                                                  std::optional<std::int64_t> ttl_hours, const std::string& reason) {
    // Reason and hours are checked before any table is read, so bad input costs no queries.
    TRY(check_grant_reason(reason));
    TRY(check_grant_hours(ttl_hours));
    const std::optional<std::string> expires_at = TRY(expires_after_hours(ttl_hours.value_or(kDefaultScopeHours)));
    // One time for the whole run: the pass judges live grants by it and every row carries it.
    const std::string now = now_rfc3339();
    // The largest std::size_t as the limit keeps every skipped pair, as the result has to list
    // them all.
    Plan p = TRY(plan_run(db, user, t, now, static_cast<std::size_t>(-1)));
    // Only a single named colleague must exist. A role, a trade point or the whole group may come
    // out empty, and then the run is still recorded with its scope row and no grants.
    if (p.members.empty() && t.kind == "user") return std::unexpected(validation_error("участник не найден").with(err::record_not_found, {{"record", "users"}}));
    const std::string source = grant_source_for_target_kind(t.kind);
    BulkGrantResult out;
    out.bulk_id = new_bulk_id(user);
    out.already = p.already;
    out.skipped = std::move(p.skips);

    auto tx = TRY(db::Transaction::begin(db));
    // ?1 serves twice: the user is both the owner of the scope and the one who grants it.
    TRY(db.execute(
        "INSERT INTO client_contact_grant_scopes\n"
        "(owner_id, target_kind, target_id, shop_id, granted_by_id, granted_at, expires_at, reason, bulk_id)\n"
        "VALUES (?1, ?2, ?3, ?4, ?1, ?5, ?6, ?7, ?8)",
        user, t.kind, t.target_id, t.shop_id, now, expires_at, reason, out.bulk_id));
    // Has to be read before the next insert, because grants and audit rows would move the
    // connection's last rowid on.
    out.scope_id = db.last_insert_rowid();
    if (p.to_grant > 0) {
        // One statement over every pair of the pass in its order, card by card; the live test
        // is asked again inside the write, so no pair ever holds two live grants.
        out.granted = TRY(db.execute(
            fmt::format("INSERT INTO client_contact_grants\n"
                        "(client_id, user_id, granted_by_id, granted_at, expires_at, source, reason, bulk_id)\n"
                        "SELECT c.value, m.value, ?3, ?2, ?4, ?5, ?6, ?7\n"
                        "FROM json_each(?1) c, json_each(?8) m\n"
                        "WHERE NOT EXISTS (SELECT 1 FROM client_contact_grants g\n"
                        "                  WHERE g.client_id = c.value AND g.user_id = m.value AND {})\n"
                        "ORDER BY c.key, m.key",
                        kLiveGrant),
            ids_json(p.cards, [](const ScopeCard& c) { return c.id; }), now, user, expires_at, source, reason,
            out.bulk_id, ids_json(p.grantees, [](const ScopeMember& m) { return m.user_id; })));
        // The "grant" event of every row just written, as log_contact_access_event writes it
        // (the same columns and the changes' keys in the same order), in one statement too.
        TRY(db.execute(
            "INSERT INTO audit_log (entity_type, entity_id, action, changes, user_id, user_ip, timestamp, shop_id)\n"
            "SELECT 'contact_access', CAST(g.client_id AS TEXT), 'grant',\n"
            "       json_object('client_id', g.client_id, 'reason', g.reason, 'source', g.source,\n"
            "                   'target_user_id', g.user_id),\n"
            "       ?2, '', ?3, NULL\n"
            "FROM client_contact_grants g WHERE g.bulk_id = ?1 ORDER BY g.id",
            out.bulk_id, user, now_rfc3339()));
    }
    // Pairs the plan wanted to grant but the insert passed over had gained a live grant in
    // between. With 7 planned and 5 written, 2 move to already, and the three counts still add up
    // to all pairs.
    out.already += p.to_grant - out.granted;

    json::Json details = json::Json::object();
    details["kind"] = t.kind;
    details["target_id"] = t.target_id ? json::Json(*t.target_id) : json::Json(nullptr);
    details["shop_id"] = t.shop_id ? json::Json(*t.shop_id) : json::Json(nullptr);
    details["scope_id"] = out.scope_id;
    details["clients"] = static_cast<std::int64_t>(p.cards.size());
    details["users"] = static_cast<std::int64_t>(p.members.size());
    details["granted"] = out.granted;
    details["already"] = out.already;
    details["skipped"] = p.skipped;
    details["bulk_id"] = out.bulk_id;
    // This entry is filed under the scope id, while the "grant" events above are filed under the
    // client ids. It stands inside the transaction, so a failure here returns before the commit.
    TRY(write_audit_entry(db, AuditActor{user, std::nullopt, ""}, "contact_access", std::to_string(out.scope_id),
                          "scope_grant", details));
    TRY(tx.commit());
    return out;
}

Result<std::int64_t> revoke_contact_bulk_by_id(db::Db& db, std::int64_t actor, std::string_view bulk_id) {
    const std::string now = now_rfc3339();
    auto tx = TRY(db::Transaction::begin(db));
    // The test on revoked_at leaves rows that ended earlier with their first time of revocation.
    TRY(db.execute("UPDATE client_contact_grant_scopes SET revoked_at = ?1\n"
                   "WHERE bulk_id = ?2 AND (revoked_at IS NULL OR revoked_at = '')",
                   now, bulk_id));
    // The number of rows changed is what the caller gets and what the audit entry records; grants
    // that had ended before are not in it.
    std::int64_t revoked = TRY(db.execute(
        "UPDATE client_contact_grants SET revoked_at = ?1\n"
        "WHERE bulk_id = ?2 AND (revoked_at IS NULL OR revoked_at = '')", now, bulk_id));
    // Matches by bulk id without asking whether the grant is live: the update above has just ended
    // the grants, so a live test would find none of them.
    TRY(db.execute(
        "UPDATE client_contact_requests SET status = 'revoked'\n"
        "WHERE status = 'approved' AND EXISTS (SELECT 1 FROM client_contact_grants g\n"
        "    WHERE g.bulk_id = ?1 AND g.client_id = client_contact_requests.client_id\n"
        "      AND g.user_id = client_contact_requests.requester_id)",
        bulk_id));
    json::Json details = json::Json::object();
    details["bulk_id"] = std::string(bulk_id);
    details["revoked"] = revoked;
    TRY(write_audit_entry(db, AuditActor{actor, std::nullopt, ""}, "contact_access", bulk_id, "scope_revoke", details));
    TRY(tx.commit());
    return revoked;
}

Result<std::int64_t> revoke_contact_bulk(db::Db& db, std::int64_t user, std::string_view bulk_id) {
    // A batch that was never given is refused before anything is written or logged.
    bool known = false;
    // Collects the owner of the scope row and whoever gave the grants, so a batch is recognised
    // even if just one of the two tables knows it.
    std::vector<std::int64_t> owners;
    auto st = TRY(db.query(
        "SELECT owner_id FROM client_contact_grant_scopes WHERE bulk_id = ?1\n"
        "UNION SELECT granted_by_id FROM client_contact_grants WHERE bulk_id = ?1",
        bulk_id));
    while (TRY(st.step())) {
        known = true;
        // A row with a NULL owner still proves that the batch exists, but gives nobody to compare
        // with, which leaves the decision to an approver.
        if (!st.is_null(0)) owners.push_back(st.col_int(0));
    }
    if (!known) return std::unexpected(not_found(fmt::format("массовая выдача {}", bulk_id), "contact_bulk_grants", bulk_id));
    TRY(require_owner_or_approver(db, user, owners, "нет права отменять чужую массовую выдачу"));
    return revoke_contact_bulk_by_id(db, user, bulk_id);
}

Result<std::int64_t> revoke_contact_scope(db::Db& db, std::int64_t user, std::int64_t scope_id) {
    std::optional<std::string> bulk_id;
    std::vector<std::int64_t> owners;
    {
        auto st = TRY(db.query("SELECT bulk_id, owner_id FROM client_contact_grant_scopes WHERE id = ?1", scope_id));
        // An unknown scope is no error: it reports 0, before any right is checked.
        if (!TRY(st.step())) return std::int64_t{0};
        bulk_id = rows::text_or_none(st, 0);
        owners.push_back(st.col_int(1));
    }
    TRY(require_owner_or_approver(db, user, owners, "нет права отзывать чужую массовую выдачу"));
    // From here the result is the number of grants ended. Without a bulk id, the code below
    // returns the number of scope rows ended, which is 0 or 1.
    if (bulk_id && !bulk_id->empty()) return revoke_contact_bulk_by_id(db, user, *bulk_id);

    auto tx = TRY(db::Transaction::begin(db));
    std::int64_t changed = TRY(db.execute(
        "UPDATE client_contact_grant_scopes SET revoked_at = ?1\n"
        "WHERE id = ?2 AND (revoked_at IS NULL OR revoked_at = '')", now_rfc3339(),
        scope_id));
    // Revoking such a scope a second time changes no row, and therefore leaves no second audit
    // entry.
    if (changed > 0) {
        json::Json details = json::Json::object();
        details["scope_id"] = scope_id;
        details["revoked"] = 0;
        TRY(write_audit_entry(db, AuditActor{user, std::nullopt, ""}, "contact_access", std::to_string(scope_id),
                              "scope_revoke", details));
    }
    TRY(tx.commit());
    return changed;
}

}  // namespace tarvik::access
