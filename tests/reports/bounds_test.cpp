// Report sums over rows no input could make now (written by an older version, or arriving from
// another installation): a sum that would wrap or overflow is refused with a clear text on both
// roads, never answered as null, 0 or the engine's own message.
#include <fmt/format.h>

#include "catalog/catalog_app.h"
#include "core/time.h"

using namespace tarvik;
using json::Json;

namespace {

constexpr const char* kTooLarge = "итог отчёта слишком велик для подсчёта";

class ReportBounds : public test::CatalogApp {
protected:
    void SetUp() override {
        CatalogApp::SetUp();
        owner();
        token_ = token_for("owner", test::kOwnerPassword);
        exec("INSERT INTO products (id, record_uid, updated_utc, device_id, name, article, created_at, updated_at) "
             "VALUES (1, 'p1', 't', 'd', 'Стул', 'A-1', 't', 't')");
    }
    // A completed order of today written straight, with one line of the product.
    void order(double total, std::int64_t quantity = 0, double price = 0) {
        static int n = 0;
        ++n;
        auto db = lock_db(state());
        auto r = db->execute(
            "INSERT INTO orders (record_uid, updated_utc, device_id, order_number, status, created_at, "
            "status_updated_at, total_amount, client_id) VALUES (?1, 't', 'd', ?1, 'completed', ?2, ?2, ?3, 1)",
            fmt::format("o{}", n), now_rfc3339(), total);
        ASSERT_TRUE(r) << r.error().display();
        if (quantity == 0) return;
        auto l = db->execute("INSERT INTO order_items (record_uid, updated_utc, device_id, order_id, product_id, "
                             "quantity, price) VALUES (?1, 't', 'd', ?2, 1, ?3, ?4)",
                             fmt::format("l{}", n), db->last_insert_rowid(), quantity, price);
        ASSERT_TRUE(l) << l.error().display();
    }
    // Each report by its command and by its route: the refusal's text, or "" when answered.
    // Over every day, whichever calendar the reports count by.
    void expect_refused(const char* command, const char* route) {
        SCOPED_TRACE(command);
        auto r = call(command, R"({"dateFrom":"2000-01-01","dateTo":"2999-12-31"})");
        EXPECT_FALSE(r.ok) << r.value.dump();
        EXPECT_EQ(r.message(), kTooLarge);
        auto h = rest("GET", fmt::format("{}?date_from=2000-01-01&date_to=2999-12-31", route), token_);
        EXPECT_EQ(h.status, 400) << h.body;
        EXPECT_EQ(error_of(h), kTooLarge);
    }
    std::string token_;
};

TEST_F(ReportBounds, QuantitiesThatWouldWrapAreRefused) {
    order(1, 9223372036854775807, 1);
    order(1, 9223372036854775807, 1);
    expect_refused("top_products_report", "/api/reports/top-products");
}

TEST_F(ReportBounds, AmountsThatWouldOverflowAreRefused) {
    order(1.7e308);
    order(1.7e308);
    expect_refused("revenue_report", "/api/reports/revenue");
    expect_refused("revenue_trend_report", "/api/reports/revenue-trend");
    expect_refused("dashboard_summary_report", "/api/reports/mobile-summary");
}

TEST_F(ReportBounds, ALineWorthMoreThanANumberHoldsIsRefused) {
    order(0, 9223372036854775807, 1e300);
    expect_refused("top_products_report", "/api/reports/top-products");
}

}  // namespace
