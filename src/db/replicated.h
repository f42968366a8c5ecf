#pragma once
// The columns every synchronised table carries right after `id`: read and written the same way
// for every record of such a table.
#include <iterator>

#include "core/json.h"
#include "db/rows.h"

namespace tarvik::db {

// Columns 0 to 5 of a row: id, record_uid, updated_utc, revision, device_id, deleted.
template <class R>
Status read_replicated_head(const Statement& st, R& r) {
    r.id = TRY(rows::integer(st, 0));
    r.record_uid = TRY(rows::text(st, 1));
    r.updated_utc = TRY(rows::text(st, 2));
    r.revision = TRY(rows::integer(st, 3));
    r.device_id = TRY(rows::text(st, 4));
    r.deleted = rows::flag(st, 5);
    return {};
}

// A record's JSON fields: the same six members first, in that order, then the record's own.
template <class R>
json::FieldList<R> replicated_then(json::FieldList<R> own) {
    using json::field;
    json::FieldList<R> all = {field("id", &R::id),         field("record_uid", &R::record_uid),
                              field("updated_utc", &R::updated_utc), field("revision", &R::revision),
                              field("device_id", &R::device_id),     field("deleted", &R::deleted)};
    all.insert(all.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
    return all;
}

}  // namespace tarvik::db
