#pragma once
// The notification log (one row per channel of each notice) and the reading of both logs.
// The e-mail log's rows are written by notify/mail.h's write_email_log. Rows are only added;
// rows older than the kept age are pruned.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record.h"
#include "db/connection.h"

namespace tarvik::notify {

struct NotificationLogRow {
    std::int64_t id = 0;
    std::string channel, kind, entity_type;
    std::optional<std::int64_t> entity_id;
    std::string title, body, target, status, error, created_at;
    // The notice's own values the page composes the title from; none for rows written before
    // they were kept (the page shows `title`).
    std::optional<rec::RawJson> data;

    static constexpr auto fields() {
        using R = NotificationLogRow;
        using rec::field;
        return rec::fields(field("id", &R::id), field("channel", &R::channel), field("kind", &R::kind),
                           field("entityType", &R::entity_type), field("entityId", &R::entity_id),
                           field("title", &R::title), field("body", &R::body), field("target", &R::target),
                           field("status", &R::status), field("error", &R::error),
                           field("createdAt", &R::created_at), field("data", &R::data));
    }
};

struct EmailLogRow {
    std::int64_t id = 0;
    std::string recipient, subject, entity_type;
    std::optional<std::int64_t> entity_id;
    std::string status, error, created_at;

    static constexpr auto fields() {
        using R = EmailLogRow;
        using rec::field;
        return rec::fields(field("id", &R::id), field("recipient", &R::recipient), field("subject", &R::subject),
                           field("entityType", &R::entity_type), field("entityId", &R::entity_id),
                           field("status", &R::status), field("error", &R::error),
                           field("createdAt", &R::created_at));
    }
};

// How long rows are kept.
inline constexpr std::chrono::hours kLogKeepAge{24 * 180};

Result<std::int64_t> write_notification_log(db::Db& db, std::string_view channel, std::string_view kind,
                                            std::string_view entity_type, std::optional<std::int64_t> entity_id,
                                            std::string_view title, std::string_view body, std::string_view target,
                                            std::string_view status, std::string_view error,
                                            std::string_view data = "{}");

// Missing: 50; clamped to 1..200.
std::int64_t log_limit(std::optional<std::int64_t> limit);
// Newest first.
Result<std::vector<NotificationLogRow>> list_notification_logs(db::Db& db, std::optional<std::int64_t> limit);
Result<std::vector<EmailLogRow>> list_email_logs(db::Db& db, std::optional<std::int64_t> limit);

// Deletes the rows of both logs written before `cutoff` (RFC 3339 UTC text); the count removed.
Result<std::int64_t> prune_logs(db::Db& db, std::string_view cutoff);
// The cutoff `age` before now, in the form the rows carry.
std::string log_cutoff(std::chrono::system_clock::time_point now, std::chrono::seconds age);

}  // namespace tarvik::notify
