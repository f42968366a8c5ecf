#pragma once
// Invites, kept only on the installation that made them: the record, its status, the owner's
// view with its link, and what the host's LAN server and the invite commands need.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record.h"
#include "db/connection.h"
#include "state/app_state.h"

namespace tarvik::sync {

struct Invite {
    std::int64_t id = 0;
    std::string token;
    std::optional<std::int64_t> role_id;
    std::optional<std::string> role_name;
    std::optional<std::int64_t> shop_id;
    std::string invited_email;
    std::string note;
    std::optional<std::int64_t> created_by_id;
    std::string created_at;
    std::optional<std::string> expires_at;
    std::optional<std::int64_t> accepted_by_id;
    std::optional<std::string> accepted_at;
    std::optional<std::string> revoked_at;
};

// An RFC 3339 date-time with its offset as nanoseconds since 1970 (UTC); none when it does not read.
std::optional<std::int64_t> read_rfc3339(std::string_view s);

// Exact match on the token as given.
Result<std::optional<Invite>> find_invite_by_token(db::Db& db, std::string_view token);
// Every invite, newest (highest id) first.
Result<std::vector<Invite>> fetch_invites(db::Db& db);
bool invite_expired(const std::optional<std::string>& expires_at);
// "revoked", "accepted", "expired" or "active".
std::string invite_status(const Invite& i);
// Nothing when usable, else the reason in the order revoked, used, expired.
std::optional<std::string> check_invite_usable(const Invite& i);
Status mark_invite_accepted(db::Db& db, std::int64_t invite_id);
// Nothing when the invite names a role that still exists and that its creator may still hand
// out (the role may have gained rights, or the creator lost them, since it was made); else the
// reason it cannot be accepted.
Result<std::optional<std::string>> invite_role_refusal(db::Db& db, const Invite& i);

}  // namespace tarvik::sync
