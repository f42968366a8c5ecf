#pragma once
// Order numbers "{prefix}/{counter}": each prefix counts on its own in trade_point_counters.
// The caller holds the connection across both steps and the insert of the order, and wraps
// them in one transaction, so a number is spent only with the order that carries it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/connection.h"

namespace tarvik::orders {

inline constexpr std::string_view kFallbackPrefix = "ORD";

struct OrderNumber {
    std::string number;
    std::int64_t counter = 0;
};

// The explicit prefix trimmed, else the shop's own prefix as stored (deleted shops too), else
// "ORD"; never empty. A shop that cannot be read counts as no shop.
std::string resolve_order_prefix(db::Db& db, const std::optional<std::string>& prefix,
                                 std::optional<std::int64_t> shop_id);

// Advances the prefix's counter (a new prefix starts at 1) past the numbers orders already
// hold and gives the new number.
Result<OrderNumber> next_order_number(db::Db& db, std::string_view prefix);

}  // namespace tarvik::orders
