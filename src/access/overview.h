#pragma once
// One user's contact access at a glance, the disclosure log, and the closing of collaboration
// sessions whose time ran out. Every function runs on the connection its caller holds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/collab.h"
#include "access/grants.h"
#include "access/requests.h"
#include "core/error.h"
#include "core/record.h"
#include "db/connection.h"

namespace tarvik::access {

inline constexpr std::string_view kViewAccessLog = "client:view_access_log";

// How far ahead a grant counts as ending soon.
inline constexpr int kExpiringSoonHours = 48;

// One event of the disclosure log.
struct ContactAccessLogEntry {
    std::int64_t id = 0;
    std::string action;
    std::string action_label;
    std::optional<std::int64_t> client_id;
    std::string client_name;
    std::optional<std::int64_t> target_user_id;
    std::optional<std::string> target_user_name;
    std::optional<std::int64_t> actor_id;
    std::optional<std::string> actor_name;
    std::optional<std::string> source;
    std::optional<std::string> source_label;
    std::string reason;
    std::string timestamp;

    static constexpr auto fields() {
        using R = ContactAccessLogEntry;
        return rec::fields(rec::field("id", &R::id), rec::field("action", &R::action),
                           rec::field("action_label", &R::action_label), rec::field("client_id", &R::client_id),
                           rec::field("client_name", &R::client_name),
                           rec::field("target_user_id", &R::target_user_id),
                           rec::field("target_user_name", &R::target_user_name), rec::field("actor_id", &R::actor_id),
                           rec::field("actor_name", &R::actor_name), rec::field("source", &R::source),
                           rec::field("source_label", &R::source_label), rec::field("reason", &R::reason),
                           rec::field("timestamp", &R::timestamp));
    }
};

// The figures of the overview, each counted by one query.
struct OverviewCounts {
    std::int64_t active_grants = 0;
    std::int64_t expiring_soon = 0;
    std::int64_t expired_grants = 0;
    std::int64_t owned_scopes = 0;
};

struct ContactAccessOverview {
    std::int64_t active_grants = 0;
    std::int64_t expiring_soon = 0;
    std::int64_t expired_grants = 0;
    std::int64_t pending_outgoing = 0;
    std::int64_t pending_incoming = 0;
    std::int64_t active_sessions = 0;
    std::int64_t owned_scopes = 0;
    std::vector<ContactGrant> grants;
    std::vector<CollabSession> sessions;
    std::vector<ContactRequest> incoming;

    static constexpr auto fields() {
        using R = ContactAccessOverview;
        return rec::fields(rec::field("active_grants", &R::active_grants),
                           rec::field("expiring_soon", &R::expiring_soon),
                           rec::field("expired_grants", &R::expired_grants),
                           rec::field("pending_outgoing", &R::pending_outgoing),
                           rec::field("pending_incoming", &R::pending_incoming),
                           rec::field("active_sessions", &R::active_sessions),
                           rec::field("owned_scopes", &R::owned_scopes), rec::field("grants", &R::grants),
                           rec::field("sessions", &R::sessions), rec::field("incoming", &R::incoming));
    }
};

// The label the log shows for an event code; an unknown code is its own label.
std::string contact_action_label(std::string_view action);

// The user's grant and scope figures against `now` and the horizon `soon` (both RFC 3339 texts).
Result<OverviewCounts> count_contact_access(db::Db& db, std::int64_t user, std::string_view now,
                                            std::string_view soon);
Result<ContactAccessOverview> my_contact_access_overview(db::Db& db, std::int64_t user);

// A page of the log, newest first. `limit` none: 100; 0 counts as 1 and the most is 500. The
// viewer must hold client:view_access_log.
Result<std::vector<ContactAccessLogEntry>> contact_access_log(db::Db& db, std::int64_t viewer,
                                                              std::optional<std::uint64_t> limit,
                                                              std::optional<std::uint64_t> offset);

// Marks the running sessions whose end has come as expired; the number closed.
Result<std::int64_t> refresh_expired_contact_access(db::Db& db);

}  // namespace tarvik::access
