#pragma once
// The report queries over the connection the caller holds. A period is two inclusive days
// compared as text with an order's day: the local calendar day of its UTC creation stamp.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/connection.h"
#include "reports/records.h"

namespace tarvik::reports {

using OptText = std::optional<std::string>;

// (from, to): given days trimmed, else the first of this month (the trend: 30 days ago) up to
// today, by the local calendar.
std::pair<std::string, std::string> report_date_range(const OptText& date_from, const OptText& date_to, bool trend);
// The same against a given day, for tests.
std::pair<std::string, std::string> report_date_range_on(std::chrono::year_month_day today, const OptText& date_from,
                                                         const OptText& date_to, bool trend);

inline constexpr std::int64_t kDefaultTopLimit = 10;

Result<std::vector<RevenueByShopRow>> query_revenue_by_shop(db::Db& db, std::optional<std::int64_t> shop_id,
                                                            const OptText& date_from, const OptText& date_to);
Result<std::vector<TopProductRow>> query_top_products(db::Db& db, std::optional<std::int64_t> shop_id,
                                                      const OptText& date_from, const OptText& date_to,
                                                      std::int64_t limit);
Result<std::vector<RevenueTrendRow>> query_revenue_trend(db::Db& db, std::optional<std::int64_t> shop_id,
                                                         const OptText& date_from, const OptText& date_to);
Result<DashboardSummary> query_summary(db::Db& db, std::optional<std::int64_t> shop_id);

Result<std::int64_t> count_rows(db::Db& db, std::string_view sql, std::optional<std::int64_t> shop_id);
Result<std::map<std::string, std::int64_t>> status_counts(db::Db& db, std::string_view table,
                                                          std::optional<std::int64_t> shop_id);

}  // namespace tarvik::reports
