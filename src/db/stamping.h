#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/random.h"
#include "db/connection.h"
#include "db/tables.h"

namespace tarvik::db {

// Marks a synchronised record deleted, raises its revision and stamps time and device, so the
// deletion travels to other devices like any change. Only the tables that users delete from
// are accepted (SoftDeleted in db/tables.h); any other name is refused before it reaches SQL text.
Status soft_delete(Db& db, std::string_view table, std::int64_t id, std::string_view device_id);
// The same for a record's table, which the build refuses unless users delete from it.
template <class R>
Status soft_delete(Db& db, std::int64_t id, std::string_view device_id) {
    static_assert(table_is(R::kTable, SoftDeleted), "the record's table is not soft-deletable");
    return soft_delete(db, R::kTable, id, device_id);
}

// A new row's replication columns: a fresh UUID, revision 1, this device, one time in every
// stamp the record has.
template <class R>
void stamp_new(R& r, std::string_view device_id, const std::string& now) {
    r.record_uid = uuid_v4();
    r.updated_utc = now;
    r.revision = 1;
    r.device_id = std::string(device_id);
    r.deleted = false;
    if constexpr (requires { r.created_at; }) r.created_at = now;
    if constexpr (requires { r.updated_at; }) r.updated_at = now;
}
// A change's: the times and this device (the revision counts up in the UPDATE itself; a record
// whose updated_at is fixed keeps it, as its declaration leaves it out of the UPDATE).
template <class R>
void stamp_change(R& r, std::int64_t id, std::string_view device_id, const std::string& now) {
    r.id = id;
    r.updated_utc = now;
    r.device_id = std::string(device_id);
    if constexpr (requires { r.updated_at; }) r.updated_at = now;
}

}  // namespace tarvik::db
