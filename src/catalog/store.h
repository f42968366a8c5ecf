#pragma once
// SQL of trade points, products, categories and warehouses, on their record declarations.
// Every function takes the connection its caller holds; the caller passes this device's id
// where a write stamps it. A write and its read-back form one transaction (a savepoint inside
// the caller's), so a write that cannot be read back leaves nothing behind. Deletion is
// db::soft_delete on the record's table.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "catalog/records.h"
#include "core/error.h"
#include "db/connection.h"

namespace tarvik::catalog {

// ---- trade points ---------------------------------------------------------------------------
// Live shops by name (byte order), inactive ones included: the statement, and its rows.
Result<db::Statement> select_shops(db::Db& db);
Result<std::vector<Shop>> query_shops(db::Db& db);
// Deleted ones included (the numbering of orders still reads a deleted shop's prefix); none
// when no row has the id.
Result<std::optional<Shop>> get_shop(db::Db& db, std::int64_t id);
Result<Shop> insert_shop(db::Db& db, std::string_view device_id, const ShopInput& input);
// Replaces every editable column; a deleted shop is edited too and stays deleted.
Result<Shop> update_shop_row(db::Db& db, std::string_view device_id, std::int64_t id, const ShopInput& input);

// ---- products -------------------------------------------------------------------------------
// Live products by name (byte order), inactive ones included.
Result<db::Statement> select_products(db::Db& db);
Result<std::vector<Product>> query_products(db::Db& db);
// Deleted ones included; none when no row has the id.
Result<std::optional<Product>> get_product(db::Db& db, std::int64_t id);
Result<Product> insert_product(db::Db& db, std::string_view device_id, const ProductInput& input);
// Replaces every editable column; a deleted product is changed too and stays deleted.
Result<Product> update_product_row(db::Db& db, std::string_view device_id, std::int64_t id,
                                   const ProductInput& input);

// ---- categories -----------------------------------------------------------------------------
// Live categories by sort_order, then name (byte order); a flat list, the tree is the reader's.
Result<db::Statement> select_categories(db::Db& db);
Result<std::vector<Category>> fetch_categories(db::Db& db);
// Deleted ones included; none when no row has the id.
Result<std::optional<Category>> get_category(db::Db& db, std::int64_t id);
Result<Category> insert_category(db::Db& db, std::string_view device_id, const CategoryInput& input);
// A deleted category is changed too and stays deleted.
Result<Category> update_category_row(db::Db& db, std::string_view device_id, std::int64_t id,
                                     const CategoryInput& input);

// ---- warehouses -----------------------------------------------------------------------------
// Live warehouses by name (byte order); only the active ones when asked.
Result<db::Statement> select_warehouses(db::Db& db, bool only_active);
Result<std::vector<Warehouse>> query_warehouses(db::Db& db, bool only_active);
// Deleted ones included; none when no row has the id.
Result<std::optional<Warehouse>> get_warehouse(db::Db& db, std::int64_t id);
Result<Warehouse> insert_warehouse(db::Db& db, std::string_view device_id, const WarehouseInput& input);
// Only a live warehouse changes: a deleted one is NotFound like a missing one.
Result<Warehouse> update_warehouse_row(db::Db& db, std::string_view device_id, std::int64_t id,
                                       const WarehouseInput& input);

}  // namespace tarvik::catalog
