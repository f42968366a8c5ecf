#pragma once
// The order as documents read it: one flattened row (order, client, trade point, author) and
// its lines, each declared once with the SQL it is read from (docs/document_order reads them);
// and the organisation's requisites.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/records.h"
#include "core/error.h"
#include "core/record.h"
#include "db/connection.h"

namespace tarvik::docs {

// One line: the product's name (else the custom name with its attributes in brackets), its
// article (the product's, else the custom one), quantity and price.
struct OrderDocumentItem {
    std::string name;
    std::string sku;
    std::int64_t quantity = 0;
    double price = 0;
    std::string unit = "шт";  // the product's unit; a free-text line has none of its own

    // Over `order_items oi LEFT JOIN products p`; the product's deletion mark is ignored, so a
    // line keeps the name and article of a deleted product.
    static constexpr auto fields() {
        using R = OrderDocumentItem;
        return rec::fields(
            rec::computed("name", &R::name,
                          "CAST(CASE WHEN COALESCE(p.name, '') <> '' THEN p.name "
                          "WHEN COALESCE(oi.custom_attrs, '') <> '' "
                          "THEN COALESCE(oi.custom_name, '') || ' (' || oi.custom_attrs || ')' "
                          "ELSE COALESCE(oi.custom_name, '') END AS TEXT)"),
            rec::computed("sku", &R::sku,
                          "CAST(CASE WHEN COALESCE(p.article, '') <> '' THEN p.article "
                          "ELSE COALESCE(oi.custom_sku, '') END AS TEXT)"),
            rec::computed("quantity", &R::quantity, "oi.quantity"),
            rec::computed("price", &R::price, "COALESCE(oi.price, 0)"),
            rec::computed("unit", &R::unit,
                          "CAST(CASE WHEN TRIM(COALESCE(p.unit, '')) <> '' THEN TRIM(p.unit) ELSE 'шт' END AS TEXT)"));
    }
};

// Texts are never absent (NULL reads as the empty text, anything else as its text); amounts are
// numbers, and a row whose amount is none fails to load.
struct OrderDocument {
    std::int64_t id = 0;
    std::optional<std::int64_t> client_id;        // for the viewer's sight of the phone
    std::optional<std::int64_t> client_owner_id;  // the card's owner
    // The prefix and number as one text (a number that already begins with its prefix is not
    // given it twice), else the order's counter, else its id.
    std::string label;
    std::optional<std::int64_t> order_counter;
    std::string created_at;  // display text: the local date, a space, the time
    std::string client_name;
    std::string client_phone;  // masked for a viewer without access to it
    std::string delivery_address;
    std::string warehouse_arrival_date;
    std::string client_shipment_date;
    std::string receipt_number;
    std::string payment_method;
    std::string payment_date;
    std::string status;
    double total_amount = 0;
    double prepayment = 0;
    double delivery_cost = 0;
    double lift_cost = 0;
    double assembly_cost = 0;
    double discount_amount = 0;
    double discount_percent = 0;
    std::string shop_name;
    std::string shop_address;
    std::string shop_phone;
    std::string created_by;  // the author's full name, else the login
    std::string order_prefix;
    std::string order_number;
    std::string shop_prefix;
    std::string section;  // the trade point's section, where the shops table has one
    std::vector<OrderDocumentItem> items;

    // The section's column; a shops table without one selects the empty text instead.
    static constexpr std::string_view kSectionColumn = "CAST(COALESCE(s.section, '') AS TEXT)";
    // Over `orders o LEFT JOIN clients c LEFT JOIN shops s LEFT JOIN users u` (the author); the
    // label and the creation time are finished from the columns read.
    static constexpr auto fields() {
        using R = OrderDocument;
        using rec::computed;
        return rec::fields(
            computed("id", &R::id, "o.id"), computed("client_id", &R::client_id, "o.client_id", rec::Lenient),
            computed("client_owner_id", &R::client_owner_id, "c.created_by_id", rec::Lenient),
            computed("order_counter", &R::order_counter, "o.order_counter", rec::Lenient),
            computed("created_at", &R::created_at, "CAST(COALESCE(o.created_at, '') AS TEXT)"),
            computed("client_name", &R::client_name, "CAST(COALESCE(c.full_name, '') AS TEXT)"),
            computed("client_phone", &R::client_phone, "CAST(COALESCE(c.phone, '') AS TEXT)"),
            computed("delivery_address", &R::delivery_address, "CAST(COALESCE(c.delivery_address, '') AS TEXT)"),
            computed("warehouse_arrival_date", &R::warehouse_arrival_date,
                     "CAST(COALESCE(o.warehouse_arrival_date, '') AS TEXT)"),
            computed("client_shipment_date", &R::client_shipment_date,
                     "CAST(COALESCE(o.client_shipment_date, '') AS TEXT)"),
            computed("receipt_number", &R::receipt_number, "CAST(COALESCE(o.receipt_number, '') AS TEXT)"),
            computed("payment_method", &R::payment_method, "CAST(COALESCE(o.payment_method, '') AS TEXT)"),
            computed("payment_date", &R::payment_date, "CAST(COALESCE(o.payment_date, '') AS TEXT)"),
            computed("status", &R::status, "CAST(COALESCE(o.status, '') AS TEXT)"),
            computed("total_amount", &R::total_amount, "o.total_amount"),
            computed("prepayment", &R::prepayment, "o.prepayment"),
            computed("delivery_cost", &R::delivery_cost, "o.delivery_cost"),
            computed("lift_cost", &R::lift_cost, "o.lift_cost"),
            computed("assembly_cost", &R::assembly_cost, "o.assembly_cost"),
            computed("discount_amount", &R::discount_amount, "o.discount_amount"),
            computed("discount_percent", &R::discount_percent, "COALESCE(o.discount_percent, 0)"),
            computed("shop_name", &R::shop_name, "CAST(COALESCE(s.name, '') AS TEXT)"),
            computed("shop_address", &R::shop_address, "CAST(COALESCE(s.address, '') AS TEXT)"),
            computed("shop_phone", &R::shop_phone, "CAST(COALESCE(s.phone, '') AS TEXT)"),
            computed("created_by", &R::created_by, "CAST(COALESCE(NULLIF(u.full_name, ''), u.username, '') AS TEXT)"),
            computed("order_prefix", &R::order_prefix, "CAST(COALESCE(o.order_prefix, '') AS TEXT)"),
            computed("order_number", &R::order_number, "CAST(COALESCE(o.order_number, '') AS TEXT)"),
            computed("shop_prefix", &R::shop_prefix, "CAST(COALESCE(s.prefix, '') AS TEXT)"),
            computed("section", &R::section, kSectionColumn));
    }
};

// The organisation's own requisites ("Мои реквизиты"), read by docs/document_order.
struct OrgRequisites {
    std::string name{};
    std::string inn{};
    std::string kpp{};
    std::string ogrn{};
    std::string legal_address{};
    std::string phone{};
    std::string email{};
};

// Who sells on a document (docs/helpers: seller_requisites).
struct SellerRequisites {
    std::string name, address, phone;
};

}  // namespace tarvik::docs
