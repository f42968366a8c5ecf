// The four reports for a signed-in user (a token on REST) who holds `report:view`, each read on a
// reader connection.
#include "reports/operations.h"

#include "ops/operation.h"
#include "reports/queries.h"

namespace tarvik::reports {

namespace {
using ops::Ctx;
using ops::Route;
constexpr unsigned kRead = ops::SignedIn | ops::ReadOnly;
constexpr std::string_view kView = "report:view";
}  // namespace

void register_report_operations(ops::Registry& r) {
    r.add({.name = "revenue_report",
           .codename = kView,
           .route = Route{"GET", "/api/reports/revenue"},
           .access = kRead},
          [](Ctx& c, const ReportQuery& q) { return query_revenue_by_shop(c.db(), q.shop_id, q.date_from, q.date_to); },
          ops::query<ReportQuery>());
    r.add({.name = "top_products_report",
           .codename = kView,
           .route = Route{"GET", "/api/reports/top-products"},
           .access = kRead},
          [](Ctx& c, const ReportQuery& q) {
              return query_top_products(c.db(), q.shop_id, q.date_from, q.date_to, q.limit.value_or(kDefaultTopLimit));
          },
          ops::query<ReportQuery>());
    r.add({.name = "revenue_trend_report",
           .codename = kView,
           .route = Route{"GET", "/api/reports/revenue-trend"},
           .access = kRead},
          [](Ctx& c, const ReportQuery& q) { return query_revenue_trend(c.db(), q.shop_id, q.date_from, q.date_to); },
          ops::query<ReportQuery>());
    // The whole query is read (a bad limit is refused) though only the trade point is used.
    r.add({.name = "dashboard_summary_report",
           .codename = kView,
           .route = Route{"GET", "/api/reports/mobile-summary"},
           .access = kRead},
          [](Ctx& c, const ReportQuery& q) { return query_summary(c.db(), q.shop_id); }, ops::query<ReportQuery>());
}

}  // namespace tarvik::reports
