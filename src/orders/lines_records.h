#pragma once
// The records of order lines and factory requests, each declared once: their columns, row
// readers and JSON come from the one list of fields (core/record.h, db/record.h). Only the id
// and replication columns are read strictly, so rows from other devices with odd values list.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/record.h"

namespace tarvik::orders {

// One line of an order: a catalog line names a product, a free-text line carries its own name
// (and perhaps an article and attributes). Lines are never edited: a new set replaces the old.
struct OrderItem : rec::Replica<> {
    std::int64_t quantity = 0;
    std::int64_t order_id = 0;
    std::optional<std::int64_t> product_id;  // none for a free-text line
    std::optional<double> price;             // one unit; none only in rows written elsewhere
    std::optional<std::string> custom_name;
    std::optional<std::string> custom_sku;
    std::optional<std::string> custom_attrs;

    static constexpr std::string_view kTable = "order_items";
    static constexpr auto fields() {
        using R = OrderItem;
        using namespace rec;
        return rec::fields(
            rec::replicated<R>({.deleted = rec::Lenient}),
            field("quantity", &R::quantity, Lenient), field("order_id", &R::order_id, Lenient),
            field("product_id", &R::product_id, Lenient), field("price", &R::price, Lenient),
            field("custom_name", &R::custom_name, Lenient), field("custom_sku", &R::custom_sku, Lenient),
            field("custom_attrs", &R::custom_attrs, Lenient));
    }
};

// One line as the page sends it; its keys are snake_case like the record's.
struct OrderItemInput {
    std::optional<std::int64_t> product_id;
    std::int64_t quantity = 1;
    std::optional<double> price;
    std::optional<std::string> custom_name;
    std::optional<std::string> custom_sku;
    std::optional<std::string> custom_attrs;

    static constexpr auto fields() {
        using R = OrderItemInput;
        using rec::field;
        return rec::fields(field("product_id", &R::product_id), field("quantity", &R::quantity, rec::Quantity),
                           field("price", &R::price), field("custom_name", &R::custom_name),
                           field("custom_sku", &R::custom_sku), field("custom_attrs", &R::custom_attrs));
    }
};

// That goods of an order are, or are to be, ordered from the manufacturer, and how far that
// has come. Nothing here sends anything to a factory.
struct FactoryRequest : rec::Replica<> {
    std::string created_at;
    std::int64_t order_id = 0;
    std::string status;

    static constexpr std::string_view kTable = "factory_requests";
    static constexpr auto fields() {
        using R = FactoryRequest;
        using namespace rec;
        return rec::fields(rec::replicated<R>({.deleted = rec::Lenient}),
                           field("created_at", &R::created_at, Fixed | Lenient),
                           field("order_id", &R::order_id, Fixed | Lenient), field("status", &R::status, Lenient));
    }
};

}  // namespace tarvik::orders
