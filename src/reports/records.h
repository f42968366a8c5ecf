#pragma once
// The report rows and the query of the four reports. Every report reads, none writes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/record.h"

namespace tarvik::reports {

// A deleted trade point keeps its row under its own name, marked `shop__deleted` (as the
// revenue PDF marks it "(удалена)"); a live point's row carries no mark at all.
struct RevenueByShopRow {
    std::string shop__name;
    double total = 0;
    std::optional<bool> shop__deleted;
    static constexpr auto fields() {
        using R = RevenueByShopRow;
        return rec::fields(rec::field("shop__name", &R::shop__name), rec::field("total", &R::total),
                           rec::field("shop__deleted", &R::shop__deleted, rec::Viewer));
    }
};

struct TopProductRow {
    std::string product_name;
    std::string article;
    std::int64_t quantity = 0;
    double total_amount = 0;
    static constexpr auto fields() {
        using R = TopProductRow;
        using rec::field;
        return rec::fields(field("product_name", &R::product_name), field("article", &R::article),
                           field("quantity", &R::quantity), field("total_amount", &R::total_amount));
    }
};

struct RevenueTrendRow {
    std::string date;
    double amount = 0;
    std::int64_t count = 0;
    static constexpr auto fields() {
        using R = RevenueTrendRow;
        using rec::field;
        return rec::fields(field("date", &R::date), field("amount", &R::amount), field("count", &R::count));
    }
};

struct DashboardSummary {
    std::int64_t total_orders = 0;
    std::int64_t total_leads = 0;
    std::int64_t total_clients = 0;
    double total_revenue = 0;
    std::map<std::string, std::int64_t> orders_by_status;
    std::map<std::string, std::int64_t> leads_by_status;
    static constexpr auto fields() {
        using R = DashboardSummary;
        using rec::field;
        return rec::fields(field("total_orders", &R::total_orders), field("total_leads", &R::total_leads),
                           field("total_clients", &R::total_clients), field("total_revenue", &R::total_revenue),
                           field("orders_by_status", &R::orders_by_status),
                           field("leads_by_status", &R::leads_by_status));
    }
};

// The command's shopId, dateFrom, dateTo, limit; the route's shop_id, date_from, date_to, limit.
struct ReportQuery {
    std::optional<std::int64_t> shop_id;
    std::optional<std::string> date_from;
    std::optional<std::string> date_to;
    std::optional<std::int64_t> limit;
    static constexpr auto fields() {
        using R = ReportQuery;
        using rec::field;
        return rec::fields(field("shop_id", &R::shop_id), field("date_from", &R::date_from),
                           field("date_to", &R::date_to), field("limit", &R::limit));
    }
};

}  // namespace tarvik::reports
