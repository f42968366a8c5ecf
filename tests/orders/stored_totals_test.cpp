// Totals stored by builds before the amounts rule, corrected once at start: each order that
// differs is written again as one ordinary change, everything else is left as it was, and the
// pass does not run a second time.
#include <chrono>
#include <thread>

#include "db/change_tracking.h"
#include "orders/stored_totals.h"
#include "orders_app.h"
#include "state/task.h"

using namespace tarvik;
using json::Json;

namespace {

// The tests plant wrong totals with raw SQL, run the correction either directly or through its
// start task, and compare rows, revisions and the change counter with readings taken beforehand.
// The reading helpers that need the database take its lock themselves and let it go on return, so
// the tests close their own lock scope before calling them. A baseline is read after the planting,
// so that what the planting did to the counter is not put down to the correction.
class StoredTotals : public test::OrdersApp {
protected:
    // A failed read is recorded as a test failure and gives 0, so the empty result is not
    // dereferenced and the test runs on.
    std::int64_t seq() {
        auto db = lock_db(state());
        auto n = db::last_change_seq(*db);
        EXPECT_TRUE(n);
        return n ? *n : 0;
    }
    // "total discount revision device" of an order, and its change stamp and number apart.
    std::string figures(std::int64_t id) {
        // Two fixed decimals let the amounts be compared as text: 3101 with no discount at
        // revision 2 reads "3101.00 0.00 2 " and then the device. The blank that ends the printf
        // format is the separator before the revision.
        return text(fmt::format("SELECT printf('%.2f %.2f ', total_amount, discount_amount) || revision || ' ' || "
                                "device_id FROM orders WHERE id = {}",
                                id));
    }
    std::string stamp(std::int64_t id) {
        // The first test cuts this text at its first blank to get the number back, so the stamp
        // itself must hold no blank.
        return text(fmt::format("SELECT updated_utc || ' ' || sync_seq FROM orders WHERE id = {}", id));
    }
    // False also stands for a failed read, which is recorded as a failure as well; a loop waiting
    // on it then goes on to its deadline.
    bool checked() {
        auto db = lock_db(state());
        auto c = orders::stored_totals_checked(*db);
        EXPECT_TRUE(c);
        return c && *c;
    }
    // Revisions before the correction, in the order of the cases, so that index i means the same
    // order in each list.
    std::vector<std::int64_t> revision_;
};

TEST_F(StoredTotals, OrdersThatDifferFromTheRuleAreWrittenAgainOnceEachAndTheRestStayUntouched) {
    const std::string device = config_device_id(state());
    struct Case {
        const char* what;
        const char* input;
        const char* items;
        double old_total, old_discount;  // as an older build stored them
        const char* expected;            // total and discount afterwards; empty: not written
        bool remove = false;
    };
    // The rule adds lines and services, then takes off the discount. First case: 2 × 1000 + 301 +
    // 500 + 200 + 100 = 3101. Second: 5 % of 3300 is 165, which replaces the typed 100 and leaves
    // 3135. Third: 3 × 999.9 − 250.5 = 2749.2. The fourth already holds 4 × 250 + 100 = 1100. The
    // deleted order would come to 5100 by the rule, yet has to stay at 5000.
    const Case cases[] = {
        {"services left out", R"({"client_id":1,"delivery_cost":500,"lift_cost":200,"assembly_cost":100})",
         R"([{"custom_name":"Шкаф","quantity":2,"price":1000},{"custom_name":"Полка","quantity":1,"price":301}])",
         2301, 0, "3101.00 0.00"},
        {"a percentage stored as typed", R"({"client_id":1,"discount_percent":5,"discount_amount":100})",
         R"([{"custom_name":"Диван","quantity":1,"price":3300}])", 3300, 100, "3135.00 165.00"},
        {"a discount left out", R"({"client_id":1,"discount_amount":250.5})",
         R"([{"custom_name":"Стол","quantity":3,"price":999.9}])", 2999.7, 250.5, "2749.20 250.50"},
        {"already by the rule", R"({"client_id":1,"delivery_cost":100})",
         R"([{"custom_name":"Стул","quantity":4,"price":250}])", 1100, 0, ""},
        {"no lines: keeps its own total", R"({"client_id":1,"total_amount":777,"delivery_cost":100})", "null", 777,
         0, ""},
        {"deleted: keeps its total", R"({"client_id":1,"delivery_cost":100})",
         R"([{"custom_name":"Кровать","quantity":1,"price":5000}])", 5000, 0, "", true},
    };
    std::vector<std::int64_t> ids;
    for (const auto& c : cases) {
        // Both parts go in as raw JSON, so the text "null" becomes a null list of lines, not a
        // string.
        Json o = ok("create_order", fmt::format(R"({{"input":{},"items":{}}})", c.input, c.items));
        const std::int64_t id = o["id"].get<std::int64_t>();
        // Deleting comes before the raw update, so that the update has the last word on the device
        // and the stamp.
        if (c.remove) ok("delete_order", fmt::format(R"({{"id":{}}})", id));
        exec(fmt::format("UPDATE orders SET total_amount = {}, discount_amount = {}, device_id = 'old-build', "
                         "updated_utc = '2025-03-01T10:00:00.000000000Z' WHERE id = {}",
                         c.old_total, c.old_discount, id));
        ids.push_back(id);
    }
    std::vector<std::string> before_figures, before_stamps;
    for (auto id : ids) {
        before_figures.push_back(figures(id));
        before_stamps.push_back(stamp(id));
        revision_.push_back(count(fmt::format("SELECT revision FROM orders WHERE id = {}", id)));
    }
    // Read after the planting loop; read earlier, it could count changes that the correction did
    // not make.
    const std::int64_t seq_before = seq();

    std::int64_t corrected = 0;
    {
        // The inner scope gives the lock back before seq() and figures() go to the database again.
        auto db = lock_db(state());
        auto n = orders::correct_stored_totals(*db, device);
        ASSERT_TRUE(n) << n.error().display();
        corrected = *n;
    }
    EXPECT_EQ(corrected, 3);
    EXPECT_EQ(seq(), seq_before + 3) << "one change number per corrected order";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const Case& c = cases[i];
        // An empty expectation is a string whose first character is the terminator. Such an order
        // must match both of its earlier readings, so even a rewrite with equal amounts would
        // show.
        if (!*c.expected) {
            EXPECT_EQ(figures(ids[i]), before_figures[i]) << c.what;
            EXPECT_EQ(stamp(ids[i]), before_stamps[i]) << c.what;
            continue;
        }
        // Exactly one step of revision: an order at 1 before has to read 2 now, under the device
        // handed to the correction.
        EXPECT_EQ(figures(ids[i]), fmt::format("{} {} {}", c.expected, revision_[i] + 1, device)) << c.what;
        // The part after the blank is the change number; being above the baseline, it was given
        // out during the correction.
        EXPECT_GT(std::stoll(stamp(ids[i]).substr(stamp(ids[i]).find(' ') + 1)), seq_before) << c.what;
        EXPECT_GT(stamp(ids[i]), "2025-03-01") << c.what;
    }
    // The list shows what is stored.
    for (const auto& o : ok("list_orders"))
        if (o["id"] == ids[0]) {
            EXPECT_EQ(o["total_amount"], 3101);
        }

    // Done once: an old total written again afterwards (an older peer's edit) is not looked at.
    EXPECT_TRUE(checked());
    // 2301 differs from the rule's 3101 again, so a pass that still looked at orders would report
    // 1 here.
    exec(fmt::format("UPDATE orders SET total_amount = 2301 WHERE id = {}", ids[0]));
    const std::int64_t seq_after = seq();
    {
        auto db = lock_db(state());
        auto n = orders::correct_stored_totals(*db, device);
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, 0);
    }
    EXPECT_EQ(seq(), seq_after);
}

TEST_F(StoredTotals, TheStartTaskCorrectsManyOrdersInStepsAndMarksTheDatabase) {
    // 2,500 orders of an older build, each 2 × 50 with 50 of delivery, stored as 100.
    exec("WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 2500) "
         "INSERT INTO orders (record_uid, updated_utc, device_id, created_at, status_updated_at, client_id, "
         "total_amount, delivery_cost) SELECT 'old-' || k, '2025-01-01T00:00:00Z', 'old-build', '2025-01-01', "
         "'2025-01-01', 1, 100, 50 FROM n;"
         "INSERT INTO order_items (record_uid, updated_utc, device_id, quantity, order_id, price) "
         "SELECT 'line-' || id, '2025-01-01T00:00:00Z', 'old-build', 2, id, 50 FROM orders;");
    const std::int64_t seq_before = seq();
    // Were the mark already set, the wait below would end at once and prove nothing about the
    // task.
    ASSERT_FALSE(checked());
    auto task = orders::start_stored_totals_task(state());
    // A steady clock is not moved by changes to the system time. The 30 seconds are only a
    // ceiling; the loop ends soon after the mark appears.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!checked() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Tells a finished task from a deadline that ran out, before the figures are looked at.
    ASSERT_TRUE(checked());
    task.reset();
    // 2 × 50 + 50 = 150. A corrected row may not keep the old device, and each must stand at
    // revision 2, one step above what the insert left.
    EXPECT_EQ(count("SELECT COUNT(*) FROM orders WHERE total_amount = 150 AND device_id = 'old-build'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM orders WHERE total_amount = 150 AND revision = 2"), 2500);
    // Working in steps must not change the count: still one change number for each order.
    EXPECT_EQ(seq(), seq_before + 2500);
    EXPECT_EQ((*state().service_status->lock())["order_totals"].find("пересчитано заказов: 2500") != std::string::npos,
              true)
        << (*state().service_status->lock())["order_totals"];
}

}  // namespace
