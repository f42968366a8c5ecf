#pragma once
// Collaboration sessions: an organiser lends his cards to colleagues for a few hours. The
// resolution in store.h reads the three session tables; this part writes them and lists them.
// Every function runs on the connection its caller holds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record.h"
#include "db/connection.h"

namespace tarvik::access {

inline constexpr std::string_view kCollabStart = "collab:start";
inline constexpr std::string_view kCollabJoin = "collab:join";

struct CollabParticipant {
    std::int64_t user_id = 0;
    std::string user_name;
    std::string invited_at;
    bool accepted = false;
    bool declined = false;

    static constexpr auto fields() {
        using R = CollabParticipant;
        return rec::fields(rec::field("user_id", &R::user_id), rec::field("user_name", &R::user_name),
                           rec::field("invited_at", &R::invited_at), rec::field("accepted", &R::accepted),
                           rec::field("declined", &R::declined));
    }
};

// One session as one user sees it in the list.
struct CollabSession {
    std::int64_t id = 0;
    std::int64_t owner_id = 0;
    std::string owner_name;
    std::string topic;
    std::string starts_at;
    std::string expires_at;
    std::optional<std::string> ended_at;
    std::string status;
    std::int64_t cards = 0;
    bool all_cards = true;
    std::vector<CollabParticipant> participants;
    std::string my_state;  // "owner", "accepted", "declined" or "invited"
    bool active = false;   // running and not past its time, whether refreshed or not

    static constexpr auto fields() {
        using R = CollabSession;
        return rec::fields(rec::field("id", &R::id), rec::field("owner_id", &R::owner_id),
                           rec::field("owner_name", &R::owner_name), rec::field("topic", &R::topic),
                           rec::field("starts_at", &R::starts_at), rec::field("expires_at", &R::expires_at),
                           rec::field("ended_at", &R::ended_at), rec::field("status", &R::status),
                           rec::field("cards", &R::cards), rec::field("all_cards", &R::all_cards),
                           rec::field("participants", &R::participants), rec::field("my_state", &R::my_state),
                           rec::field("active", &R::active));
    }
};

// The sessions the user organises or is invited to, newest first, at most 100.
Result<std::vector<CollabSession>> list_sessions_for_user(db::Db& db, std::int64_t user);

struct CollabStart {
    std::string topic;
    std::optional<std::int64_t> ttl_hours;
    std::vector<std::int64_t> participant_ids;
    std::vector<std::int64_t> card_ids;  // empty: every card of the organiser
};

// The new session's id. Checks the duration (at most kMaxGrantHours), the participants
// (existing, active users) and the cards (the organiser's own, not deleted) before writing,
// then writes the session, its participants, its cards and the audit row in one transaction.
// The caller checked the codename.
Result<std::int64_t> start_collab_session(db::Db& db, std::int64_t organiser, const CollabStart& in);
// The caller checked the codenames of these two.
Status accept_collab_session(db::Db& db, std::int64_t user, std::int64_t session_id);
Status reject_collab_session(db::Db& db, std::int64_t user, std::int64_t session_id);
// The organiser or a participant who holds an acceptance.
Status end_collab_session(db::Db& db, std::int64_t user, std::int64_t session_id);

}  // namespace tarvik::access
