#pragma once
// The local change sequence of the synchronised tables: every insert or update of one of their
// rows, whichever code path writes it, gives the row the next number of one counter in its
// column `sync_seq`. Replication exports rows in that order and a peer's cursor is a position
// in it, so a row is never passed over because of its time stamp or the device it came from.
//
// Besides the numbering this sets up the tables replication keeps its own state in:
// `sync_pending` (received rows that failed to apply, waiting for a retry or rejected),
// `sync_unresolved_refs` (references to rows that had not arrived yet) and `sync_stock_dirty`
// (stock levels to sum again from their movements), with the indexes that sum reads.
#include <cstdint>

#include "core/error.h"
#include "db/connection.h"

namespace tarvik::db {

// Adds what is missing, in one transaction; existing rows without a number get numbers in rowid
// order, table by table. Cheap when everything is in place. A synchronised table that does not
// exist is passed over.
Status ensure_change_tracking(Db& db);

// The number the last change took (0 before any); for tests and diagnostics.
Result<std::int64_t> last_change_seq(Db& db);
// For a bulk update that numbers its rows itself, last_change_seq + 1 onwards, in the same
// transaction (the update trigger leaves a row whose number the statement sets): counts the
// `n` numbers it took.
Status advance_change_seq(Db& db, std::int64_t n);

}  // namespace tarvik::db
