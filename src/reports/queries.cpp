#include "reports/queries.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/collate.h"
#include "core/text.h"
#include "db/rows.h"
#include "orders/status.h"

namespace tarvik::reports {

namespace {

namespace rows = db::rows;

// A sum past what a number holds, refused instead of read as a wrapped, infinite or null value.
AppError sum_out_of_bounds() { return validation_error("итог отчёта слишком велик для подсчёта"); }

Result<double> real(const db::Statement& st, int col) {
    const int type = rows::type_of(st, col);
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER)
        return fail(ErrorKind::Db, fmt::format("столбец {} не число", st.column_name(col)));
    const double v = st.col_double(col);
    if (!std::isfinite(v)) return std::unexpected(sum_out_of_bounds());
    return v;
}

// The engine stops a sum of whole numbers that leaves 64 bits with "integer overflow".
Result<bool> step_sums(db::Statement& st) {
    auto r = st.step();
    if (!r && r.error().kind == ErrorKind::Db && r.error().message.find("integer overflow") != std::string::npos)
        return std::unexpected(sum_out_of_bounds());
    return r;
}

std::string day_text(std::chrono::year_month_day d) {
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                       static_cast<unsigned>(d.day()));
}

// Today in the machine's own time zone, the one the interface's date pickers use.
std::chrono::year_month_day local_today() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    return std::chrono::year{local.tm_year + 1900} / std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)} /
           std::chrono::day{static_cast<unsigned>(local.tm_mday)};
}

std::optional<std::string> given(const OptText& t) {
    if (!t) return std::nullopt;
    std::string trimmed = trim_white(*t);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// The period, and a trade point when one is given, as the conditions every period report
// shares: ?1 and ?2 the days, ?3 the trade point.
struct Period {
    std::string from, to;
    std::optional<std::int64_t> shop;
    std::string shop_condition() const { return shop ? " AND o.shop_id = ?3" : ""; }
    void bind(db::Statement& st) const {
        st.bind(1, from);
        st.bind(2, to);
        if (shop) st.bind(3, *shop);
    }
    int next_param() const { return shop ? 4 : 3; }
};

Period period(std::optional<std::int64_t> shop_id, const OptText& from, const OptText& to, bool trend) {
    auto [f, t] = report_date_range(from, to, trend);
    return Period{std::move(f), std::move(t), shop_id};
}

// An order's day is the local calendar day of its UTC creation stamp; the given days still
// compare as text, so a text that is no date matches nothing rather than failing. `local_day`
// cuts the fraction of a second where SQLite's date() would round it to milliseconds, which
// carries 23:59:59.9995 and later into the next day.
constexpr std::string_view kOrderDay = "local_day(o.created_at)";
const std::string kDayInPeriod = fmt::format("{0} >= ?1 AND {0} <= ?2", kOrderDay);
// An order that is revenue: completed, or a paid sale.
const std::string kIsRevenue = fmt::format("o.status IN {}", orders::kRevenueStatusList);

std::string shop_filter(std::optional<std::int64_t> shop_id) { return shop_id ? " AND shop_id = ?1" : ""; }

}  // namespace

std::pair<std::string, std::string> report_date_range_on(std::chrono::year_month_day today, const OptText& date_from,
                                                         const OptText& date_to, bool trend) {
    using namespace std::chrono;
    std::string from;
    if (auto f = given(date_from))
        from = std::move(*f);
    else if (trend)
        from = day_text(year_month_day{sys_days{today} - days{30}});
    else
        from = day_text(today.year() / today.month() / day{1});
    std::string to = given(date_to).value_or(day_text(today));
    return {std::move(from), std::move(to)};
}

std::pair<std::string, std::string> report_date_range(const OptText& date_from, const OptText& date_to, bool trend) {
    return report_date_range_on(local_today(), date_from, date_to, trend);
}

Result<std::vector<RevenueByShopRow>> query_revenue_by_shop(db::Db& db, std::optional<std::int64_t> shop_id,
                                                            const OptText& date_from, const OptText& date_to) {
    const Period p = period(shop_id, date_from, date_to, false);
    // Grouped by the trade point row, deleted points under their own names as the revenue PDF
    // has them (their revenue stays revenue); orders without one, or whose trade point is gone,
    // make the one "(без точки)" row.
    auto st = TRY(db.prepare(fmt::format(
        "SELECT COALESCE(s.name, '(без точки)') AS shop__name, SUM(o.total_amount) AS total, "
        "COALESCE(s.deleted, 0) FROM orders o LEFT JOIN shops s ON s.id = o.shop_id "
        "WHERE o.deleted = 0 AND {} AND {}{} GROUP BY s.id ORDER BY total DESC",
        kIsRevenue, kDayInPeriod, p.shop_condition())));
    p.bind(st);
    std::vector<RevenueByShopRow> out;
    // Each column is read before the row is built: g++ leaves a member already made unfreed
    // when a later TRY returns from inside the braces.
    while (TRY(step_sums(st))) {
        auto name = TRY(rows::text(st, 0));
        const double total = TRY(real(st, 1));
        const bool deleted = st.col_int(2) != 0;
        out.push_back({std::move(name), total, deleted ? std::optional<bool>(true) : std::nullopt});
    }
    // Equal revenues by name, numbers in names as numbers, as the revenue PDF orders them.
    auto names = NameOrder::russian_numbered();
    std::stable_sort(out.begin(), out.end(), [&](const RevenueByShopRow& a, const RevenueByShopRow& b) {
        if (a.total != b.total) return a.total > b.total;
        return names ? names->compare(a.shop__name, b.shop__name) < 0 : a.shop__name < b.shop__name;
    });
    return out;
}

Result<std::vector<TopProductRow>> query_top_products(db::Db& db, std::optional<std::int64_t> shop_id,
                                                      const OptText& date_from, const OptText& date_to,
                                                      std::int64_t limit) {
    const Period p = period(shop_id, date_from, date_to, false);
    // The amount is what was sold: quantity times unit price, a missing price counting as 0.
    auto st = TRY(db.prepare(fmt::format(
        "SELECT COALESCE(p.name, ''), COALESCE(p.article, ''), SUM(oi.quantity) AS quantity, "
        "SUM(oi.quantity * COALESCE(oi.price, 0)) AS total_amount FROM order_items oi "
        "JOIN orders o ON o.id = oi.order_id AND o.deleted = 0 AND {} "
        "LEFT JOIN products p ON p.id = oi.product_id "
        "WHERE oi.deleted = 0 AND {}{} GROUP BY oi.product_id ORDER BY quantity DESC, total_amount DESC LIMIT ?{}",
        kIsRevenue, kDayInPeriod, p.shop_condition(), p.next_param())));
    p.bind(st);
    st.bind(p.next_param(), limit > 0 ? limit : kDefaultTopLimit);
    std::vector<TopProductRow> out;
    while (TRY(step_sums(st))) {
        auto name = TRY(rows::text(st, 0));
        auto article = TRY(rows::text(st, 1));
        const auto quantity = TRY(rows::integer(st, 2));
        const double total = TRY(real(st, 3));
        out.push_back({std::move(name), std::move(article), quantity, total});
    }
    return out;
}

Result<std::vector<RevenueTrendRow>> query_revenue_trend(db::Db& db, std::optional<std::int64_t> shop_id,
                                                         const OptText& date_from, const OptText& date_to) {
    const Period p = period(shop_id, date_from, date_to, true);
    auto st = TRY(db.prepare(fmt::format(
        "SELECT {} AS day, SUM(o.total_amount) AS amount, COUNT(*) AS count FROM orders o "
        "WHERE o.deleted = 0 AND {} AND {}{} GROUP BY day ORDER BY day",
        kOrderDay, kIsRevenue, kDayInPeriod, p.shop_condition())));
    p.bind(st);
    std::vector<RevenueTrendRow> out;
    while (TRY(step_sums(st))) {
        auto day = TRY(rows::text(st, 0));
        const double amount = TRY(real(st, 1));
        const auto count = TRY(rows::integer(st, 2));
        out.push_back({std::move(day), amount, count});
    }
    return out;
}

Result<std::int64_t> count_rows(db::Db& db, std::string_view sql, std::optional<std::int64_t> shop_id) {
    auto st = TRY(db.prepare(sql));
    if (shop_id) st.bind(1, *shop_id);
    if (!TRY(st.step())) return fail(ErrorKind::Db, "подсчёт не вернул строки");
    return rows::integer(st, 0);
}

Result<std::map<std::string, std::int64_t>> status_counts(db::Db& db, std::string_view table,
                                                          std::optional<std::int64_t> shop_id) {
    if (table != "orders" && table != "leads")
        return std::unexpected(validation_error("неизвестная таблица для сводки статусов"));
    auto st = TRY(db.prepare(fmt::format("SELECT status, COUNT(*) FROM {} WHERE deleted = 0{} GROUP BY status", table,
                                         shop_filter(shop_id))));
    if (shop_id) st.bind(1, *shop_id);
    std::map<std::string, std::int64_t> out;
    while (TRY(st.step())) {
        std::string status = TRY(rows::text(st, 0));
        out[std::move(status)] = TRY(rows::integer(st, 1));
    }
    return out;
}

Result<DashboardSummary> query_summary(db::Db& db, std::optional<std::int64_t> shop_id) {
    // Its statements read one state, so no write falls between its counts.
    auto snapshot = TRY(db::ReadSnapshot::begin(db));
    const std::string cond = shop_filter(shop_id);
    DashboardSummary s;
    s.total_orders = TRY(count_rows(db, "SELECT COUNT(*) FROM orders WHERE deleted = 0" + cond, shop_id));
    s.total_leads = TRY(count_rows(db, "SELECT COUNT(*) FROM leads WHERE deleted = 0" + cond, shop_id));
    s.total_clients = TRY(count_rows(db, "SELECT COUNT(*) FROM clients WHERE deleted = 0" + cond, shop_id));
    {
        auto st = TRY(db.prepare(fmt::format(
            "SELECT COALESCE(SUM(total_amount), 0) FROM orders o WHERE deleted = 0 AND {}{}", kIsRevenue, cond)));
        if (shop_id) st.bind(1, *shop_id);
        if (TRY(step_sums(st))) s.total_revenue = TRY(real(st, 0));
    }
    s.orders_by_status = TRY(status_counts(db, "orders", shop_id));
    s.leads_by_status = TRY(status_counts(db, "leads", shop_id));
    return s;
}

}  // namespace tarvik::reports
