// The four reports over a small fixture with known totals: completed orders and paid sales, deleted rows
// skipped, orders without a trade point, the inclusive end day, local days, the default periods,
// the limit, and the routes with their statuses.
#include <cstdlib>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "catalog/catalog_app.h"
#include "reports/queries.h"

using namespace tarvik;
using json::Json;

namespace {

// Runs a scope in the given POSIX time zone (no zone files needed), then restores the one before.
class LocalZone {
public:
    // The old value is copied before setenv, which may invalidate the pointer getenv gave. In a
    // POSIX zone the sign is reversed: "<+03>-3" is three hours east of UTC. The zone belongs to
    // the whole process, so scopes must nest and not run side by side in threads.
    explicit LocalZone(const char* zone) {
        if (const char* was = std::getenv("TZ")) saved_ = was;
        setenv("TZ", zone, 1);
        tzset();
    }
    // A TZ that was not set is removed again, since one set to some value is a different state.
    // tzset makes the C library take up the change.
    ~LocalZone() {
        if (saved_) setenv("TZ", saved_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> saved_;
};

// Orders go straight into the tables, so that a test can choose stamps, statuses and totals
// freely, while the reports are read through the application's own commands.
class Reports : public test::CatalogApp {
protected:
    void SetUp() override {
        CatalogApp::SetUp();
        owner();
        north_ = make_shop("Север");
        south_ = make_shop("Юг");
        gone_ = make_shop("Закрытая");
        // Only the flag changes: the row and its name stay, which is what lets the revenue report
        // still name this trade point.
        exec(fmt::format("UPDATE shops SET deleted = 1 WHERE id = {}", gone_));
        // The ids are fixed at 1 and 2 so that order lines and expected rows can refer to them;
        // tests that add products go on from 3.
        exec("INSERT INTO products (id, record_uid, updated_utc, device_id, name, article, created_at, updated_at) "
             "VALUES (1, 'p1', 't', 'd', 'Стул', 'A-1', 't', 't'), (2, 'p2', 't', 'd', 'Стол', 'A-2', 't', 't')");
    }
    // An order row written straight, with its lines as (product or 0, quantity, price).
    std::int64_t order(std::optional<std::int64_t> shop, const std::string& created, double total,
                       const std::string& status = "completed", bool deleted = false,
                       std::vector<std::tuple<std::int64_t, int, double>> lines = {}) {
        // The lock is held until the function returns, so an order and its lines are written
        // together.
        auto db = lock_db(state());
        // The counter runs on across the tests of the process, so no two orders share a record_uid
        // or an order number.
        static int n = 0;
        ++n;
        // The creation stamp also serves as the status stamp. The total is stored as given and is
        // not worked out from the lines, so a test may pass 0 and still have lines with a price.
        auto r = db->execute(
            "INSERT INTO orders (record_uid, updated_utc, device_id, deleted, order_number, status, created_at, "
            "status_updated_at, total_amount, client_id, shop_id) VALUES (?1, 't', 'd', ?2, ?1, ?3, ?4, ?4, ?5, 1, ?6)",
            fmt::format("o{}", n), deleted, status, created, total, shop);
        EXPECT_TRUE(r) << r.error().display();
        // Taken before the lines are inserted, because each insert replaces the connection's last
        // row id.
        const std::int64_t id = db->last_insert_rowid();
        for (auto [product, qty, price] : lines) {
            auto l = db->execute(
                "INSERT INTO order_items (record_uid, updated_utc, device_id, order_id, product_id, quantity, price) "
                "VALUES (?1, 't', 'd', ?2, ?3, ?4, ?5)",
                fmt::format("l{}-{}", id, product), id,
                product ? std::optional<std::int64_t>(product) : std::nullopt, qty, price);
            EXPECT_TRUE(l) << l.error().display();
        }
        return id;
    }
    Json report(const char* name, const Json& args) { return ok(name, args.dump()); }
    // As a member it is set before SetUp runs and restored when the fixture is destroyed. A
    // LocalZone inside a test nests in it and comes back to UTC.
    LocalZone utc_{"UTC0"};  // the fixture's stamps are written for days in UTC
    std::int64_t north_ = 0, south_ = 0, gone_ = 0;
};

// The period stops in the middle of the month, so orders on the 15th and the 16th can show on
// which side of the end they fall.
const Json kMarch = {{"dateFrom", "2025-03-01"}, {"dateTo", "2025-03-15"}};

TEST_F(Reports, RevenueByTradePoint) {
    // Север gets 300 + 100 = 400 and Юг 200.5 + 50 = 250.5. The order without a trade point and
    // the one of the unknown point 999 fall into one row, 40 + 5 = 45. Rows come by falling total,
    // so the deleted point with 10 is last.
    order(north_, "2025-03-01T08:00:00+00:00", 300);
    order(north_, "2025-03-15T23:59:59+00:00", 100);  // the end day counts whole
    order(south_, "2025-03-10T12:00:00+00:00", 200.5);
    order(south_, "2025-03-11T12:00:00+00:00", 50, "paid");  // a sale the journal import wrote
    order(std::nullopt, "2025-03-02T12:00:00+00:00", 40);
    order(gone_, "2025-03-03T12:00:00+00:00", 10);    // a deleted trade point keeps its name, marked
    order(999, "2025-03-03T12:00:00+00:00", 5);       // one that does not exist has none
    // None of these four may count: one is pending, one is deleted, one falls on the first instant
    // after the period and one on the last second of February. Each is worth 1000, so one let in
    // would show clearly in the total.
    order(north_, "2025-03-04T12:00:00+00:00", 1000, "pending");
    order(north_, "2025-03-04T12:00:00+00:00", 1000, "completed", true);
    order(north_, "2025-03-16T00:00:00+00:00", 1000);
    order(north_, "2025-02-28T23:59:59+00:00", 1000);

    Json rows = report("revenue_report", kMarch);
    // Comparing the text also fixes the order of the keys, the form 400.0 for a whole amount, and
    // that the deleted mark is present only where it applies.
    EXPECT_EQ(rows.dump(), R"j([{"shop__name":"Север","total":400.0},{"shop__name":"Юг","total":250.5},)j"
                           R"j({"shop__name":"(без точки)","total":45.0},)j"
                           R"j({"shop__name":"Закрытая","total":10.0,"shop__deleted":true}])j");
    Json one = kMarch;
    one["shopId"] = south_;
    EXPECT_EQ(report("revenue_report", one).dump(), R"([{"shop__name":"Юг","total":250.5}])");
    // A deleted trade point can still be asked for by its id and keeps its mark.
    one["shopId"] = gone_;
    EXPECT_EQ(report("revenue_report", one).dump(), R"([{"shop__name":"Закрытая","total":10.0,"shop__deleted":true}])");
    // REST answers the same rows.
    EXPECT_EQ(rest("GET", "/api/reports/revenue?date_from=2025-03-01&date_to=2025-03-15",
                   token_for("owner", test::kOwnerPassword))
                  .body,
              rows.dump());
    // A period that ends before it starts gives an empty list, not an error.
    Json later = {{"dateFrom", "2025-03-20"}, {"dateTo", "2025-03-01"}};
    EXPECT_EQ(report("revenue_report", later), Json::array());
    // Equal revenues by name, numbers in names as numbers, whatever order the points were made in.
    for (const char* name : {"Точка №2", "Точка №10", "Точка №1"}) order(make_shop(name), "2025-04-02T12:00:00+00:00", 70);
    // Compared as plain text, №10 would come before №2. The points are created as 2, 10, 1, so the
    // expected order cannot come from their ids.
    EXPECT_EQ(report("revenue_report", Json{{"dateFrom", "2025-04-01"}, {"dateTo", "2025-04-30"}}).dump(),
              R"([{"shop__name":"Точка №1","total":70.0},{"shop__name":"Точка №2","total":70.0},)"
              R"({"shop__name":"Точка №10","total":70.0}])");
}

TEST_F(Reports, TopProductsSumQuantityTimesPrice) {
    // Стул sells 3 + 1 = 4 for 3 × 100 + 1 × 120 = 420. The lines without a product make one row,
    // 1 + 2 = 3 for 50 + 20 = 70. The order totals are 0, so these amounts can only come from the
    // lines.
    order(north_, "2025-03-05T10:00:00+00:00", 0, "completed", false, {{1, 3, 100}, {0, 1, 50}});
    order(south_, "2025-03-06T10:00:00+00:00", 0, "completed", false, {{1, 1, 120}, {2, 2, 500}, {0, 2, 10}});
    // If these 50 pieces counted, Стол would lead the list; the order is pending, so they do not.
    order(south_, "2025-03-06T10:00:00+00:00", 0, "pending", false, {{2, 50, 1}});
    const std::int64_t with_deleted_line = order(north_, "2025-03-07T10:00:00+00:00", 0, "completed", false, {{2, 9, 1}});
    // The order itself stays completed and only its line is deleted, so the line's own flag has to
    // be checked as well.
    exec(fmt::format("UPDATE order_items SET deleted = 1 WHERE order_id = {}", with_deleted_line));

    Json rows = report("top_products_report", kMarch);
    // The rows stand by quantity and not by amount: Стол has the largest amount, 1000, but only 2
    // pieces, and comes last.
    EXPECT_EQ(rows.dump(), R"([{"product_name":"Стул","article":"A-1","quantity":4,"total_amount":420.0},)"
                           R"({"product_name":"","article":"","quantity":3,"total_amount":70.0},)"
                           R"({"product_name":"Стол","article":"A-2","quantity":2,"total_amount":1000.0}])");
    // A limit of zero or below is not taken literally: all three rows come back, neither an empty
    // list nor an error.
    for (int limit : {0, -5}) {
        Json a = kMarch;
        a["limit"] = limit;
        EXPECT_EQ(report("top_products_report", a).size(), 3u) << limit;
    }
    Json a = kMarch;
    a["limit"] = 1;
    EXPECT_EQ(report("top_products_report", a).size(), 1u);
    // More than ten products: ten without a limit, all with a larger one.
    for (int i = 3; i <= 14; ++i) {
        exec(fmt::format("INSERT INTO products (id, record_uid, updated_utc, device_id, name, article, created_at, "
                         "updated_at) VALUES ({0}, 'p{0}', 't', 'd', 'P{0}', 'a{0}', 't', 't')",
                         i));
        // Twelve products with one piece each join the three rows above, which makes 15.
        order(north_, "2025-03-08T10:00:00+00:00", 0, "completed", false, {{i, 1, 1}});
    }
    EXPECT_EQ(report("top_products_report", kMarch).size(), 10u);
    a["limit"] = 25;
    EXPECT_EQ(report("top_products_report", a).size(), 15u);
}

TEST_F(Reports, DaysAreLocalCalendarDays) {
    {
        // 22:30 UTC on 14 March is 01:30 on the 15th three hours east of UTC.
        LocalZone east("<+03>-3");
        order(north_, "2025-03-14T22:30:00+00:00", 100);
        // 08:00 UTC is 11:00 three hours east, still the 14th. The nine digits of fraction must
        // not keep the stamp from being read.
        order(south_, "2025-03-14T08:00:00.123456789+00:00", 50);
        order(std::nullopt, "2025-03-10T08:00:00+00:00", 7);
        EXPECT_EQ(report("revenue_trend_report", kMarch).dump(),
                  R"([{"date":"2025-03-10","amount":7.0,"count":1},{"date":"2025-03-14","amount":50.0,"count":1},)"
                  R"({"date":"2025-03-15","amount":100.0,"count":1}])");
        // As a single local day, the 15th holds just the order stamped 22:30 UTC on the 14th.
        const Json ides = {{"dateFrom", "2025-03-15"}, {"dateTo", "2025-03-15"}};
        EXPECT_EQ(report("revenue_report", ides).dump(), R"([{"shop__name":"Север","total":100.0}])");
    }
    {
        // Five hours west the same stamps fall on the 14th, and 03:00 UTC on the 16th is the 15th.
        LocalZone west("<-05>5");
        order(north_, "2025-03-16T03:00:00+00:00", 1);
        // The orders of the first block are still there and only the zone has changed: 22:30 UTC
        // is now 17:30 and 08:00 is 03:00, both on the 14th, so 100 + 50 = 150 in two orders.
        EXPECT_EQ(report("revenue_trend_report", {{"dateFrom", "2025-03-14"}, {"dateTo", "2025-03-15"}}).dump(),
                  R"([{"date":"2025-03-14","amount":150.0,"count":2},{"date":"2025-03-15","amount":1.0,"count":1}])");
    }
}

TEST_F(Reports, AnOrderOfTheDaysLastInstantCountsOnThatDay) {
    // 20:59:59.999… UTC is the last instant of 14 March three hours east; a rounded fraction
    // would carry each of these into the 15th.
    LocalZone east("<+03>-3");
    // The forms vary on purpose: four to nine digits of fraction, Z or an offset, a space in place
    // of the T. The one at 23:59:59.999999+03:00 is the same instant as the first. Rounded to
    // milliseconds, even .9996 would become the next full second.
    const char* const stamps[] = {
        "2025-03-14T20:59:59.999999+00:00", "2025-03-14T20:59:59.999999999+00:00", "2025-03-14T20:59:59.9996Z",
        "2025-03-14T23:59:59.999999+03:00", "2025-03-14 20:59:59.9999999+00:00",
    };
    for (const char* stamp : stamps) order(north_, stamp, 10, "completed", false, {{1, 1, 10}});
    order(north_, "2025-03-14T21:00:00+00:00", 1);  // the first instant of the 15th
    const Json day = {{"dateFrom", "2025-03-14"}, {"dateTo", "2025-03-14"}};
    // Five orders of 10 make 50. The order worth 1 would turn this into 51 if the end of the day
    // were taken too late.
    EXPECT_EQ(report("revenue_report", day).dump(), R"([{"shop__name":"Север","total":50.0}])");
    EXPECT_EQ(report("top_products_report", day).dump(),
              R"([{"product_name":"Стул","article":"A-1","quantity":5,"total_amount":50.0}])");
    EXPECT_EQ(report("revenue_trend_report", {{"dateFrom", "2025-03-14"}, {"dateTo", "2025-03-15"}}).dump(),
              R"([{"date":"2025-03-14","amount":50.0,"count":5},{"date":"2025-03-15","amount":1.0,"count":1}])");
}

TEST_F(Reports, TheSummaryCountsEveryStatusAndRevenueOfCompletedOrdersAndPaidSales) {
    // With no orders the counts are 0, the revenue is 0.0 and the status groups are empty objects,
    // not null.
    EXPECT_EQ(report("dashboard_summary_report", Json::object()).dump(),
              R"({"total_orders":0,"total_leads":0,"total_clients":0,"total_revenue":0.0,"orders_by_status":{},"leads_by_status":{}})");
    // Four orders count in every status, as the deleted one is left out. Revenue takes only the
    // completed 300 and the paid 45, which makes 345. These stamps count without any dates given,
    // so the summary does not fall back to the current month.
    order(north_, "2025-03-01T08:00:00+00:00", 300);
    order(north_, "2025-03-01T08:00:00+00:00", 1000, "cancelled");
    order(south_, "2025-03-01T08:00:00+00:00", 20, "pending");
    order(south_, "2025-03-01T08:00:00+00:00", 5000, "completed", true);
    order(north_, "2025-03-01T09:00:00+00:00", 45, "paid");
    // The third lead is deleted just below, which leaves one new and one won, both in the northern
    // point.
    exec(fmt::format("INSERT INTO leads (record_uid, updated_utc, device_id, full_name, phone, status, shop_id, created_at, "
                     "updated_at) VALUES ('l1', 't', 'd', 'a', '1', 'new', {0}, 't', 't'), "
                     "('l2', 't', 'd', 'b', '2', 'won', {0}, 't', 't'), ('l3', 't', 'd', 'c', '3', 'new', {1}, 't', 't')",
                     north_, south_));
    exec("UPDATE leads SET deleted = 1 WHERE record_uid = 'l3'");
    card("Анна", "+79120000001", std::nullopt, north_);
    Json all = report("dashboard_summary_report", Json::object());
    EXPECT_EQ(all["total_orders"], 4);
    EXPECT_EQ(all["total_leads"], 2);
    EXPECT_EQ(all["total_clients"], 1);
    EXPECT_EQ(all["total_revenue"], 345.0);
    EXPECT_EQ(all["orders_by_status"], (Json{{"cancelled", 1}, {"completed", 1}, {"paid", 1}, {"pending", 1}}));
    EXPECT_EQ(all["leads_by_status"], (Json{{"new", 1}, {"won", 1}}));
    // In the south only the pending order remains: the completed one is deleted, so revenue is
    // 0.0, and the leads left and the client belong to the north.
    Json south = report("dashboard_summary_report", {{"shopId", south_}});
    EXPECT_EQ(south.dump(), R"({"total_orders":1,"total_leads":0,"total_clients":0,"total_revenue":0.0,)"
                            R"("orders_by_status":{"pending":1},"leads_by_status":{}})");
    auto db = lock_db(state());
    // The function is called directly because the report command gives no way to pass a table
    // name. An unknown name has to come back as an error.
    auto bad = reports::status_counts(*db, "clients; DROP TABLE orders", std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "неизвестная таблица для сводки статусов");
}

TEST_F(Reports, DefaultPeriodsEndOnTheLocalToday) {
    using namespace std::chrono;
    const year_month_day ides{year{2025}, month{3}, day{15}};
    using P = std::pair<std::string, std::string>;
    // With the last argument false the period starts on the first of the month. With true it
    // starts 30 days back: 15 March less 15 days is 28 February, and 15 more is the 13th.
    EXPECT_EQ(reports::report_date_range_on(ides, std::nullopt, std::nullopt, false), (P{"2025-03-01", "2025-03-15"}));
    EXPECT_EQ(reports::report_date_range_on(ides, std::nullopt, std::nullopt, true), (P{"2025-02-13", "2025-03-15"}));
    // A blank date counts as missing and spaces around a given one are trimmed.
    EXPECT_EQ(reports::report_date_range_on(ides, "   ", " 2025-03-10 ", false), (P{"2025-03-01", "2025-03-10"}));
    // Text that is no date passes through unchanged: this step does not check it.
    EXPECT_EQ(reports::report_date_range_on(ides, "abc", std::nullopt, false), (P{"abc", "2025-03-15"}));

    // Fourteen hours east and eleven west of UTC, one of the two local dates differs from the
    // UTC one at any hour: both defaults end on the local today.
    for (const char* zone : {"<+14>-14", "<-11>11"}) {
        // At +14 the local date is ahead of UTC from 10:00 UTC on; at -11 it is behind until 11:00
        // UTC. Together they cover the whole day.
        LocalZone local(zone);
        const std::string today = text("SELECT date('now', 'localtime')");
        EXPECT_EQ(reports::report_date_range(std::nullopt, std::nullopt, false).second, today) << zone;
        EXPECT_EQ(reports::report_date_range(std::nullopt, std::nullopt, true).second, today) << zone;
    }

    // Without arguments the revenue report covers this month.
    const std::string now = text("SELECT strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now')");
    order(north_, now, 12);
    // The start of the last local day of the previous month, turned back into UTC for the stamp.
    // Its 99 must stay out, so the total below is 12.
    order(north_, text("SELECT strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', 'localtime', 'start of month', '-1 day', 'utc')"), 99);
    EXPECT_EQ(report("revenue_report", Json::object()).dump(), R"([{"shop__name":"Север","total":12.0}])");
    ok("logout");
    EXPECT_FALSE(call("revenue_report").ok);  // a signed-in user only
}

TEST_F(Reports, RoutesReadTheWholeQuery) {
    order(north_, "2025-03-05T10:00:00+00:00", 300, "completed", false, {{1, 1, 300}});
    const std::string token = token_for("owner", test::kOwnerPassword);
    struct Case {
        std::string target;
        bool with_token;
        int status;
        const char* body;  // exact when it starts with '[' or '{', else the beginning
    };
    // An unknown parameter is ignored, but a repeated shop_id and a limit that is empty or not a
    // number are refused with 400. The summary refuses a bad limit too. Without a token each of
    // the four routes answers 401.
    const Case cases[] = {
        {"/api/reports/revenue?date_from=2025-03-01&date_to=2025-03-31", true, 200, R"([{"shop__name":"Север","total":300.0}])"},
        {"/api/reports/revenue?date_from=2025-03-01&date_to=2025-03-31&foo=1", true, 200, R"([{"shop__name":"Север","total":300.0}])"},
        {"/api/reports/revenue?shop_id=1&shop_id=2", true, 400, "Failed to deserialize query string: "},
        {"/api/reports/top-products?limit=abc", true, 400, "Failed to deserialize query string: "},
        {"/api/reports/top-products?limit=", true, 400, "Failed to deserialize query string: "},
        {"/api/reports/top-products?date_from=2025-03-01&date_to=2025-03-31", true, 200,
         R"([{"product_name":"Стул","article":"A-1","quantity":1,"total_amount":300.0}])"},
        {"/api/reports/revenue-trend?date_from=2025-03-01&date_to=2025-03-31", true, 200, R"([{"date":"2025-03-05","amount":300.0,"count":1}])"},
        {"/api/reports/mobile-summary?date_from=2020-01-01", true, 200, R"({"total_orders":1,)"},
        {"/api/reports/mobile-summary?limit=abc", true, 400, "Failed to deserialize query string: "},
        {"/api/reports/revenue", false, 401, R"({"error")"},
        {"/api/reports/top-products", false, 401, R"({"error")"},
        {"/api/reports/revenue-trend", false, 401, R"({"error")"},
        {"/api/reports/mobile-summary", false, 401, R"({"error")"},
    };
    for (const auto& c : cases) {
        auto r = rest("GET", c.target, c.with_token ? token : "", std::nullopt);
        EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
        EXPECT_TRUE(r.body.starts_with(c.body)) << c.target << ": " << r.body;
    }
    // Blank dates take the default period, like no query at all.
    EXPECT_EQ(rest("GET", "/api/reports/revenue?date_from=&date_to=", token, std::nullopt).body,
              rest("GET", "/api/reports/revenue", token, std::nullopt).body);
}

}  // namespace
