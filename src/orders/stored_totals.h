#pragma once
// Builds before the amounts rule (orders/amounts) stored the sum of an order's lines as its
// total and the discount as it was typed, whatever the percentage said. Once per database, at
// start, every live order with lines whose stored total or discount differs from the rule is
// written again as an ordinary edit: a new change time, this device, the next revision and a
// change number, so peers receive the corrected figures once. An order that already agrees is
// not written, so a device that receives the corrected row, or corrects it itself, makes no
// further change; two devices correcting the same order keep the later version of it
// (last writer wins), which carries the same figures.
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/error.h"
#include "db/connection.h"

namespace tarvik {
struct AppState;
}

namespace tarvik::orders {

// Orders read and corrected under one hold of the database.
inline constexpr int kStoredTotalsBatch = 250;

struct StoredTotalsStep {
    std::int64_t last_id = 0;     // the last order looked at; the next step starts after it
    std::int64_t corrected = 0;   // orders written again in this step
    bool finished = false;        // no order after it: the pass is marked done
};

// Whether this database's pass has run to its end.
Result<bool> stored_totals_checked(db::Db& db);
// Looks at up to `limit` orders with lines after `after_id` in one transaction and writes those
// that differ; the step that finds fewer than `limit` marks the pass done in app_meta.
Result<StoredTotalsStep> correct_stored_totals_step(db::Db& db, std::string_view device_id, std::int64_t after_id,
                                                    int limit = kStoredTotalsBatch);
// Orders just copied from an older build's file (the legacy import) are looked at by the pass at
// the next start, though it ran on this database before.
Status recheck_stored_totals(db::Db& db);
// The whole pass on one connection (unless it is marked done); the orders written again.
Result<std::int64_t> correct_stored_totals(db::Db& db, std::string_view device_id);

// The one-shot background task "order_totals": the pass in steps, the database given back
// between them, so commands and sync go on meanwhile.
std::shared_ptr<void> start_stored_totals_task(const AppState& s);

}  // namespace tarvik::orders
