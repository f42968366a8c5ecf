#pragma once
// Values that must stay unique besides record_uid, when two devices made the same one apart.
//
// A clash has one winner on every device: the row created earlier (created_at, then the smaller
// record_uid). The device that created the losing row gives it a new value as an ordinary newer
// change (an order the next free number of its prefix, any other value the first free "-2",
// "-3", ... suffix); every other device keeps the row it cannot write yet as waiting until that
// change arrives. The creator of an order is the device of its first status-history line (the
// creation line, which no later edit restamps); of any other row, the device of its last change,
// as no other trace of its creator travels.
// A prefix's counter row is not renamed but merged: the smaller record_uid stays and the counter
// is the maximum of both.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_fwd.h"
#include "db/connection.h"

namespace tarvik::sync {

enum class UniqueMerge { Suffix, OrderNumber, CounterMax };

struct UniqueColumn {
    std::string_view table, column;
    UniqueMerge merge;
};

// The column with a merge rule that a failed write of `table` names, or none.
const UniqueColumn* clashing_column(std::string_view table, const AppError& e);

// Whether the column of `table` merges as the maximum of the local and the received value.
bool merges_as_maximum(std::string_view table, std::string_view column);

enum class ClashStep {
    Retry,   // the local loser has its new value now: write the received row again
    Merged,  // the received row was merged into the local one
    Wait,    // the received row waits for a new value made elsewhere
    Unsettled,
};
struct ClashResult {
    ClashStep step = ClashStep::Unsettled;
    std::string reason;  // for Wait
};

// After the write of `row` failed on `column`. `own_device` is this device's id (empty: never
// renames here). Errors give up the batch.
Result<ClashResult> settle_clash(db::Db& db, const UniqueColumn& column, const json::Json& row,
                                 std::string_view own_device);

// A received counter older than the local copy still raises the local counter.
Status raise_counter(db::Db& db, std::string_view table, const json::Json& row);

}  // namespace tarvik::sync
