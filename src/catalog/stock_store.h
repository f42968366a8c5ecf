#pragma once
// SQL of stock levels and stock movements. Every function takes the connection its caller
// holds; the caller passes this device's id where a write stamps it. Each write runs with its
// read-back in one transaction (a savepoint inside the caller's), so a movement and the level
// changes it makes are committed together or not at all.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/stock_records.h"
#include "core/error.h"
#include "db/connection.h"
#include "db/record.h"

namespace tarvik::catalog {

// ---- stock levels ---------------------------------------------------------------------------
// Live rows by product then trade point, or of one trade point by product.
Result<db::Statement> select_product_stock(db::Db& db, std::optional<std::int64_t> shop_id);
// The same rows read while the reply is written (on a reader connection).
Result<db::RowStream<ProductStock>> stream_product_stock(db::Db& db, std::optional<std::int64_t> shop_id);
Result<std::vector<ProductStock>> query_product_stock(db::Db& db, std::optional<std::int64_t> shop_id);
// Live rows whose free quantity (on hand less reserved) is at most `threshold`, smallest first.
Result<db::Statement> select_low_stock(db::Db& db, std::optional<std::int64_t> shop_id, std::int64_t threshold);
Result<db::RowStream<ProductStock>> stream_low_stock(db::Db& db, std::optional<std::int64_t> shop_id,
                                                     std::int64_t threshold);
Result<std::vector<ProductStock>> query_low_stock(db::Db& db, std::optional<std::int64_t> shop_id,
                                                  std::int64_t threshold);
// The live row of the product at the trade point; none without one.
Result<std::optional<ProductStock>> get_product_stock(db::Db& db, std::int64_t product_id, std::int64_t shop_id);

// Sets `qty` units aside when at least that many are free; the row afterwards.
Result<ProductStock> reserve_stock_units(db::Db& db, std::string_view device_id, std::int64_t product_id,
                                         std::int64_t shop_id, std::int64_t qty);
// Gives back up to `qty` reserved units (never below none); the row afterwards.
Result<ProductStock> release_stock_units(db::Db& db, std::string_view device_id, std::int64_t product_id,
                                         std::int64_t shop_id, std::int64_t qty);

// ---- stock movements ------------------------------------------------------------------------
// Live movements newest first (of the sending trade point when one is given).
Result<db::Statement> select_stock_movements(db::Db& db, std::optional<std::int64_t> shop_id);
Result<db::RowStream<StockMovement>> stream_stock_movements(db::Db& db, std::optional<std::int64_t> shop_id);
Result<std::vector<StockMovement>> query_stock_movements(db::Db& db, std::optional<std::int64_t> shop_id);
// Deleted ones included; none when no row has the id.
Result<std::optional<StockMovement>> get_stock_movement(db::Db& db, std::string_view id);
// The codename that recording a movement of this type needs.
std::string_view stock_movement_codename(const StockMovementInput& input);
// Checks the input, writes the movement with `user` as its author and applies it to the stock
// levels (both trade points of a transfer); the movement as stored.
Result<StockMovement> insert_stock_movement(db::Db& db, std::string_view device_id, std::int64_t user,
                                            const StockMovementInput& input);
// Adds `delta` to the product's quantity at the trade point, making the row (or bringing a
// deleted one back) as needed.
Status apply_stock_delta(db::Db& db, std::string_view device_id, std::int64_t product_id, std::int64_t shop_id,
                         std::int64_t delta);

}  // namespace tarvik::catalog
