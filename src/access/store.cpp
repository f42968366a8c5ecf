/*
 * Answers whether a viewer may see a client's phone, through what, and what to show when he may
 * not. ContactViewer::open reads the viewer's rights and the time once; resolve then judges one
 * card after another, and view turns the verdict into the fields of a card. What these calls read
 * about grants, requests, sessions and owner names is kept in Lookups, so a list of cards does not
 * repeat the same queries. The free functions at the end serve a single card, either through a
 * short-lived viewer or by asking the tables directly.
 */
#include "access/store.h"

#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "access/mask.h"
#include "core/text.h"
#include "core/time.h"
#include "db/audit.h"
#include "db/record.h"
#include "db/rows.h"
#include "users/permissions.h"
#include "users/store.h"

namespace tarvik::access {

namespace rows = db::rows;

namespace {

// Above this many cards one query per kind of lookup beats one query per card.
constexpr std::size_t kBulkThreshold = 32;

// The display name of a user row: the expression selected, then blank counts as none.
constexpr std::string_view kDisplayNameSql = "COALESCE(NULLIF(TRIM(full_name), ''), username)";

// SQLite's TRIM takes off only spaces, so a name made of other white space gets past the NULLIF in
// the query and is caught here. A username that is blank ends as none in the same way.
std::optional<std::string> display_name_at(const db::Statement& st, int col) {
    auto name = rows::text_or_none(st, col);
    if (!name || trim_white(*name).empty()) return std::nullopt;
    return name;
}

// The mask of a hidden number; a phone without any digit has nothing to hide and stays as typed.
std::optional<std::string> masked(std::string_view phone) {
    // Gives none, not the text itself, so the caller can tell that there was nothing to mask.
    if (!phone_has_digit(phone)) return std::nullopt;
    return mask_phone(phone);
}

}  // namespace

// ---- single lookups ---------------------------------------------------------------------------

Result<bool> user_is_active(db::Db& db, std::int64_t user_id) {
    // A user without a row counts as inactive, not as an error.
    auto user = TRY(users::fetch_user(db, user_id));
    return user && user->is_active;
}

// One denying role is enough, whatever the user's other roles say, because MAX picks the highest
// flag: roles with 0, 0 and 1 give 1. The trade point of a role plays no part. An aggregate
// without GROUP BY returns one row even when nothing matched, so a user without such a role
// arrives at rows::flag with a NULL, not at the early return.
Result<bool> is_explicitly_denied(db::Db& db, std::int64_t user_id, std::string_view codename) {
    auto st =
        TRY(db.query("SELECT MAX(rp.denied) FROM user_roles ur\n"
                     "JOIN role_permissions rp ON rp.role_id = ur.role_id\n"
                     "JOIN permissions p ON p.id = rp.permission_id\n"
                     "WHERE ur.user_id = ?1 AND p.codename = ?2",
                     user_id, codename));
    if (!TRY(st.step())) return false;
    return rows::flag(st, 0);
}

Result<std::optional<std::string>> user_display_name(db::Db& db, std::optional<std::int64_t> user_id) {
    // Lets callers pass a card's owner straight on: a card without one costs no query and has no
    // name.
    if (!user_id) return std::optional<std::string>{};
    auto st = TRY(db.query(fmt::format("SELECT {} FROM users WHERE id = ?1", kDisplayNameSql), *user_id));
    if (!TRY(st.step())) return std::optional<std::string>{};
    return display_name_at(st, 0);
}

// The newest request is the one with the highest id, and only its status is reported: an approved
// request followed by a rejected one reads as rejected.
Result<std::optional<std::string>> latest_request_status(db::Db& db, std::int64_t client_id,
                                                         std::int64_t requester_id) {
    auto st =
        TRY(db.query("SELECT status FROM client_contact_requests WHERE client_id = ?1 AND requester_id = ?2 "
                     "ORDER BY id DESC LIMIT 1",
                     client_id, requester_id));
    if (!TRY(st.step())) return std::optional<std::string>{};
    return rows::text_or_none(st, 0);
}

// Puts no condition on the card beyond its id, so a card marked as deleted is returned as well.
Result<std::optional<Card>> fetch_card(db::Db& db, std::int64_t client_id) {
    auto st = TRY(db.query(fmt::format("SELECT {} FROM clients WHERE id = ?1", db::columns<Card>()), client_id));
    if (!TRY(st.step())) return std::optional<Card>{};
    return std::optional<Card>{TRY(db::read_row<Card>(st))};
}

// ---- the viewer ---------------------------------------------------------------------------------

namespace {

// A running collaboration session the viewer accepted.
struct CollabSession {
    std::int64_t id = 0;
    std::int64_t owner_id = 0;
    std::string expires_at;
    // Computed for each session while it is read; the rows themselves are fetched only when a card
    // has to be checked against them.
    bool limited = false;  // has card rows: covers only those cards

    static constexpr std::string_view kTable = "client_collab_sessions";
    // The subquery of "limited" names s.id, so a query over these columns must give the sessions
    // table the alias s.
    static constexpr auto fields() {
        return rec::fields(
            rec::field("id", &CollabSession::id, rec::Key), rec::field("owner_id", &CollabSession::owner_id),
            rec::field("expires_at", &CollabSession::expires_at, rec::Lenient),
            rec::computed("limited", &CollabSession::limited,
                          "EXISTS (SELECT 1 FROM client_collab_cards c WHERE c.session_id = s.id)"));
    }
};

}  // namespace

// What one viewer has read so far. Grants and requests have two ways: in bulk mode a map filled by
// one query on first need, otherwise a prepared statement run again for each card. Nothing is
// refreshed, so a viewer is meant for one short pass and does not notice later changes to what it
// has cached.
struct ContactViewer::Lookups {
    bool bulk = false;

    // Kept apart from the map, since a viewer without any grants has an empty map that is
    // nevertheless complete.
    bool grants_loaded = false;
    std::unordered_map<std::int64_t, GrantRow> grants;  // by client, the newest row
    std::optional<db::Statement> grant_st;

    bool requests_loaded = false;
    std::unordered_map<std::int64_t, std::string> requests;
    std::optional<db::Statement> request_st;

    bool sessions_loaded = false;
    std::vector<CollabSession> sessions;  // newest first
    // Keyed by session id; a session is entered the first time one of its owner's cards is checked
    // against it.
    std::unordered_map<std::int64_t, std::unordered_set<std::int64_t>> session_cards;  // of limited sessions read

    // An owner without a usable name is remembered too, as none, so he is not looked up again.
    std::unordered_map<std::int64_t, std::optional<std::string>> owner_names;
};

ContactViewer::ContactViewer(db::Db& db, std::optional<std::int64_t> viewer)
    : db_(&db), viewer_(viewer), lookups_(std::make_unique<Lookups>()) {}
// The moves and the destructor are defined here, after Lookups, because std::unique_ptr can delete
// only a complete type.
ContactViewer::ContactViewer(ContactViewer&&) noexcept = default;
ContactViewer& ContactViewer::operator=(ContactViewer&&) noexcept = default;
ContactViewer::~ContactViewer() = default;

Result<ContactViewer> ContactViewer::open(db::Db& db, std::optional<std::int64_t> viewer, std::size_t expected_cards) {
    ContactViewer v(db, viewer);
    // The mode is chosen once for the life of the viewer: 32 expected cards still go card by card,
    // 33 switch to bulk.
    v.lookups_->bulk = expected_cards > kBulkThreshold;
    // One time for all cards of this viewer, so two cards with the same expiry get the same
    // verdict however long the pass takes.
    v.now_ = now_rfc3339();
    // Without a viewer, or with an inactive one, the rights are not read. The other methods
    // therefore test viewer_ and active_ before they use any of them.
    if (!viewer) return v;
    v.active_ = TRY(user_is_active(db, *viewer));
    if (!v.active_) return v;
    v.denied_view_ = TRY(is_explicitly_denied(db, *viewer, kViewContacts));
    v.denied_request_ = TRY(is_explicitly_denied(db, *viewer, kRequestContact));
    v.holds_view_ = TRY(users::user_has_permission(db, *viewer, kViewContacts));
    v.holds_approve_ = TRY(users::user_has_permission(db, *viewer, kApproveContact));
    return v;
}

// Gives the widest answer possible without looking at a card, and must keep the order of resolve:
// a denial beats the permission but leaves the viewer his own cards. PerCard means that sessions
// and grants have to be asked for each card.
Reach ContactViewer::reach() const {
    if (!viewer_ || !active_) return Reach::Nothing;
    if (denied_view_ || denied_request_) return Reach::OwnCards;
    if (holds_view_) return Reach::Everything;
    return Reach::PerCard;
}

namespace {

// Returns the newest grant of the viewer for the card, whether or not it has expired or been
// revoked; resolve judges that. The type of lk is deduced, so this free function does not have to
// name ContactViewer::Lookups.
Result<std::optional<GrantRow>> latest_grant(db::Db& db, std::int64_t viewer, std::int64_t client_id, auto& lk) {
    if (lk.bulk) {
        if (!lk.grants_loaded) {
            // SQLite takes the other columns from the row that holds MAX(id).
            auto st = TRY(db.query(fmt::format("SELECT MAX(id), {} FROM client_contact_grants\n"
                                               "WHERE user_id = ?1 GROUP BY client_id",
                                               db::columns<GrantRow>()),
                                   viewer));
            while (TRY(st.step())) {
                // Column 0 is MAX(id), there only to pick the row, so the record starts at column
                // 1.
                GrantRow g = TRY(db::read_row<GrantRow>(st, 1));
                lk.grants.emplace(g.client_id, std::move(g));
            }
            // Set only after the last row, so a read that failed halfway is not taken for a
            // complete map and the next call queries again.
            lk.grants_loaded = true;
        }
        // The map covers all of the viewer's grants, so a missing client means that he has none
        // for it, and no further query is needed.
        auto it = lk.grants.find(client_id);
        if (it == lk.grants.end()) return std::optional<GrantRow>{};
        return std::optional<GrantRow>{it->second};
    }
    if (!lk.grant_st)
        lk.grant_st = TRY(db.prepare(fmt::format("SELECT {} FROM client_contact_grants\n"
                                                 "WHERE client_id = ?1 AND user_id = ?2 ORDER BY id DESC LIMIT 1",
                                                 db::columns<GrantRow>())));
    auto& st = *lk.grant_st;
    // A statement that has been stepped has to be reset before SQLite accepts new bindings, and
    // from the second card on it still stands on the previous result.
    TRY(st.reset());
    st.bind(1, client_id).bind(2, viewer);
    if (!TRY(st.step())) return std::optional<GrantRow>{};
    return std::optional<GrantRow>{TRY(db::read_row<GrantRow>(st))};
}

// The counterpart of latest_grant for requests, with the same two modes. In bulk mode the status
// comes from the row with the highest id, by the same rule of SQLite for a bare column next to
// MAX.
Result<std::optional<std::string>> latest_request(db::Db& db, std::int64_t viewer, std::int64_t client_id, auto& lk) {
    if (lk.bulk) {
        if (!lk.requests_loaded) {
            auto st =
                TRY(db.query("SELECT client_id, MAX(id), status FROM client_contact_requests\n"
                             "WHERE requester_id = ?1 GROUP BY client_id",
                             viewer));
            while (TRY(st.step())) lk.requests.emplace(st.col_int(0), rows::text_or_empty(st, 2));
            lk.requests_loaded = true;
        }
        auto it = lk.requests.find(client_id);
        if (it == lk.requests.end()) return std::optional<std::string>{};
        return std::optional<std::string>{it->second};
    }
    if (!lk.request_st)
        lk.request_st =
            TRY(db.prepare("SELECT status FROM client_contact_requests WHERE client_id = ?1 AND requester_id = ?2 "
                           "ORDER BY id DESC LIMIT 1"));
    auto& st = *lk.request_st;
    // As in latest_grant, the reset must come before the bind.
    TRY(st.reset());
    st.bind(1, client_id).bind(2, viewer);
    if (!TRY(st.step())) return std::optional<std::string>{};
    return rows::text_or_none(st, 0);
}

// The newest running session of the card's owner that the viewer accepted and that covers the card.
Result<const CollabSession*> collab_session(db::Db& db, std::int64_t viewer, const std::string& now, std::int64_t owner,
                                            std::int64_t client_id, auto& lk) {
    // Read once in either mode, because the query depends on the viewer and the time but not on
    // the card. A participant counts only with an acceptance and without a later or earlier
    // refusal.
    if (!lk.sessions_loaded) {
        auto st = TRY(db.query(fmt::format("SELECT {} FROM client_collab_sessions s\n"
                                           "WHERE s.status = 'active' AND s.expires_at > ?2\n"
                                           "  AND EXISTS (SELECT 1 FROM client_collab_participants p\n"
                                           "              WHERE p.session_id = s.id AND p.user_id = ?1\n"
                                           "                AND p.accepted_at IS NOT NULL AND p.accepted_at <> ''\n"
                                           "                AND (p.declined_at IS NULL OR p.declined_at = ''))\n"
                                           "ORDER BY s.id DESC",
                                           db::columns<CollabSession>("s")),
                               viewer, now));
        lk.sessions = TRY(db::read_rows<CollabSession>(st));
        lk.sessions_loaded = true;
    }
    // The list runs from the newest session down, so the first fit wins. If session 9 is limited
    // to cards 1 and 2 and session 5 of the same owner is not limited, card 1 is covered by 9 and
    // card 3 by 5.
    for (const auto& s : lk.sessions) {
        if (s.owner_id != owner) continue;
        if (s.limited) {
            auto it = lk.session_cards.find(s.id);
            if (it == lk.session_cards.end()) {
                it = lk.session_cards.emplace(s.id, std::unordered_set<std::int64_t>{}).first;
                auto st = TRY(db.query("SELECT client_id FROM client_collab_cards WHERE session_id = ?1", s.id));
                while (TRY(st.step())) it->second.insert(st.col_int(0));
            }
            if (!it->second.contains(client_id)) continue;
        }
        // Points into lk.sessions, which is filled once and not changed afterwards, so the pointer
        // holds as long as the viewer's lookups do.
        return &s;
    }
    return static_cast<const CollabSession*>(nullptr);
}

}  // namespace

// The order of the tests is the rule: ownership, denial, permission, session, grant. The first
// that applies settles the card, and the early returns leave the result as it was created, without
// access.
Result<ContactAccess> ContactViewer::resolve(const Card& c) {
    ContactAccess out;
    if (!viewer_ || !active_) return out;
    // Both sides are optional, and two empty ones would compare equal. The test above guarantees a
    // viewer, so a card without an owner does not pass as his own.
    if (c.owner_id == viewer_) {
        out.reason = reason::kOwner;
        return out;
    }
    // A denial of either codename closes the card also against sessions and grants.
    if (denied_view_ || denied_request_) return out;
    if (holds_view_) {
        out.reason = reason::kPermission;
        return out;
    }
    auto& lk = *lookups_;
    // Sessions are matched by the card's owner, so a card without one can only be opened by a
    // grant from here on.
    if (c.owner_id) {
        const CollabSession* s = TRY(collab_session(*db_, *viewer_, now_, *c.owner_id, c.id, lk));
        if (s) {
            out.reason = reason::kCollaboration;
            out.source = "session";
            out.source_label = contact_source_label("session");
            out.session_id = s->id;
            if (!s->expires_at.empty()) out.expires_at = s->expires_at;
            return out;
        }
    }
    // Only the newest grant counts: an older live row behind a revoked one opens nothing.
    auto grant = TRY(latest_grant(*db_, *viewer_, c.id, lk));
    // A revoked grant leaves no trace in the result, whereas an expired one is still reported
    // below.
    if (!grant || grant->revoked_at) return out;
    // A grant that ends exactly now has already expired, which agrees with the strict "greater
    // than" of the live test in scopes.cpp. The comparison is of text, so it follows time only
    // while both values share one format and offset.
    bool expired = grant->expires_at && *grant->expires_at <= now_;
    // An expired grant opens nothing, yet its source and its end are filled in, so the viewer can
    // be told what he had and when it ran out.
    out.reason = expired ? reason::kNone : reason::kGrant;
    out.source = grant->source;
    out.source_label = contact_source_label(grant->source);
    out.expires_at = grant->expires_at;
    out.expired = expired;
    return out;
}

// Falls back to one query for an owner that prepare has not loaded, so calling prepare first saves
// queries but is not required.
Result<std::optional<std::string>> ContactViewer::owner_name(std::int64_t owner) {
    auto& names = lookups_->owner_names;
    auto it = names.find(owner);
    if (it == names.end()) it = names.emplace(owner, TRY(user_display_name(*db_, owner))).first;
    return it->second;
}

// Meant to run over a list before view is called for its cards. A single card gains nothing from
// it, as owner_name would need one query as well.
Status ContactViewer::prepare(std::span<const Card> cards) {
    if (!viewer_ || !active_ || cards.size() < 2) return {};
    // The owners not named yet, in one query.
    auto& names = lookups_->owner_names;
    std::string ids;
    for (const auto& c : cards) {
        if (!c.owner_id || names.contains(*c.owner_id)) continue;
        // The entry also marks the owner as seen: cards of owners 4, 4 and 9 give the list [4,9].
        names.emplace(*c.owner_id, std::nullopt);  // an id without a row stays unnamed
        ids += ids.empty() ? "[" : ",";
        ids += std::to_string(*c.owner_id);
    }
    // Every owner is known already or no card has one, so there is nothing to ask.
    if (ids.empty()) return {};
    ids += ']';
    auto st = TRY(db_->query(
        fmt::format("SELECT id, {} FROM users WHERE id IN (SELECT value FROM json_each(?1))", kDisplayNameSql), ids));
    while (TRY(st.step())) names[st.col_int(0)] = display_name_at(st, 1);
    return {};
}

// Combines the verdict of resolve with the names and statuses around it. The full phone is not
// copied into the result: an open card is marked by phone_hidden alone, a closed one gets the
// mask.
Result<CardView> ContactViewer::view(const Card& c, std::string_view phone) {
    CardView v;
    // Such a viewer learns nothing beyond the mask: no owner, no source and no request status.
    if (!viewer_ || !active_) {
        v.masked_phone = masked(phone);
        return v;
    }
    ContactAccess a = TRY(resolve(c));
    if (c.owner_id) v.owner_name = TRY(owner_name(*c.owner_id));
    v.contact_access = a.reason;
    v.contact_source = std::move(a.source);
    v.contact_expires_at = std::move(a.expires_at);
    v.contact_session_id = a.session_id;
    // Independent of whether the phone is open: an approver without access to the card may still
    // decide. The viewer is known to be present here, so a card without an owner does not match
    // him.
    v.can_decide_contact = holds_approve_ || c.owner_id == viewer_;
    if (a.opens()) {
        v.phone_hidden = false;
        return v;
    }
    v.masked_phone = masked(phone);
    // Asked only for a hidden phone, which saves the lookup for every card that is open.
    v.contact_request_status = TRY(latest_request(*db_, *viewer_, c.id, *lookups_));
    return v;
}

// ---- the operations ---------------------------------------------------------------------------

Result<ContactAccess> resolve_contact_access(db::Db& db, std::optional<std::int64_t> viewer, const Card& c) {
    // One expected card selects the card by card mode, so no full list of grants is loaded for a
    // single answer.
    auto v = TRY(ContactViewer::open(db, viewer, 1));
    return v.resolve(c);
}

Result<bool> can_decide_contact(db::Db& db, std::optional<std::int64_t> viewer, std::optional<std::int64_t> owner) {
    if (!viewer) return false;
    // Comes before the owner test, so an owner whose account is inactive may not decide about his
    // own cards either.
    if (!TRY(user_is_active(db, *viewer))) return false;
    if (owner == viewer) return true;
    return users::user_has_permission(db, viewer, kApproveContact);
}

// A missing card is an error here, while can_view_client_contacts below simply answers no.
Result<bool> can_manage_client_contacts(db::Db& db, std::int64_t viewer, std::int64_t client_id) {
    auto c = TRY(fetch_card(db, client_id));
    if (!c) return std::unexpected(not_found(fmt::format("клиент не найден: {}", client_id), "clients", client_id));
    return can_decide_contact(db, viewer, c->owner_id);
}

Result<bool> can_view_client_contacts(db::Db& db, std::int64_t viewer, std::int64_t client_id) {
    auto c = TRY(fetch_card(db, client_id));
    if (!c) return false;
    return TRY(resolve_contact_access(db, viewer, *c)).opens();
}

// Gathers for one card what view gives for a list, and adds the label of the source and whether
// the viewer may ask for access. It works without a viewer too; the request fields then stay at
// their defaults.
Result<ContactAccessInfo> contact_access_for_client(db::Db& db, std::optional<std::int64_t> viewer,
                                                    std::int64_t client_id) {
    auto c = TRY(fetch_card(db, client_id));
    if (!c) return std::unexpected(not_found(fmt::format("клиент не найден: {}", client_id), "clients", client_id));
    ContactAccess a = TRY(resolve_contact_access(db, viewer, *c));
    ContactAccessInfo info;
    info.access = a.reason;
    info.can_view = a.opens();
    info.can_decide = TRY(can_decide_contact(db, viewer, c->owner_id));
    info.owner_id = c->owner_id;
    info.owner_name = TRY(user_display_name(db, c->owner_id));
    if (viewer) {
        bool denied = TRY(is_explicitly_denied(db, *viewer, kRequestContact));
        // The permission is queried only if no denial stands against it and the phone is still
        // closed. A request that is already waiting does not change the answer; it shows in
        // request_status instead.
        info.can_request = !denied && !a.opens() && TRY(users::user_has_permission(db, viewer, kRequestContact));
        info.request_status = TRY(latest_request_status(db, client_id, *viewer));
    }
    info.source = a.source;
    info.source_label = a.source_label;
    info.expires_at = a.expires_at;
    info.expired = a.expired;
    info.session_id = a.session_id;
    return info;
}

// The event is filed under the client id, with the affected user inside the changes.
// grant_contact_scope_apply writes the same event directly in SQL for a whole run, so a change to
// the keys or their order here has to be made there as well.
Result<std::int64_t> log_contact_access_event(db::Db& db, std::optional<std::int64_t> acting_user,
                                              std::string_view action, std::int64_t client_id,
                                              std::int64_t target_user_id, std::string_view source,
                                              std::string_view reason) {
    json::Json changes = json::Json::object();
    changes["client_id"] = client_id;
    changes["reason"] = std::string(reason);
    changes["source"] = std::string(source);
    changes["target_user_id"] = target_user_id;
    return write_audit_entry(db, AuditActor{acting_user, std::nullopt, ""}, "contact_access", std::to_string(client_id),
                             action, changes);
}

}  // namespace tarvik::access
