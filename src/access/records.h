#pragma once
// What the resolution of contact access yields, for the records and for the summary reply.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

namespace tarvik::access {

namespace reason {
inline constexpr const char* kOwner = "owner";
inline constexpr const char* kPermission = "permission";
inline constexpr const char* kCollaboration = "collaboration";
inline constexpr const char* kGrant = "grant";
inline constexpr const char* kNone = "none";
}  // namespace reason

// Why one viewer may (or may not) see one card's phone.
struct ContactAccess {
    std::string reason = reason::kNone;
    std::optional<std::string> source;  // the grant's source; "session" for a collaboration
    std::optional<std::string> source_label;
    std::optional<std::string> expires_at;  // none: until revoked
    std::optional<std::int64_t> session_id;
    bool expired = false;  // "none" only because the viewer's latest grant ran out

    bool opens() const { return reason != reason::kNone; }
};

// The viewer's latest grant row on one card.
struct GrantRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::optional<std::string> revoked_at;
    std::optional<std::string> expires_at;
    std::string source;
};

// The reply of client_contact_access: every key present, null where empty.
struct ContactAccessInfo {
    std::string access;
    bool can_view = false;
    bool can_decide = false;
    std::optional<std::int64_t> owner_id;
    std::optional<std::string> owner_name;
    std::optional<std::string> request_status;
    std::optional<std::string> source;
    std::optional<std::string> source_label;
    std::optional<std::string> expires_at;
    bool expired = false;
    std::optional<std::int64_t> session_id;
    bool can_request = false;

    static const json::FieldList<ContactAccessInfo>& json_fields();
};

}  // namespace tarvik::access
