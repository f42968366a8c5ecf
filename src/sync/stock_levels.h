#pragma once
// Stock levels follow the movements. A level row from a peer brings its identity and its
// reserved quantity (last writer wins, like any column), never its quantity: when movements
// arrive, the levels they touch are summed again from the movements of that product and trade
// point, the way the catalog applies a movement here (each adds its signed quantity at its
// trade point; a transfer takes it from the sending one and adds it at the target). So every
// device that holds the same movements holds the same levels.
//
// Apply notes each level a received row touches in `sync_stock_dirty`, in the batch's
// transaction; settle_levels sums them again and empties the list. A first sync of many
// movements settles once after its last batch instead of after each.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/connection.h"

namespace tarvik::sync {

inline constexpr std::string_view kLevelTable = "product_stock";
inline constexpr std::string_view kMovementTable = "stock_movements";
// The member of a received level row that is never taken.
inline constexpr std::string_view kLevelQuantity = "quantity";

// Notes the level(s) a stored movement touches: its trade point, and the target of a transfer.
Status touch_movement_levels(db::Db& db, std::string_view movement_uid);
Status touch_level(db::Db& db, std::int64_t product_id, std::int64_t shop_id);

// The level row kept here for the product at the trade point.
struct LocalLevel {
    std::string id;
    std::string record_uid;
    std::string updated_utc;
    std::string device_id;
};
Result<std::optional<LocalLevel>> level_at(db::Db& db, std::int64_t product_id, std::int64_t shop_id);

// Two level rows of one product and trade point become one under the smaller record_uid: the
// local row takes the received identity (its columns stay). False when another row holds that
// id already (the rename was refused; nothing changed).
Result<bool> take_level_identity(db::Db& db, const std::string& local_uid, const std::string& id,
                                 const std::string& record_uid);

// Sums every noted level again from the live movements here, makes a level row that movements
// need and that is missing (stamped like the newest of them), and empties the list.
Status settle_levels(db::Db& db);

}  // namespace tarvik::sync
