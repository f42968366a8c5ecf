/*
 * Serializes the changes before touching the database, so a serialization failure leaves audit_log
 * without a row.
 */
#include "db/audit.h"

#include "core/time.h"

namespace tarvik {

Result<std::int64_t> write_audit_entry(db::Db& db, const AuditActor& actor, std::string_view entity_type,
                                       std::string_view entity_id, std::string_view action,
                                       const json::Json& changes) {
    std::string text;
    try {
        text = json::SortedJson(changes).dump();
    } catch (const std::exception& e) {
        return fail(ErrorKind::Serialization, e.what());
    }
    TRY(db.execute(
        "INSERT INTO audit_log (entity_type, entity_id, action, changes, user_id, user_ip, timestamp, shop_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        entity_type, entity_id, action, text, actor.user_id, actor.user_ip, now_rfc3339(), actor.shop_id));
    // Read directly after the insert, since another insert on this connection would replace the
    // value; that is why the caller's lock has to cover both.
    return db.last_insert_rowid();
}

}  // namespace tarvik
