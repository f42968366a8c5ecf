/*
 * Writes notification_log rows, reads both delivery logs back newest first, and deletes old rows
 * from both. Both lists pass their limit through log_limit, so a caller cannot ask for an
 * unbounded read. Pruning takes a text cutoff, made by log_cutoff, and compares it with the stored
 * creation times.
 */
#include "notify/logs.h"

#include <algorithm>

#include "core/time.h"
#include "db/record.h"

namespace tarvik::notify {

Result<std::int64_t> write_notification_log(db::Db& db, std::string_view channel, std::string_view kind,
                                            std::string_view entity_type, std::optional<std::int64_t> entity_id,
                                            std::string_view title, std::string_view body, std::string_view target,
                                            std::string_view status, std::string_view error,
                                            std::string_view data) {
    auto st = TRY(db.prepare_cached(
        "INSERT INTO notification_log\n"
        "             (channel, kind, entity_type, entity_id, title, body, target, status, error, created_at, data)\n"
        "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
    // Values are bound by position: the time made here is ?10 and data is ?11, so a new column
    // must be added at the same place in both lists.
    st.bind_all(channel, kind, entity_type, entity_id, title, body, target, status, error, now_rfc3339(), data);
    TRY(st.run());
    return db.last_insert_rowid();
}

std::int64_t log_limit(std::optional<std::int64_t> limit) {
    // The lower bound matters as much as the upper one, because SQLite reads a negative LIMIT as
    // no limit. So -1 and 0 give 1, and 1000 gives 200.
    return limit ? std::clamp<std::int64_t>(*limit, 1, 200) : 50;
}

Result<std::vector<NotificationLogRow>> list_notification_logs(db::Db& db, std::optional<std::int64_t> limit) {
    // json_type raises an error on malformed text, so json_valid stands before it. Anything but a
    // JSON object comes back as NULL, and the row is still listed.
    auto st = TRY(db.query(
        "SELECT id, channel, kind, entity_type, entity_id, title, body, target, status, error,\n"
        "                created_at,\n"
        "                CASE WHEN json_valid(data) AND json_type(data) = 'object' THEN data END\n"
        "         FROM notification_log ORDER BY id DESC LIMIT ?1",
        log_limit(limit)));
    return db::read_rows<NotificationLogRow>(st);
}

Result<std::vector<EmailLogRow>> list_email_logs(db::Db& db, std::optional<std::int64_t> limit) {
    auto st = TRY(db.query(
        "SELECT id, recipient, subject, entity_type, entity_id, status, error, created_at\n"
        "         FROM email_log ORDER BY id DESC LIMIT ?1",
        log_limit(limit)));
    return db::read_rows<EmailLogRow>(st);
}

Result<std::int64_t> prune_logs(db::Db& db, std::string_view cutoff) {
    // Times are compared as text, so the cutoff must have the same form as created_at. A row
    // stamped exactly at the cutoff stays.
    std::int64_t n = TRY(db.execute("DELETE FROM notification_log WHERE created_at < ?1", cutoff));
    n += TRY(db.execute("DELETE FROM email_log WHERE created_at < ?1", cutoff));
    return n;
}

std::string log_cutoff(std::chrono::system_clock::time_point now, std::chrono::seconds age) {
    return format_rfc3339(std::chrono::time_point_cast<SysTime::duration>(now - age));
}

}  // namespace tarvik::notify
