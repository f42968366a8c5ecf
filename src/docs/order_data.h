#pragma once
// The order as documents read it: one flattened row (order, client, trade point, author) and
// its lines; and the organisation's requisites.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "clients/records.h"
#include "core/error.h"
#include "db/connection.h"

namespace tarvik::docs {

struct OrderDocumentItem {
    std::string name;
    std::string sku;
    std::int64_t quantity = 0;
    double price = 0;
    std::string unit = "шт";  // the product's unit; a free-text line has none of its own
};

struct OrderDocument {
    std::int64_t id = 0;
    std::optional<std::int64_t> client_id;
    std::string label;
    std::string created_at;  // "2024-05-01 10:20:00"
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
    std::string created_by;
    std::string order_prefix;
    std::string order_number;
    std::string shop_prefix;
    std::string shop_section;
    std::vector<OrderDocumentItem> items;
};

struct CompanyRequisites {
    std::string name, inn, kpp, ogrn, legal_address, phone, email;
};

struct SellerRequisites {
    std::string name, address, phone;
};

// The non-deleted order with its non-deleted lines; the client's phone masked unless `viewer`
// may see it (no viewer: masked). Failure texts: "Заказ №{} не найден" and the load faults.
std::expected<OrderDocument, std::string> load_order_document(db::Db& db, std::int64_t order_id,
                                                              std::optional<std::int64_t> viewer);

// The "org_company_id" mark and the company by id (deleted ones too).
Result<std::optional<std::int64_t>> read_org_company_id(db::Db& db);
Result<std::optional<clients::Company>> fetch_company(db::Db& db, std::int64_t id);

// The requisites of the marked organisation (empty ones without a mark); the failure text for
// a mark naming no company or a database fault.
std::expected<CompanyRequisites, std::string> load_company_requisites(db::Db& db);

}  // namespace tarvik::docs
