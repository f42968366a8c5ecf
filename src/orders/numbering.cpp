#include "orders/numbering.h"

#include <fmt/format.h>

#include "catalog/store.h"
#include "core/random.h"
#include "core/text.h"
#include "core/time.h"

namespace tarvik::orders {

std::string resolve_order_prefix(db::Db& db, const std::optional<std::string>& prefix,
                                 std::optional<std::int64_t> shop_id) {
    if (prefix) {
        std::string trimmed = trim_white(*prefix);
        if (!trimmed.empty()) return trimmed;
    }
    if (shop_id) {
        // The shop's prefix counts as it is stored, blanks included; trimming only tests it.
        auto shop = catalog::get_shop(db, *shop_id);
        if (shop && *shop && (*shop)->prefix && !trim_white(*(*shop)->prefix).empty())
            return *(*shop)->prefix;
    }
    return std::string(kFallbackPrefix);
}

Result<OrderNumber> next_order_number(db::Db& db, std::string_view prefix) {
    if (prefix.empty()) return std::unexpected(validation_error("пустой префикс торговой точки"));
    std::optional<std::int64_t> current;
    {
        auto st = TRY(db.prepare_cached("SELECT counter FROM trade_point_counters WHERE prefix = ?1"));
        st.bind(1, prefix);
        if (TRY(st.step())) current = st.col_int(0);
    }
    // A number that an order already holds (one made on another device, whose counter this one
    // had not seen) is passed over.
    std::int64_t counter = current.value_or(0);
    std::string number;
    auto held = TRY(db.prepare_cached("SELECT 1 FROM orders WHERE order_number = ?1"));
    for (;;) {
        number = fmt::format("{}/{}", prefix, ++counter);
        held.bind(1, number);
        bool taken = TRY(held.step());
        TRY(held.reset());
        if (!taken) break;
    }
    if (current) {
        TRY(db.execute("UPDATE trade_point_counters SET counter = ?1, updated_utc = ?2, revision = revision + 1 "
                       "WHERE prefix = ?3",
                       counter, now_rfc3339(), prefix));
    } else {
        // The device id "local" marks a counter row as this installation's own numbering.
        TRY(db.execute("INSERT INTO trade_point_counters (record_uid, updated_utc, revision, device_id, deleted, "
                       "counter, prefix) VALUES (?1, ?2, 1, 'local', 0, ?3, ?4)",
                       uuid_v4(), now_rfc3339(), counter, prefix));
    }
    return OrderNumber{std::move(number), counter};
}

}  // namespace tarvik::orders
