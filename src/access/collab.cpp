/*
 * Keeps time-limited sessions in which an organiser works on client cards with invited users.
 * Starting one writes the session, its participants and its chosen cards; accepting, declining and
 * ending then change those rows, and the list reads them back for the owner and the invited alike.
 * An invitation's state lies in two time columns, and each answer fills one and clears the other.
 * Expiry is not written to the status, so a running session is one still marked active whose end
 * lies ahead of the current time. Refusals come back as validation errors, and failed database
 * calls mostly pass up through TRY.
 */
#include "access/collab.h"

#include <unordered_map>

#include <fmt/format.h>

#include "access/grants.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "db/audit.h"
#include "db/rows.h"

namespace tarvik::access {

namespace rows = db::rows;

namespace {

// Bounds the sessions, not their participants: the highest ids are kept, and older sessions drop
// off the list.
constexpr std::size_t kListLimit = 100;
constexpr std::int64_t kDefaultSessionHours = 2;
constexpr std::string_view kDefaultTopic = "приём заказов";

// A stored time counts as set only when it holds text.
bool is_set(const db::Statement& st, int col) {
    // An empty string counts as unset just like NULL, the same rule the SQL in end_collab_session
    // applies to accepted_at.
    auto t = rows::text_or_none(st, col);
    return t && !t->empty();
}

// Lets a list of any length travel as one bound parameter for json_each: ids 3 and 7 give "[3,7]",
// no ids give "[]".
std::string ids_json(const std::vector<std::int64_t>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(ids[i]);
    }
    out += ']';
    return out;
}

}  // namespace

// ---- the list ---------------------------------------------------------------------------------

Result<std::vector<CollabSession>> list_sessions_for_user(db::Db& db, std::int64_t user) {
    // A session is listed once however many invitations of the user it holds.
    auto st = TRY(db.query(
        "SELECT s.id, s.owner_id, COALESCE(NULLIF(TRIM(u.full_name), ''), u.username, ''), s.topic, s.starts_at,\n"
        "       s.expires_at, s.ended_at, s.status,\n"
        "       (SELECT COUNT(*) FROM client_collab_cards c WHERE c.session_id = s.id)\n"
        "FROM client_collab_sessions s LEFT JOIN users u ON u.id = s.owner_id\n"
        "WHERE s.owner_id = ?1\n"
        "   OR EXISTS (SELECT 1 FROM client_collab_participants p WHERE p.session_id = s.id AND p.user_id = ?1)\n"
        "ORDER BY s.id DESC LIMIT ?2",
        user, static_cast<std::int64_t>(kListLimit)));
    std::vector<CollabSession> out;
    // Session id to position in out. Positions stay good while out grows, where pointers to its
    // elements could dangle.
    std::unordered_map<std::int64_t, std::size_t> at;
    std::vector<std::int64_t> ids;
    // Taken once, so that all sessions of one listing are judged against the same moment.
    const std::string now = now_rfc3339();
    while (TRY(st.step())) {
        CollabSession s;
        s.id = TRY(rows::integer(st, 0));
        s.owner_id = TRY(rows::integer(st, 1));
        s.owner_name = rows::text_or_empty(st, 2);
        s.topic = rows::text_or_empty(st, 3);
        s.starts_at = rows::text_or_empty(st, 4);
        s.expires_at = rows::text_or_empty(st, 5);
        s.ended_at = rows::text_or_none(st, 6);
        s.status = rows::text_or_empty(st, 7);
        s.cards = st.col_int(8);
        // No card rows means the session covers all cards, not none.
        s.all_cards = s.cards == 0;
        // Both tests are needed, since a session past its end keeps the status 'active' until
        // someone ends it. The times are compared as text, which orders them correctly only while
        // both are written in the same format and zone.
        s.active = s.status == "active" && s.expires_at > now;
        // Left empty for an invited user; the participant pass below fills it. The owner's state
        // is settled here, so his own participant row cannot turn it into "accepted".
        s.my_state = s.owner_id == user ? "owner" : "";
        // Must come before the push_back: the size is then the index the session is about to get,
        // 0 for the first.
        at.emplace(s.id, out.size());
        ids.push_back(s.id);
        out.push_back(std::move(s));
    }
    if (out.empty()) return out;

    auto pst = TRY(db.query(
        "SELECT p.session_id, p.user_id, COALESCE(NULLIF(TRIM(u.full_name), ''), u.username, ''), p.invited_at,\n"
        "       p.accepted_at, p.declined_at\n"
        "FROM client_collab_participants p LEFT JOIN users u ON u.id = p.user_id\n"
        "WHERE p.session_id IN (SELECT value FROM json_each(?1))\n"
        "ORDER BY p.id",
        ids_json(ids)));
    while (TRY(pst.step())) {
        // The query admits only the ids gathered above, so the lookup finds its session.
        CollabSession& s = out[at.at(pst.col_int(0))];
        CollabParticipant p;
        p.user_id = TRY(rows::integer(pst, 1));
        p.user_name = rows::text_or_empty(pst, 2);
        p.invited_at = rows::text_or_empty(pst, 3);
        p.accepted = is_set(pst, 4);
        p.declined = is_set(pst, 5);
        // The caller's first invitation tells his relation to the session.
        if (s.my_state.empty() && p.user_id == user)
            s.my_state = p.declined ? "declined" : p.accepted ? "accepted" : "invited";
        s.participants.push_back(std::move(p));
    }
    // Listed by an invitation that is gone meanwhile: nothing better to say than invited.
    for (auto& s : out)
        if (s.my_state.empty()) s.my_state = "invited";
    return out;
}

// ---- the commands' work -------------------------------------------------------------------------

Result<std::int64_t> start_collab_session(db::Db& db, std::int64_t organiser, const CollabStart& in) {
    std::string topic = trim_white(in.topic);
    if (topic.empty()) topic = std::string(kDefaultTopic);
    // A missing, zero or negative length falls back to the default, so -5 becomes 2 hours; only
    // too long a one is refused.
    std::int64_t hours = in.ttl_hours && *in.ttl_hours > 0 ? *in.ttl_hours : kDefaultSessionHours;
    if (hours > kMaxGrantHours)
        return std::unexpected(validation_error(fmt::format("соработа не дольше {} часов", kMaxGrantHours)));
    // Both a failed calculation and one that yields no time are refused, so the session always has
    // an end.
    auto ends = expires_after_hours(hours);
    if (!ends || !*ends) return std::unexpected(validation_error("не удалось вычислить срок соработы"));
    const std::string expires_at = std::move(**ends);

    // Everything is checked before the first write: a refusal leaves no half-made session.
    auto user_st = TRY(db.prepare("SELECT is_active FROM users WHERE id = ?1"));
    for (std::int64_t id : in.participant_ids) {
        // The organiser may name himself; he is skipped here and at the insert, as he gets a row
        // of his own.
        if (id == organiser) continue;
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        TRY(user_st.reset());
        user_st.bind(1, id);
        if (!TRY(user_st.step()) || !rows::flag(user_st, 0))
            return std::unexpected(validation_error(fmt::format("участник не найден или неактивен: {}", id)));
    }
    // A foreign id would make the session list cards that it can never open, and dropping it
    // silently could turn a limited session into one over all cards.
    auto card_st = TRY(db.prepare("SELECT 1 FROM clients WHERE id = ?1 AND deleted = 0 AND created_by_id = ?2"));
    for (std::int64_t id : in.card_ids) {
        TRY(card_st.reset());
        card_st.bind(1, id).bind(2, organiser);
        if (!TRY(card_st.step()))
            return std::unexpected(validation_error(fmt::format("карточка не найдена среди ваших: {}", id)));
    }

    const std::string starts_at = now_rfc3339();
    auto tx = TRY(db::Transaction::begin(db));
    TRY(db.execute(
        "INSERT INTO client_collab_sessions (owner_id, topic, starts_at, expires_at, status) "
        "VALUES (?1, ?2, ?3, ?4, 'active')",
        organiser, topic, starts_at, expires_at));
    // Read before the participant inserts, each of which would replace the last row id.
    const std::int64_t session = db.last_insert_rowid();
    auto part_st = TRY(db.prepare(
        "INSERT INTO client_collab_participants (session_id, user_id, invited_at, accepted_at)\n"
        "VALUES (?1, ?2, ?3, ?4)"));
    // The organiser first, as one who has accepted; then the invited in the order sent.
    part_st.bind(1, session).bind(2, organiser).bind(3, starts_at).bind(4, starts_at);
    TRY(part_st.run());
    for (std::int64_t id : in.participant_ids) {
        if (id == organiser) continue;
        TRY(part_st.reset());
        // With accepted_at left NULL the invitation stays pending until the user answers.
        part_st.bind(1, session).bind(2, id).bind(3, starts_at).bind(4, nullptr);
        TRY(part_st.run());
    }
    auto cards_st =
        TRY(db.prepare("INSERT OR IGNORE INTO client_collab_cards (session_id, client_id) VALUES (?1, ?2)"));
    for (std::int64_t id : in.card_ids) {
        TRY(cards_st.reset());
        cards_st.bind(1, session).bind(2, id);
        TRY(cards_st.run());
    }
    json::Json details = json::Json::object();
    details["session_id"] = session;
    details["owner_id"] = organiser;
    details["topic"] = topic;
    details["expires_at"] = expires_at;
    // The list as it was sent, so it includes the organiser if he named himself.
    details["participants"] = in.participant_ids;
    details["cards"] = static_cast<std::int64_t>(in.card_ids.size());
    details["source"] = "session";
    TRY(write_audit_entry(db, AuditActor{organiser, std::nullopt, ""}, "contact_access", std::to_string(session),
                          "collab_start", details));
    TRY(tx.commit());
    return session;
}

// The session check sits inside the UPDATE, so no ending can slip in between check and write.
// Accepting after a refusal is allowed and clears it; accepting again only renews the time.
Status accept_collab_session(db::Db& db, std::int64_t user, std::int64_t session_id) {
    const std::string now = now_rfc3339();
    int changed = TRY(db.execute(
        "UPDATE client_collab_participants SET accepted_at = ?3, declined_at = NULL\n"
        "WHERE session_id = ?1 AND user_id = ?2\n"
        "  AND EXISTS (SELECT 1 FROM client_collab_sessions s\n"
        "              WHERE s.id = ?1 AND s.status = 'active' AND s.expires_at > ?3)",
        session_id, user, now));
    if (changed == 0)
        return std::unexpected(validation_error("приглашение не найдено или соработа уже завершена"));
    return {};
}

// The organiser can decline his own row too, yet he is still listed as owner and may still end the
// session.
Status reject_collab_session(db::Db& db, std::int64_t user, std::int64_t session_id) {
    // Whatever the session's state: a refusal is always recorded, and withdraws an acceptance.
    int changed = TRY(db.execute(
        "UPDATE client_collab_participants SET declined_at = ?3, accepted_at = NULL\n"
        "WHERE session_id = ?1 AND user_id = ?2",
        session_id, user, now_rfc3339()));
    if (changed == 0) return std::unexpected(validation_error("приглашение не найдено"));
    return {};
}

// The owner or a participant whose acceptance stands may end the session; declining clears
// accepted_at and with it that right.
Status end_collab_session(db::Db& db, std::int64_t user, std::int64_t session_id) {
    auto may_end = db.scalar_int(
        "SELECT EXISTS (SELECT 1 FROM client_collab_sessions WHERE id = ?1 AND owner_id = ?2\n"
        "               UNION\n"
        "               SELECT 1 FROM client_collab_participants WHERE session_id = ?1 AND user_id = ?2\n"
        "                 AND accepted_at IS NOT NULL AND accepted_at <> '')",
        session_id, user);
    if (!may_end || *may_end == 0) return std::unexpected(validation_error("нет доступа к этой соработе"));

    // The end and its audit row stand or fall together.
    auto tx = TRY(db::Transaction::begin(db));
    // The status condition lets only the first ending through, keeping its time and author. Expiry
    // is not tested, so a session past its end can still be ended.
    int changed = TRY(db.execute(
        "UPDATE client_collab_sessions SET status = 'ended', ended_at = ?2, ended_by_id = ?3\n"
        "WHERE id = ?1 AND status = 'active'",
        session_id, now_rfc3339(), user));
    if (changed == 0) return std::unexpected(validation_error("соработа уже завершена"));
    json::Json details = json::Json::object();
    details["session_id"] = session_id;
    details["ended_by_id"] = user;
    TRY(write_audit_entry(db, AuditActor{user, std::nullopt, ""}, "contact_access", std::to_string(session_id),
                          "collab_end", details));
    TRY(tx.commit());
    return {};
}

}  // namespace tarvik::access
