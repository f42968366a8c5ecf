#include "access/store.h"

#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "access/mask.h"
#include "clients/rows.h"
#include "clients/store.h"
#include "db/audit.h"
#include "core/time.h"
#include "users/permissions.h"
#include "users/store.h"
#include "users/text.h"

namespace tarvik::access {

namespace rows = clients::rows;
using clients::Client;

const json::FieldList<ContactAccessInfo>& ContactAccessInfo::json_fields() {
    using json::field;
    static const json::FieldList<ContactAccessInfo> list = {
        field("access", &ContactAccessInfo::access),
        field("can_view", &ContactAccessInfo::can_view),
        field("can_decide", &ContactAccessInfo::can_decide),
        field("owner_id", &ContactAccessInfo::owner_id),
        field("owner_name", &ContactAccessInfo::owner_name),
        field("request_status", &ContactAccessInfo::request_status),
        field("source", &ContactAccessInfo::source),
        field("source_label", &ContactAccessInfo::source_label),
        field("expires_at", &ContactAccessInfo::expires_at),
        field("expired", &ContactAccessInfo::expired),
        field("session_id", &ContactAccessInfo::session_id),
        field("can_request", &ContactAccessInfo::can_request),
    };
    return list;
}

namespace {

// Above this many cards one query per kind of lookup beats one query per card.
constexpr std::size_t kBulkThreshold = 32;

// A stored time or mark counts only when it holds text: NULL and "" both mean "not set".
std::optional<std::string> set_text(const db::Statement& st, int col) {
    auto v = rows::text_or_none(st, col);
    if (v && v->empty()) v.reset();
    return v;
}

GrantRow read_grant(const db::Statement& st, int first) {
    GrantRow g;
    g.id = st.col_int(first);
    g.user_id = st.col_int(first + 1);
    g.revoked_at = set_text(st, first + 2);
    g.expires_at = set_text(st, first + 3);
    g.source = rows::text_or_empty(st, first + 4);
    return g;
}

void mask_in_place(Client& c) {
    // A phone without any digit has nothing to hide and stays as typed.
    if (phone_has_digit(c.phone)) c.phone = mask_phone(c.phone);
    c.phone_hidden = true;
}

void clear_viewer_fields(Client& c) {
    c.owner_name.reset();
    c.phone_hidden.reset();
    c.contact_access.reset();
    c.contact_request_status.reset();
    c.can_decide_contact.reset();
    c.contact_source.reset();
    c.contact_expires_at.reset();
    c.contact_session_id.reset();
}

}  // namespace

// ---- single lookups ---------------------------------------------------------------------------

Result<bool> user_is_active(db::Db& db, std::int64_t user_id) {
    auto user = TRY(users::fetch_user(db, user_id));
    return user && user->is_active;
}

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
    if (!user_id) return std::optional<std::string>{};
    auto st =
        TRY(db.query("SELECT COALESCE(NULLIF(TRIM(full_name), ''), username) FROM users WHERE id = ?1", *user_id));
    if (!TRY(st.step())) return std::optional<std::string>{};
    auto name = rows::text_or_none(st, 0);
    if (!name || users::trim_white(*name).empty()) return std::optional<std::string>{};
    return name;
}

Result<std::optional<std::string>> latest_request_status(db::Db& db, std::int64_t client_id,
                                                         std::int64_t requester_id) {
    auto st =
        TRY(db.query("SELECT status FROM client_contact_requests WHERE client_id = ?1 AND requester_id = ?2 "
                     "ORDER BY id DESC LIMIT 1",
                     client_id, requester_id));
    if (!TRY(st.step())) return std::optional<std::string>{};
    return rows::text_or_none(st, 0);
}

// ---- the viewer ---------------------------------------------------------------------------------

namespace {
struct CollabSession {
    std::int64_t id = 0;
    std::int64_t owner_id = 0;
    std::string expires_at;
    bool limited = false;  // has card rows: covers only those cards
    std::optional<std::unordered_set<std::int64_t>> cards;
};
}  // namespace

struct ContactViewer::Lookups {
    bool bulk = false;

    bool grants_loaded = false;
    std::unordered_map<std::int64_t, GrantRow> grants;
    std::optional<db::Statement> grant_st;

    bool requests_loaded = false;
    std::unordered_map<std::int64_t, std::string> requests;
    std::optional<db::Statement> request_st;

    bool sessions_loaded = false;
    std::vector<CollabSession> sessions;  // newest first

    std::unordered_map<std::int64_t, std::optional<std::string>> owner_names;
};

ContactViewer::ContactViewer(db::Db& db, std::optional<std::int64_t> viewer)
    : db_(&db), viewer_(viewer), lookups_(std::make_unique<Lookups>()) {}
ContactViewer::ContactViewer(ContactViewer&&) noexcept = default;
ContactViewer& ContactViewer::operator=(ContactViewer&&) noexcept = default;
ContactViewer::~ContactViewer() = default;

Result<ContactViewer> ContactViewer::open(db::Db& db, std::optional<std::int64_t> viewer, std::size_t expected_cards) {
    ContactViewer v(db, viewer);
    v.lookups_->bulk = expected_cards > kBulkThreshold;
    v.now_ = now_rfc3339();
    if (!viewer) return v;
    v.active_ = TRY(user_is_active(db, *viewer));
    if (!v.active_) return v;
    v.denied_view_ = TRY(is_explicitly_denied(db, *viewer, kViewContacts));
    v.denied_request_ = TRY(is_explicitly_denied(db, *viewer, kRequestContact));
    v.holds_view_ = TRY(users::user_has_permission(db, *viewer, kViewContacts));
    v.holds_approve_ = TRY(users::user_has_permission(db, *viewer, kApproveContact));
    return v;
}

Reach ContactViewer::reach() const {
    if (!viewer_ || !active_) return Reach::Nothing;
    if (denied_view_ || denied_request_) return Reach::OwnCards;
    if (holds_view_) return Reach::Everything;
    return Reach::PerCard;
}

namespace {

Result<std::optional<GrantRow>> latest_grant(db::Db& db, std::int64_t viewer, std::int64_t client_id, auto& lk) {
    if (lk.bulk) {
        if (!lk.grants_loaded) {
            // SQLite takes the other columns from the row that holds MAX(id).
            auto st =
                TRY(db.query("SELECT client_id, MAX(id), user_id, revoked_at, expires_at, source\n"
                             "FROM client_contact_grants WHERE user_id = ?1 GROUP BY client_id",
                             viewer));
            while (TRY(st.step())) lk.grants.emplace(st.col_int(0), read_grant(st, 1));
            lk.grants_loaded = true;
        }
        auto it = lk.grants.find(client_id);
        if (it == lk.grants.end()) return std::optional<GrantRow>{};
        return std::optional<GrantRow>{it->second};
    }
    if (!lk.grant_st)
        lk.grant_st =
            TRY(db.prepare("SELECT id, user_id, revoked_at, expires_at, source FROM client_contact_grants\n"
                           "WHERE client_id = ?1 AND user_id = ?2 ORDER BY id DESC LIMIT 1"));
    auto& st = *lk.grant_st;
    TRY(st.reset());
    st.bind(1, client_id).bind(2, viewer);
    if (!TRY(st.step())) return std::optional<GrantRow>{};
    return std::optional<GrantRow>{read_grant(st, 0)};
}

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
    TRY(st.reset());
    st.bind(1, client_id).bind(2, viewer);
    if (!TRY(st.step())) return std::optional<std::string>{};
    return rows::text_or_none(st, 0);
}

// The newest running session of the card's owner that the viewer accepted and that covers the card.
Result<const CollabSession*> collab_session(db::Db& db, std::int64_t viewer, const std::string& now, std::int64_t owner,
                                            std::int64_t client_id, auto& lk) {
    if (!lk.sessions_loaded) {
        auto st =
            TRY(db.query("SELECT s.id, s.owner_id, s.expires_at,\n"
                         "       EXISTS (SELECT 1 FROM client_collab_cards c WHERE c.session_id = s.id)\n"
                         "FROM client_collab_sessions s\n"
                         "WHERE s.status = 'active' AND s.expires_at > ?2\n"
                         "  AND EXISTS (SELECT 1 FROM client_collab_participants p\n"
                         "              WHERE p.session_id = s.id AND p.user_id = ?1\n"
                         "                AND p.accepted_at IS NOT NULL AND p.accepted_at <> ''\n"
                         "                AND (p.declined_at IS NULL OR p.declined_at = ''))\n"
                         "ORDER BY s.id DESC",
                         viewer, now));
        while (TRY(st.step())) {
            CollabSession s;
            s.id = st.col_int(0);
            s.owner_id = st.col_int(1);
            s.expires_at = rows::text_or_empty(st, 2);
            s.limited = st.col_int(3) != 0;
            lk.sessions.push_back(std::move(s));
        }
        lk.sessions_loaded = true;
    }
    for (auto& s : lk.sessions) {
        if (s.owner_id != owner) continue;
        if (s.limited) {
            if (!s.cards) {
                s.cards.emplace();
                auto st = TRY(db.query("SELECT client_id FROM client_collab_cards WHERE session_id = ?1", s.id));
                while (TRY(st.step())) s.cards->insert(st.col_int(0));
            }
            if (!s.cards->contains(client_id)) continue;
        }
        return &s;
    }
    return static_cast<const CollabSession*>(nullptr);
}

}  // namespace

Result<ContactAccess> ContactViewer::resolve(const Client& c) {
    ContactAccess out;
    if (!viewer_ || !active_) return out;
    if (c.created_by_id == viewer_) {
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
    if (c.created_by_id) {
        const CollabSession* s = TRY(collab_session(*db_, *viewer_, now_, *c.created_by_id, c.id, lk));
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
    if (!grant || grant->revoked_at) return out;
    bool expired = grant->expires_at && *grant->expires_at <= now_;
    out.reason = expired ? reason::kNone : reason::kGrant;
    out.source = grant->source;
    out.source_label = contact_source_label(grant->source);
    out.expires_at = grant->expires_at;
    out.expired = expired;
    return out;
}

Status ContactViewer::apply(Client& c) {
    clear_viewer_fields(c);
    if (!viewer_ || !active_) {
        mask_in_place(c);
        c.contact_access = reason::kNone;
        return {};
    }
    ContactAccess a = TRY(resolve(c));
    auto& lk = *lookups_;
    if (c.created_by_id) {
        auto it = lk.owner_names.find(*c.created_by_id);
        if (it == lk.owner_names.end())
            it = lk.owner_names.emplace(*c.created_by_id, TRY(user_display_name(*db_, c.created_by_id))).first;
        c.owner_name = it->second;
    }
    c.contact_access = a.reason;
    c.contact_source = a.source;
    c.contact_expires_at = a.expires_at;
    c.contact_session_id = a.session_id;
    c.can_decide_contact = holds_approve_ || c.created_by_id == viewer_;
    if (a.opens()) {
        c.phone_hidden = false;
        return {};
    }
    mask_in_place(c);
    c.contact_request_status = TRY(latest_request(*db_, *viewer_, c.id, lk));
    return {};
}

// ---- the operations ---------------------------------------------------------------------------

Result<ContactAccess> resolve_contact_access(db::Db& db, std::optional<std::int64_t> viewer, const Client& c) {
    auto v = TRY(ContactViewer::open(db, viewer, 1));
    return v.resolve(c);
}

Status apply_contact_access(db::Db& db, std::optional<std::int64_t> viewer, std::vector<Client>& list) {
    auto v = TRY(ContactViewer::open(db, viewer, list.size()));
    for (auto& c : list) TRY(v.apply(c));
    return {};
}

Result<bool> can_decide_contact(db::Db& db, std::optional<std::int64_t> viewer, std::optional<std::int64_t> owner) {
    if (!viewer) return false;
    if (!TRY(user_is_active(db, *viewer))) return false;
    if (owner == viewer) return true;
    return users::user_has_permission(db, viewer, kApproveContact);
}

Result<bool> can_manage_client_contacts(db::Db& db, std::int64_t viewer, std::int64_t client_id) {
    auto c = TRY(clients::get_client(db, client_id));
    if (!c) return std::unexpected(not_found(fmt::format("клиент не найден: {}", client_id)));
    return can_decide_contact(db, viewer, c->created_by_id);
}

Result<bool> can_view_client_contacts(db::Db& db, std::int64_t viewer, std::int64_t client_id) {
    auto c = TRY(clients::get_client(db, client_id));
    if (!c) return false;
    return TRY(resolve_contact_access(db, viewer, *c)).opens();
}

Result<ContactAccessInfo> contact_access_for_client(db::Db& db, std::optional<std::int64_t> viewer,
                                                    std::int64_t client_id) {
    auto c = TRY(clients::get_client(db, client_id));
    if (!c) return std::unexpected(not_found(fmt::format("клиент не найден: {}", client_id)));
    ContactAccess a = TRY(resolve_contact_access(db, viewer, *c));
    ContactAccessInfo info;
    info.access = a.reason;
    info.can_view = a.opens();
    info.can_decide = TRY(can_decide_contact(db, viewer, c->created_by_id));
    info.owner_id = c->created_by_id;
    info.owner_name = TRY(user_display_name(db, c->created_by_id));
    if (viewer) {
        bool denied = TRY(is_explicitly_denied(db, *viewer, kRequestContact));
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
