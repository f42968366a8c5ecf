#pragma once
// The records of stock levels and stock movements, each declared once: their columns, row
// readers and JSON come from the one list of fields (core/record.h, db/record.h).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/record.h"

namespace tarvik::catalog {

// How many units free of reservations still count as low stock when nobody says.
inline constexpr std::int64_t kDefaultLowStockThreshold = 10;

// The stock level of one product at one trade point. The key is text; the identity and
// replication columns are read strictly, the others fall back to zero or empty text.
struct ProductStock : rec::Replica<std::string> {
    std::int64_t quantity = 0;
    std::int64_t reserved_quantity = 0;
    std::string updated_at;
    std::int64_t product_id = 0;
    std::int64_t shop_id = 0;

    static constexpr std::string_view kTable = "product_stock";
    static constexpr auto fields() {
        using R = ProductStock;
        using namespace rec;
        return rec::fields(
            rec::replicated<R>({.deleted = rec::Lenient}),
            field("quantity", &R::quantity, Lenient), field("reserved_quantity", &R::reserved_quantity, Lenient),
            field("updated_at", &R::updated_at, Lenient), field("product_id", &R::product_id, Fixed | Lenient),
            field("shop_id", &R::shop_id, Fixed | Lenient));
    }
};

// One entry of the stock journal, written once and never changed.
struct StockMovement : rec::Replica<std::string> {
    std::int64_t quantity = 0;  // signed: negative for goods going out and written off
    std::string movement_type;
    std::string comment;
    std::string created_at;
    std::optional<std::int64_t> created_by_id;
    std::optional<std::int64_t> order_id;  // stored as given, never looked up
    std::int64_t product_id = 0;
    std::int64_t shop_id = 0;  // the sending trade point of a transfer
    std::optional<std::int64_t> target_shop_id;

    static constexpr std::string_view kTable = "stock_movements";
    static constexpr auto fields() {
        using R = StockMovement;
        using namespace rec;
        return rec::fields(
            rec::replicated<R>({.change = rec::Fixed, .revision = rec::Fixed, .deleted = rec::Fixed | rec::Lenient}),
            field("quantity", &R::quantity, Fixed | Lenient),
            field("movement_type", &R::movement_type, Fixed | Lenient),
            field("comment", &R::comment, Fixed | Lenient), field("created_at", &R::created_at, Fixed | Lenient),
            field("created_by_id", &R::created_by_id, Fixed | Lenient),
            field("order_id", &R::order_id, Fixed | Lenient), field("product_id", &R::product_id, Fixed | Lenient),
            field("shop_id", &R::shop_id, Fixed | Lenient),
            field("target_shop_id", &R::target_shop_id, Fixed | Lenient));
    }
};

// What a caller gives to record a movement; every key may be missing, and the checks of the
// write (not the reading) refuse what is missing.
struct StockMovementInput {
    std::int64_t quantity = 0;
    std::string movement_type;
    std::string comment;
    std::optional<std::int64_t> created_by_id;  // read and ignored: the acting user is recorded
    std::optional<std::int64_t> order_id;
    std::int64_t product_id = 0;
    std::optional<std::int64_t> shop_id;
    std::optional<std::int64_t> target_shop_id;

    static constexpr auto fields() {
        using R = StockMovementInput;
        using namespace rec;
        return rec::fields(field("quantity", &R::quantity, Quantity), field("movement_type", &R::movement_type),
                           field("comment", &R::comment), field("created_by_id", &R::created_by_id),
                           field("order_id", &R::order_id), field("product_id", &R::product_id),
                           field("shop_id", &R::shop_id), field("target_shop_id", &R::target_shop_id));
    }
};

// The low-stock list's filter: from the route's query string by these names, or from the
// command's keys in camelCase.
struct LowStockQuery {
    std::optional<std::int64_t> shop_id;
    std::optional<std::int64_t> threshold;

    static constexpr auto fields() {
        return rec::fields(rec::field("shop_id", &LowStockQuery::shop_id),
                           rec::field("threshold", &LowStockQuery::threshold));
    }
};

}  // namespace tarvik::catalog
