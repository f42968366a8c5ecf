#include "orders/stored_totals.h"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "core/limits.h"
#include "core/log.h"
#include "core/time.h"
#include "db/app_meta.h"
#include "orders/amounts.h"
#include "state/task.h"

namespace tarvik::orders {

namespace {

// The value says which rule the stored figures follow; a later change of the rule names a new
// one, and the pass runs once more.
constexpr std::string_view kCheckedKey = "order_totals_rule";
constexpr std::string_view kRuleVersion = "1";

// The live lines' sum of each live order after ?1, in id order. The sum runs over the lines in
// the order their index gives them, as they were written.
constexpr std::string_view kOrdersWithLines =
    "SELECT o.id, o.total_amount, o.discount_amount, o.delivery_cost, o.lift_cost, o.assembly_cost, "
    "o.discount_percent, SUM(i.quantity * COALESCE(i.price, 0)) FROM orders o "
    "JOIN order_items i ON i.order_id = o.id AND i.deleted = 0 "
    "WHERE o.deleted = 0 AND o.id > ?1 GROUP BY o.id ORDER BY o.id LIMIT ?2";

// Written as an edit of the lines writes it (orders/lines_store).
constexpr std::string_view kWriteFigures =
    "UPDATE orders SET total_amount = ?1, discount_amount = ?2, updated_utc = ?3, revision = revision + 1, "
    "device_id = ?4 WHERE id = ?5";

// Figures that agree to the kopeck are left alone: a stored 3301.0000001 is not a new change.
bool differs(double stored, double rule) { return !std::isfinite(stored) || std::fabs(stored - rule) >= 0.005; }

}  // namespace

Result<bool> stored_totals_checked(db::Db& db) {
    auto v = TRY(get_app_meta(db, kCheckedKey));
    return v && *v == kRuleVersion;
}

Status recheck_stored_totals(db::Db& db) {
    TRY(db.execute("DELETE FROM app_meta WHERE key = ?1", kCheckedKey));
    return {};
}

Result<StoredTotalsStep> correct_stored_totals_step(db::Db& db, std::string_view device_id, std::int64_t after_id,
                                                    int limit) {
    StoredTotalsStep step{.last_id = after_id};
    const std::string now = now_rfc3339();
    auto tx = TRY(db::Transaction::begin(db));
    auto read = TRY(db.query(kOrdersWithLines, after_id, static_cast<std::int64_t>(limit)));
    // Written once the read is over, so the scan never meets a row it changed.
    struct Fix {
        std::int64_t id;
        double total, discount;
    };
    std::vector<Fix> fixes;
    int seen = 0;
    while (TRY(read.step())) {
        ++seen;
        step.last_id = read.col_int(0);
        const double stored_total = read.col_double(1), stored_discount = read.col_double(2);
        const OrderAmounts a = order_amounts({.items = read.col_double(7),
                                              .has_lines = true,
                                              .delivery = read.col_double(3),
                                              .lift = read.col_double(4),
                                              .assembly = read.col_double(5),
                                              .discount_amount = stored_discount,
                                              .discount_percent = read.col_double(6)});
        // Figures no edit could store (out of bounds) stay as they are.
        if (!std::isfinite(a.total) || std::fabs(a.total) > limits::kAmount || !std::isfinite(a.discount)) continue;
        if (!differs(stored_total, a.total) && !differs(stored_discount, a.discount)) continue;
        fixes.push_back({step.last_id, a.total, a.discount});
    }
    if (!fixes.empty()) {
        auto write = TRY(db.prepare(kWriteFigures));
        for (const Fix& f : fixes) {
            TRY(write.reset());
            write.bind_all(f.total, f.discount, now, device_id, f.id);
            TRY(write.run());
        }
        step.corrected = static_cast<std::int64_t>(fixes.size());
    }
    if (seen < limit) {
        TRY(set_app_meta(db, kCheckedKey, kRuleVersion));
        step.finished = true;
    }
    TRY(tx.commit());
    return step;
}

Result<std::int64_t> correct_stored_totals(db::Db& db, std::string_view device_id) {
    if (TRY(stored_totals_checked(db))) return 0;
    std::int64_t corrected = 0;
    StoredTotalsStep step;
    do {
        step = TRY(correct_stored_totals_step(db, device_id, step.last_id));
        corrected += step.corrected;
    } while (!step.finished);
    return corrected;
}

std::shared_ptr<void> start_stored_totals_task(const AppState& s) {
    return BackgroundTask::start(s, {.name = "order_totals"}, [s](TaskRun& run) -> TaskDue {
        // The device is read before the database is taken (the configuration comes second).
        const std::string device = config_device_id(s);
        std::int64_t corrected = 0;
        StoredTotalsStep step;
        while (!run.stopping()) {
            auto db = lock_db(s);
            auto checked = step.last_id == 0 ? stored_totals_checked(*db) : Result<bool>(false);
            if (checked && *checked) break;
            auto next = checked ? correct_stored_totals_step(*db, device, step.last_id)
                                : Result<StoredTotalsStep>(std::unexpected(checked.error()));
            if (!next) {
                // Tried again at the next start; nothing half-written stays (each step is one transaction).
                log_warn("суммы заказов не пересчитаны: {}", next.error().display());
                run.note("не выполнено: " + next.error().display());
                return std::nullopt;
            }
            step = *next;
            corrected += step.corrected;
            if (step.finished) break;
        }
        if (corrected > 0) log_debug("суммы заказов пересчитаны по правилу: {}", corrected);
        run.note(corrected > 0 ? fmt::format("пересчитано заказов: {}", corrected) : "");
        return std::nullopt;
    });
}

}  // namespace tarvik::orders
