#pragma once
// The database side of replication: the changed rows of one synchronised table after a peer's
// cursor (export), received rows written by last-writer-wins (apply), the cursors of each peer
// (watermarks), rows kept for a later retry, and the sync journal.
//
// Every device numbers its own row changes (db/change_tracking.h): a local write and an applied
// row both take the next number. Export walks that order and the cursor is a position in it, so
// rows relayed from a third device, or stamped by a device with a slow clock, are never passed
// over.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json_fwd.h"
#include "db/connection.h"

namespace tarvik::sync {

inline constexpr std::size_t kBatchSize = 500;

// The synchronised tables in the order every walk over them takes (parents before children).
const std::vector<std::string>& sync_tables();
bool is_sync_table(std::string_view name);

struct ChangeBatch {
    std::vector<json::Json> rows;           // row objects, members in byte order of their names
    std::optional<std::string> next_since;  // the cursor after the last row; none when empty
    std::vector<std::int64_t> positions;    // each row's own place in the change numbers
};

struct ApplyOutcome {
    std::uint64_t applied = 0;
    std::uint64_t skipped = 0;  // the local copy is as new or newer
    std::uint64_t failed = 0;   // refused or not written; kept when it was an object, unless held back
    std::uint64_t waiting = 0;  // kept until another device gives a unique value a new one
    std::uint64_t deleted = 0;  // of the applied rows, the tombstones
    // Of the failed rows, those not kept because the peer's kept rows are at their cap: the
    // peer's cursor must not pass them, so that they come again.
    std::uint64_t held_back = 0;
    std::vector<std::string> errors;  // at most 16, in row order
};
// Adds the outcome of a later part of the same rows.
void add_outcome(ApplyOutcome& into, ApplyOutcome part);

// Received rows written under one hold of the database, at most: a batch is applied in parts
// of this size, each under a hold of its own.
inline constexpr std::size_t kApplyPartRows = 100;


// How many waiting rows, and apart from them how many rejected rows, are kept per peer; a
// further waiting row is held back, a further rejected one only reported.
inline constexpr std::int64_t kMaxKeptRowsPerPeer = 5000;

// Column names of `table` in declared order; empty for a table that does not exist.
Result<std::vector<std::string>> table_columns(db::Db& db, std::string_view table);

// At most kBatchSize rows of `table` after the cursor `since` (none: from the start). A cursor
// that does not name a position (an older form) starts from the start too; last-writer-wins
// makes the repeat harmless. References travel as the referenced row's record_uid; columns
// naming local users travel as null; the local change number does not travel.
Result<ChangeBatch> export_changes(db::Db& db, std::string_view table, const std::optional<std::string>& since);

// Writes the received rows of `table` in one transaction. A row is written when its
// updated_utc, read as one fixed-width UTC form, is later than the local copy's, or equal with a
// greater device_id; a row stamped more than a day ahead of this device's clock waits. Only the
// columns received change; columns naming local users keep their local value (null on insert).
// A reference to a row not yet here is kept and filled in when that row arrives. Each value is
// checked against its column's declared type first (sync/row_values.h). A unique value that
// another row holds here is settled by sync/unique_values.h; `own_device` is this device's id,
// the one that gives its own rows new values. Rows that fail are kept under `peer_id`: waiting
// for retry_pending, or rejected when their values can never be stored; waiting rows beyond
// kMaxKeptRowsPerPeer are held back instead (ApplyOutcome::held_back). Stock levels follow
// the movements (sync/stock_levels.h): with `settle` the levels the rows touched are summed
// again before the commit; a caller with more batches of the table to come passes false and
// settles with the last one.
Result<ApplyOutcome> apply_changes(db::Db& db, std::string_view table, const std::vector<json::Json>& rows,
                                   std::string_view peer_id, std::string_view own_device = {}, bool settle = true);

// The record_uids that rows of `table` (those from `from` up to `to`) carry and refer to, by the
// table they name (the rows' own first).
using References = std::vector<std::pair<std::string_view, std::vector<std::string>>>;
References references_of(std::string_view table, const std::vector<json::Json>& rows, std::size_t from = 0,
                         std::size_t to = SIZE_MAX);

// Looks the references up on `reader`, for the pages alone: the write's own look-ups then find
// them in memory. A failure only leaves pages unread.
void read_references(db::Db& reader, const References& refs);

// Applies again the waiting rows kept for `peer_id` (all tables, in table order); those that
// are written now, or lost to a newer local copy, are dropped from the list, and so are
// rejected ones that a newer local copy outdates. Then settles the stock levels.
Result<ApplyOutcome> retry_pending(db::Db& db, std::string_view peer_id, std::string_view own_device = {});

// The rows kept for one peer: how many, how many of them are rejected, and the first reasons
// ("table: reason", rejected ones first).
struct WaitingRows {
    std::string peer_id;
    std::int64_t rows = 0;
    std::int64_t rejected = 0;
    std::vector<std::string> reasons;
};
inline constexpr std::size_t kWaitingReasons = 3;
Result<std::vector<WaitingRows>> waiting_rows(db::Db& db);

// Drops what is kept for a removed peer: its kept rows and its cursors, so that, added again,
// it sends everything anew and nothing that was kept is lost.
Status forget_peer(db::Db& db, std::string_view peer_id);

Result<std::optional<std::string>> load_watermark(db::Db& db, std::string_view peer_id, std::string_view table);
Status store_watermark(db::Db& db, std::string_view peer_id, std::string_view table, std::string_view cursor);

struct SyncLogEntry {
    std::string direction;  // "out" or "in"
    std::string peer_id;
    std::string peer_name;
    std::string table_name;
    std::int64_t rows_sent = 0;
    std::int64_t rows_recv = 0;
    std::string status;  // "ok", "errors", "error"
    std::string detail;
};
Status write_sync_log(db::Db& db, const SyncLogEntry& e);
// Drops journal lines older than `days`.
Status prune_sync_log(db::Db& db, int days = 30);

// Normalised form of an ISO-8601 / RFC 3339 time for comparing: UTC, fixed width
// ("YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ"); a text that does not read as a time is returned unchanged.
std::string normalized_utc(std::string_view text);

}  // namespace tarvik::sync
