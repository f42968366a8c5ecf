/*
 * Gathers what one user holds, lends and has been asked for into a single overview, pages through
 * the disclosure log, and marks sessions past their end as expired. The overview reads its counts
 * and lists inside one snapshot. The log turns loosely structured audit rows into entries: it
 * recovers the client from the change data or the entity id, then looks up names through caches
 * that live for one call. Malformed change data costs an entry its details, not its place in the
 * page.
 */
#include "access/overview.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "access/mask.h"
#include "access/store.h"
#include "core/json.h"
#include "core/time.h"
#include "db/rows.h"
#include "users/permissions.h"

namespace tarvik::access {

namespace rows = db::rows;

namespace {

constexpr std::uint64_t kDefaultLogPage = 100;
constexpr std::uint64_t kMaxLogPage = 500;

// A signed 64-bit decimal: an optional sign, then digits only.
std::optional<std::int64_t> decimal_id(std::string_view text) {
    // from_chars takes a minus sign but no plus, so the plus is removed by hand. Without the test
    // that follows, "+-5" would be read as -5.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.empty() || text.front() == '-') return std::nullopt;
    }
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Both conditions are needed: empty or overflowing text sets the error code, while "12a"
    // parses as 12 without error and shows only by stopping short of the end.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// An integer JSON value that fits a signed 64-bit id.
std::optional<std::int64_t> json_id(const json::Json& v) {
    // Unsigned values come first because is_number_integer is true for them as well, and a value
    // above the signed maximum would then wrap to a negative id.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

// The client an event concerns. Events of a scope, a bulk run or a session carry that id as
// their entity id, so only an event without those keys falls back to it.
std::optional<std::int64_t> event_client(const json::Json& changes, std::string_view entity_id) {
    if (changes.is_object()) {
        // With {"client_id": 7} the result is 7, and with {"scope_id": 3} it is none even though
        // the entity id reads as a number. A client_id that is present but no usable integer goes
        // on to the entity id.
        if (auto it = changes.find("client_id"); it != changes.end()) {
            if (auto id = json_id(*it)) return id;
        } else if (changes.contains("scope_id") || changes.contains("bulk_id") || changes.contains("session_id")) {
            return std::nullopt;
        }
    }
    return decimal_id(entity_id);
}

std::optional<std::string> json_text(const json::Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

// An action without a label comes back as its own code, so the log still shows something for it.
std::string contact_action_label(std::string_view action) {
    static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
        {"grant", "выдан доступ"},
        {"revoke", "доступ отозван"},
        {"decide", "решение по заявке"},
        {"cancel", "заявка отменена"},
        {"request", "запрошен контакт"},
        {"view_phone", "просмотрен телефон"},
        {"collab_start", "начата соработа"},
        {"collab_end", "соработа завершена"},
        {"scope_grant", "массовая выдача доступа"},
        {"scope_revoke", "массовый отзыв доступа"},
    };
    for (auto [code, label] : kLabels)
        if (code == action) return std::string(label);
    return std::string(action);
}

// ---- the overview -------------------------------------------------------------------------------

Result<OverviewCounts> count_contact_access(db::Db& db, std::int64_t user, std::string_view now,
                                            std::string_view soon) {
    // The three grant figures in one pass over the user's grants not revoked. NULL and the
    // empty text both mean "not set", as the resolution reads them; SUM skips the NULL that a
    // comparison with an unset end gives.
    auto st = TRY(db.query(
        "SELECT COALESCE(SUM(e IS NULL OR e > ?2), 0), COALESCE(SUM(e > ?2 AND e <= ?3), 0),\n"
        "       COALESCE(SUM(e <= ?2), 0)\n"
        "FROM (SELECT NULLIF(expires_at, '') AS e FROM client_contact_grants\n"
        "      WHERE user_id = ?1 AND (revoked_at IS NULL OR revoked_at = ''))",
        user, now, soon));
    OverviewCounts out;
    // For four unrevoked grants, one without an end, one already past, one ending exactly at
    // `soon` and one later, the figures are 3 active, 1 expiring and 1 expired. Those expiring
    // soon are thus counted among the active ones, while active and expired together make up the
    // unrevoked total. With no rows COALESCE gives zeros.
    if (TRY(st.step())) {
        out.active_grants = st.col_int(0);
        out.expiring_soon = st.col_int(1);
        out.expired_grants = st.col_int(2);
    }
    out.owned_scopes =
        TRY(db.scalar_int("SELECT COUNT(*) FROM client_contact_grant_scopes\n"
                          "WHERE owner_id = ?1 AND (revoked_at IS NULL OR revoked_at = '')\n"
                          "  AND (expires_at IS NULL OR expires_at = '' OR expires_at > ?2)",
                          user, now));
    return out;
}

Result<ContactAccessOverview> my_contact_access_overview(db::Db& db, std::int64_t user) {
    // Keeps the queries below on one state of the database, so a grant or request written
    // meanwhile cannot appear in a list and be missing from its count.
    auto snapshot = TRY(db::ReadSnapshot::begin(db));
    const std::string now = now_rfc3339();
    // expires_after_hours gives none for zero or less; falling back to `now` then makes the
    // expiring count zero, since no end is both after and not after the same time.
    const std::string soon = TRY(expires_after_hours(kExpiringSoonHours)).value_or(now);
    OverviewCounts counts = TRY(count_contact_access(db, user, now, soon));
    ContactAccessOverview out;
    out.active_grants = counts.active_grants;
    out.expiring_soon = counts.expiring_soon;
    out.expired_grants = counts.expired_grants;
    out.owned_scopes = counts.owned_scopes;
    // include_revoked stays false, so expired grants are listed and revoked ones are not.
    out.grants = TRY(list_client_contact_grants_query(db, GrantFilter{.user_id = user}));
    out.sessions = TRY(list_sessions_for_user(db, user));
    for (const auto& s : out.sessions) out.active_sessions += s.active ? 1 : 0;
    // The outgoing requests are loaded for their count alone, while the incoming ones are also
    // returned to the caller.
    out.pending_outgoing = count_pending_requests(TRY(list_client_contact_requests_query(db, user, "outgoing")));
    out.incoming = TRY(list_client_contact_requests_query(db, user, "incoming"));
    out.pending_incoming = count_pending_requests(out.incoming);
    return out;
}

// ---- the log ----------------------------------------------------------------------------------

Result<std::vector<ContactAccessLogEntry>> contact_access_log(db::Db& db, std::int64_t viewer,
                                                              std::optional<std::uint64_t> limit,
                                                              std::optional<std::uint64_t> offset) {
    // A missing limit gives 100, 0 is raised to 1 and 9999 is cut to 500.
    std::uint64_t page = std::clamp<std::uint64_t>(limit.value_or(kDefaultLogPage), 1, kMaxLogPage);
    // Capped before the cast, because an offset above the signed maximum would turn negative on
    // its way to SQL.
    auto skip = static_cast<std::int64_t>(
        std::min<std::uint64_t>(offset.value_or(0), std::numeric_limits<std::int64_t>::max()));
    if (!TRY(users::user_has_permission(db, viewer, kViewAccessLog)))
        return std::unexpected(
            forbidden("нет права просматривать журнал раскрытий")
                    .with(err::access_denied, {{"permission", kViewAccessLog}}));

    // The left join keeps events whose acting user no longer exists. Since pages are cut by offset
    // from the newest row, an event written between two calls pushes the older ones down by one,
    // and the next page can repeat a row.
    auto st = TRY(db.query(
        "SELECT al.id, al.action, al.entity_id, al.changes, al.user_id,\n"
        "       COALESCE(NULLIF(TRIM(u.full_name), ''), u.username), al.timestamp\n"
        "FROM audit_log al\n"
        "LEFT JOIN users u ON u.id = al.user_id\n"
        "WHERE al.entity_type = ?1\n"
        "ORDER BY al.id DESC\n"
        "LIMIT ?2 OFFSET ?3",
        std::string_view("contact_access"), static_cast<std::int64_t>(page), skip));
    // A page names few clients and users, most of them many times.
    auto client_name = [&db, names = std::unordered_map<std::int64_t, std::string>{}](
                           std::int64_t id) mutable -> Result<std::string> {
        // A client that is not found is remembered under an empty name, so a deleted client
        // mentioned in many rows is looked up once.
        if (auto it = names.find(id); it != names.end()) return it->second;
        auto q = TRY(db.prepare_cached("SELECT full_name FROM clients WHERE id = ?1"));
        q.bind(1, id);
        std::string name = TRY(q.step()) ? rows::text_or_empty(q, 0) : std::string();
        return names.emplace(id, std::move(name)).first->second;
    };
    // Keeps the optional in the cache, so a user without a name is also remembered and stays
    // distinct from one with empty text.
    auto user_name = [&db, names = std::unordered_map<std::int64_t, std::optional<std::string>>{}](
                         std::int64_t id) mutable -> Result<std::optional<std::string>> {
        if (auto it = names.find(id); it != names.end()) return it->second;
        return names.emplace(id, TRY(user_display_name(db, id))).first->second;
    };

    std::vector<ContactAccessLogEntry> out;
    while (TRY(st.step())) {
        ContactAccessLogEntry e;
        e.id = st.col_int(0);
        e.action = rows::text_or_empty(st, 1);
        e.action_label = contact_action_label(e.action);
        json::Json changes = json::parse_loose(rows::text_or_empty(st, 3));
        // Unparsable text is treated as an empty object: the event is still listed, and its client
        // can come from the entity id.
        if (changes.is_discarded()) changes = json::Json::object();
        e.client_id = event_client(changes, rows::text_or_empty(st, 2));
        // Text can be valid JSON without being an object, such as an array; its keys are then not
        // looked for, and source and target stay unset.
        if (changes.is_object()) {
            if (auto it = changes.find("target_user_id"); it != changes.end()) e.target_user_id = json_id(*it);
            e.source = json_text(changes, "source");
            e.reason = json_text(changes, "reason").value_or("");
        }
        if (e.client_id) e.client_name = TRY(client_name(*e.client_id));
        if (e.target_user_id) e.target_user_name = TRY(user_name(*e.target_user_id));
        e.actor_id = rows::integer_or_none(st, 4);
        e.actor_name = rows::text_or_none(st, 5);
        // A source without a known label keeps its raw code in `source` while the label stays
        // unset.
        if (e.source) e.source_label = contact_source_label(*e.source);
        e.timestamp = rows::text_or_empty(st, 6);
        out.push_back(std::move(e));
    }
    return out;
}

// ---- expiry -----------------------------------------------------------------------------------

Result<std::int64_t> refresh_expired_contact_access(db::Db& db) {
    // Grants need nothing here: they end by their own expires_at.
    return TRY(db.execute(
        "UPDATE client_collab_sessions SET status = 'expired' WHERE status = 'active' AND expires_at <= ?1",
        now_rfc3339()));
}

}  // namespace tarvik::access
