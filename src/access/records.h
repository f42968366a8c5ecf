#pragma once
// What the resolution of contact access reads and yields: the facts of a card it needs, the
// grant rows, a card as one viewer sees it, and the summary reply.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/record.h"

namespace tarvik::access {

namespace reason {
inline constexpr const char* kOwner = "owner";
inline constexpr const char* kPermission = "permission";
inline constexpr const char* kCollaboration = "collaboration";
inline constexpr const char* kGrant = "grant";
inline constexpr const char* kNone = "none";
}  // namespace reason

// A client card as the rules see it: its id and its owner. Read from the clients table, or
// handed over by the clients part from its own records.
struct Card {
    std::int64_t id = 0;
    std::optional<std::int64_t> owner_id;

    static constexpr std::string_view kTable = "clients";
    static constexpr auto fields() {
        return rec::fields(rec::field("id", &Card::id, rec::Key), rec::field("created_by_id", &Card::owner_id));
    }
};

// One card as one viewer sees it: whether its phone is hidden and what is said about the
// access to it.
struct CardView {
    std::optional<std::string> masked_phone;  // shown instead of the stored number; none: as stored
    bool phone_hidden = true;
    std::string contact_access = reason::kNone;
    // The rest stays empty for no viewer or an inactive one.
    std::optional<std::string> owner_name;
    std::optional<bool> can_decide_contact;
    std::optional<std::string> contact_request_status;  // only where the phone is hidden
    std::optional<std::string> contact_source;
    std::optional<std::string> contact_expires_at;
    std::optional<std::int64_t> contact_session_id;
};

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

// A grant row of one viewer on one card. A stored time counts only when it holds text: NULL
// and "" both mean "not set".
struct GrantRow {
    std::int64_t client_id = 0;
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::optional<std::string> revoked_at;
    std::optional<std::string> expires_at;
    std::string source;

    static constexpr std::string_view kTable = "client_contact_grants";
    static constexpr auto fields() {
        return rec::fields(rec::field("client_id", &GrantRow::client_id), rec::field("id", &GrantRow::id, rec::Key),
                           rec::field("user_id", &GrantRow::user_id),
                           rec::computed("revoked_at", &GrantRow::revoked_at, "NULLIF(revoked_at, '')", rec::Lenient),
                           rec::computed("expires_at", &GrantRow::expires_at, "NULLIF(expires_at, '')", rec::Lenient),
                           rec::field("source", &GrantRow::source, rec::Lenient));
    }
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

    static constexpr auto fields() {
        using R = ContactAccessInfo;
        return rec::fields(rec::field("access", &R::access), rec::field("can_view", &R::can_view),
                           rec::field("can_decide", &R::can_decide), rec::field("owner_id", &R::owner_id),
                           rec::field("owner_name", &R::owner_name), rec::field("request_status", &R::request_status),
                           rec::field("source", &R::source), rec::field("source_label", &R::source_label),
                           rec::field("expires_at", &R::expires_at), rec::field("expired", &R::expired),
                           rec::field("session_id", &R::session_id), rec::field("can_request", &R::can_request));
    }
};

}  // namespace tarvik::access
