#pragma once
// The two statements the benchmarks seed the stock journal with: a movement as the store writes
// it (?1 id, ?2 record_uid, ?3 time, ?4 device, ?5 quantity, ?6 type, ?7 comment, ?8 author,
// ?9 order, ?10 product, ?11 trade point, ?12 target point), and the level it moves (?1 id, ?2
// record_uid, ?3 time, ?4 device, ?5 change, ?6 product, ?7 trade point), added to a level
// already there.
#include "db/connection.h"
#include "program.h"

namespace tarvik::bench {

struct StockWriters {
    db::Statement movement, level;
};

inline StockWriters prepare_stock_writers(db::Db& db) {
    return {must(db.prepare("INSERT INTO stock_movements (id, record_uid, updated_utc, revision, device_id, "
                            "deleted, quantity, movement_type, comment, created_at, created_by_id, order_id, "
                            "product_id, shop_id, target_shop_id) "
                            "VALUES (?1, ?2, ?3, 1, ?4, 0, ?5, ?6, ?7, ?3, ?8, ?9, ?10, ?11, ?12)"),
                 "movements"),
            must(db.prepare("INSERT INTO product_stock (id, record_uid, updated_utc, revision, device_id, "
                            "deleted, quantity, reserved_quantity, updated_at, product_id, shop_id) "
                            "VALUES (?1, ?2, ?3, 1, ?4, 0, ?5, 0, ?3, ?6, ?7) "
                            "ON CONFLICT(product_id, shop_id) DO UPDATE SET quantity = quantity + "
                            "excluded.quantity, updated_at = excluded.updated_at, updated_utc = "
                            "excluded.updated_utc, revision = revision + 1, device_id = excluded.device_id"),
                 "levels")};
}

}  // namespace tarvik::bench
