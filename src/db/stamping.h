#pragma once
#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "db/connection.h"

namespace tarvik::db {

// The synchronised tables in the order replication walks them.
inline constexpr std::string_view kSyncTables[] = {
    "shops",    "warehouses",           "companies",           "contacts",      "categories",    "products",
    "clients",  "deal_stages",          "orders",              "order_items",   "order_status_history",
    "trade_point_counters", "product_stock", "stock_movements", "leads",        "tasks",
    "interactions", "factory_requests"};

// Marks a synchronised record deleted, raises its revision and stamps time and device, so the
// deletion travels to other devices like any change. Only the tables that users delete from
// are accepted; any other name is refused before it reaches SQL text.
Status soft_delete(Db& db, std::string_view table, std::int64_t id, std::string_view device_id);

}  // namespace tarvik::db
