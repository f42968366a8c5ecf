#include "orders/numbering.h"

#include <fmt/format.h>

#include "catalog/store.h"
#include "core/random.h"
#include "core/time.h"
#include "users/text.h"

namespace tarvik::orders {

std::string resolve_order_prefix(db::Db& db, const std::optional<std::string>& prefix,
                                 std::optional<std::int64_t> shop_id) {
    if (prefix) {
        std::string trimmed = users::trim_white(*prefix);
        if (!trimmed.empty()) return trimmed;
    }
    if (shop_id) {
        // The shop's prefix counts as it is stored, blanks included; trimming only tests it.
        auto shop = catalog::get_shop(db, *shop_id);
        if (shop && *shop && (*shop)->prefix && !users::trim_white(*(*shop)->prefix).empty())
            return *(*shop)->prefix;
    }
    return std::string(kFallbackPrefix);
}

Result<OrderNumber> next_order_number(db::Db& db, std::string_view prefix) {
    if (prefix.empty()) return std::unexpected(validation_error("пустой префикс торговой точки"));
    std::int64_t counter = 0;
    int changed = TRY(db.execute(
        "UPDATE trade_point_counters SET counter = counter + 1, updated_utc = ?1, revision = revision + 1 "
        "WHERE prefix = ?2",
        now_rfc3339(), prefix));
    if (changed > 0) {
        counter = TRY(db.scalar_int("SELECT counter FROM trade_point_counters WHERE prefix = ?1", prefix));
    } else {
        // The device id "local" marks a counter row as this installation's own numbering.
        TRY(db.execute("INSERT INTO trade_point_counters (record_uid, updated_utc, revision, device_id, deleted, "
                       "counter, prefix) VALUES (?1, ?2, 1, 'local', 0, 1, ?3)",
                       uuid_v4(), now_rfc3339(), prefix));
        counter = 1;
    }
    return OrderNumber{fmt::format("{}/{}", prefix, counter), counter};
}

}  // namespace tarvik::orders
