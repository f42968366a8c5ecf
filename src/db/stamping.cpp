/*
 * Deletes with a single UPDATE: time, device and id are bound, while the table name, which SQL
 * cannot bind, is formatted in after the catalogue check.
 */
#include "db/stamping.h"

#include <fmt/format.h>

#include "core/time.h"

namespace tarvik::db {

Status soft_delete(Db& db, std::string_view table, std::int64_t id, std::string_view device_id) {
    if (!table_is(table, SoftDeleted))
        return fail(ErrorKind::Other, fmt::format("таблица не поддерживает удаление: {}", table));
    std::string sql = fmt::format(
        "UPDATE {} SET deleted = 1, updated_utc = ?1,\n"
        "revision = revision + 1, device_id = ?2\n"
        "WHERE id = ?3 AND deleted = 0",
        table);
    int changed = TRY(db.execute(sql, now_rfc3339(), device_id, id));
    // Zero changed rows covers both an unknown id and a row already marked deleted.
    if (changed == 0) return std::unexpected(not_found(fmt::format("запись в {} не найдена: {}", table, id), table, id));
    return {};
}

}  // namespace tarvik::db
