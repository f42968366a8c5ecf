// The start's correction of stored order totals over 100,000 orders with 300,000 lines whose
// totals an older build stored: the whole pass in its steps of 250 orders, against one
// bare UPDATE computing the same totals in SQL in one transaction, and the longest step, which
// is how long the pass holds the database at a time. Neither connection checkpoints its log
// inside a commit, as the program's main connection does not.
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "db/migrations.h"
#include "figures.h"
#include "order_seed.h"
#include "orders/stored_totals.h"
#include "program.h"

using namespace tarvik;
using tarvik::bench::Target;
using bench::must;

namespace {

constexpr int kRounds = 3;

// The rule in SQL, for the bare baseline only (the program computes it in orders/amounts).
constexpr std::string_view kBare =
    "UPDATE orders SET total_amount = t.total, discount_amount = t.discount, updated_utc = 'bare', "
    "revision = revision + 1, device_id = 'bare' FROM ("
    "  SELECT o.id, MAX(0, ROUND(s.items + o.delivery_cost + o.lift_cost + o.assembly_cost - "
    "    CASE WHEN o.discount_percent > 0 THEN ROUND(s.items * o.discount_percent) / 100 ELSE o.discount_amount END, 2)) "
    "    AS total, CASE WHEN o.discount_percent > 0 THEN ROUND(s.items * o.discount_percent) / 100 "
    "    ELSE o.discount_amount END AS discount "
    "  FROM orders o JOIN (SELECT order_id, SUM(quantity * COALESCE(price, 0)) AS items FROM order_items "
    "    WHERE deleted = 0 GROUP BY order_id) s ON s.order_id = o.id WHERE o.deleted = 0) t "
    "WHERE orders.id = t.id AND (ABS(orders.total_amount - t.total) >= 0.005 OR ABS(orders.discount_amount - t.discount) >= 0.005)";

void copy_db(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::remove(to);
    auto src = must(db::open_database(from.string()), "open seed");
    must(src.exec_batch(fmt::format("VACUUM INTO '{}'", to.string())), "copy");
}

}  // namespace

int main() {
    const auto dir = bench::fresh_dir();
    const auto seeded = dir / "seed.db";
    {
        auto db = must(db::open_database(seeded.string()), "open");
        bench::orders::seed(db);
    }
    double longest_step = 0;
    std::int64_t corrected = 0;
    auto times = bench::best_in_turns(
        kRounds, {[&] {
                      copy_db(seeded, dir / "bare.db");
                      auto db = must(db::open_database((dir / "bare.db").string()), "open bare");
                      sqlite3_wal_autocheckpoint(db.raw(), 0);
                      return bench::seconds_of([&] {
                          auto tx = must(db::Transaction::begin(db), "begin");
                          must(db.execute(kBare), "bare update");
                          must(tx.commit(), "commit");
                      });
                  },
                  [&] {
                      copy_db(seeded, dir / "pass.db");
                      auto db = must(db::open_database((dir / "pass.db").string()), "open pass");
                      // As in the program, whose log is checkpointed on a connection of its own
                      // outside the database lock (state/checkpoints), not inside a commit.
                      sqlite3_wal_autocheckpoint(db.raw(), 0);
                      corrected = 0;
                      return bench::seconds_of([&] {
                          orders::StoredTotalsStep step;
                          do {
                              const double s = bench::seconds_of([&] {
                                  step = must(orders::correct_stored_totals_step(db, "bench", step.last_id), "step");
                              });
                              longest_step = std::max(longest_step, s);
                              corrected += step.corrected;
                          } while (!step.finished);
                      });
                  }});
    bench::ratio_line(fmt::format("stored totals corrected at start, 100,000 orders ({} written again)", corrected),
                      times[1], "one bare UPDATE in one transaction", times[0], Target::at_most(3));
    bench::figure_line("stored totals: the longest hold of the database (one step of 250 orders)",
                       bench::duration_text(longest_step), longest_step * 1e3, Target::at_most(50, " ms"));
    return bench::any_failed() ? 1 : 0;
}
