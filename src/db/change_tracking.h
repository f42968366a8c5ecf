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
#include <optional>
#include <string_view>
#include <utility>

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

// For a bulk insert into one synchronised table that numbers its rows itself, inside the
// caller's transaction with the connection held: it takes `count` numbers after the last one
// and hands them out in order with next(), each row's INSERT writing its own `sync_seq`. While
// it lives this connection's triggers are off, so those numbers stay and no trigger runs per
// row; that is only done when the table's triggers are the change-number ones alone, and
// otherwise they stay on and number the rows themselves (the numbers taken are then left
// unused). Other connections keep their triggers. The triggers come back on when it goes.
// The triggers of the clients' name keys and live counts are off with them: a caller writing
// clients writes each row's key in its INSERT and adds to the live counts itself
// (add_live_clients, db/name_keys.h) before it ends.
class BulkNumbering {
public:
    static Result<BulkNumbering> begin(Db& db, std::string_view table, std::int64_t count);
    BulkNumbering(BulkNumbering&& o) noexcept
        : db_(std::exchange(o.db_, nullptr)), next_(o.next_), end_(o.end_) {}
    BulkNumbering(const BulkNumbering&) = delete;
    BulkNumbering& operator=(const BulkNumbering&) = delete;
    BulkNumbering& operator=(BulkNumbering&&) = delete;
    ~BulkNumbering();

    // The next number taken; past the `count` taken, none.
    std::optional<std::int64_t> next() {
        if (next_ > end_) return std::nullopt;
        return next_++;
    }
    // Whether the rows keep the numbers they are given (the triggers are off).
    bool stamps() const { return db_ != nullptr; }
    // Gives back the numbers not taken, when no trigger took numbers after them.
    Status give_back_rest();

private:
    BulkNumbering(Db* db, std::int64_t first, std::int64_t last) : db_(db), next_(first), end_(last) {}
    Db* db_ = nullptr;  // the connection whose triggers are off
    std::int64_t next_ = 1, end_ = 0;
};

}  // namespace tarvik::db
