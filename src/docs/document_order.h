#pragma once
// One order as the franchise sheets, lists and the sales journal see it, the organisation's own
// requisites, and the small text rules those documents share. Everything runs on the
// connection its caller holds.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/connection.h"
#include "docs/order_data.h"

namespace tarvik::docs {

// One line: the product's name (else the custom name with its attributes in brackets), its
// article (`sku`: the product's, else the custom one), quantity and price; the line record of
// the order documents, so their line texts serve these documents too.
using DocumentOrderLine = OrderDocumentItem;

struct DocumentOrder {
    std::int64_t id = 0;
    std::optional<std::int64_t> client_id;        // for the viewer's sight of the phone
    std::optional<std::int64_t> client_owner_id;  // the card's owner
    std::string label;
    std::string order_prefix;
    std::string order_number;
    std::string created_at;  // display text: date, a space, the time
    std::string client_name;
    std::string client_phone;
    std::string delivery_address;
    std::string warehouse_arrival_date;
    std::string client_shipment_date;
    std::string receipt_number;
    std::string payment_method;
    std::string payment_date;
    std::string shop_name;
    std::string shop_address;
    std::string shop_phone;
    std::string section;
    std::string shop_prefix;
    std::vector<DocumentOrderLine> items;
    double total_amount = 0;
    double prepayment = 0;
    double discount_amount = 0;
    double discount_percent = 0;
    double delivery_cost = 0;
    double lift_cost = 0;
    double assembly_cost = 0;
};

// The order's document loader keeps what it learnt of the schema between orders, so a list
// of orders asks once.
class DocumentOrderLoader {
public:
    explicit DocumentOrderLoader(db::Db& db) : db_(db) {}
    // The non-deleted order with its client, trade point and lines (by line id); the failure
    // is the message the user reads.
    std::expected<DocumentOrder, std::string> load(std::int64_t order_id);
    // Every non-deleted order of the trade point (of all without one), oldest first, with its
    // lines: what loading each of them gives, read in two queries.
    std::expected<std::vector<DocumentOrder>, std::string> load_all(std::optional<std::int64_t> shop_id);

private:
    std::string order_sql(std::string_view where);
    db::Db& db_;
    std::optional<bool> has_section_;
    // Prepared once for all the orders of one loader.
    std::optional<db::Statement> order_, lines_;
};

std::expected<DocumentOrder, std::string> load_document_order(db::Db& db, std::int64_t order_id);

// Where the viewer may not see a client's phone, the orders carry its masked form instead.
// No viewer: every phone is masked.
Status mask_document_phones(db::Db& db, std::optional<std::int64_t> viewer, std::span<DocumentOrder> orders);

struct OrgRequisites {
    std::string name{};
    std::string inn{};
    std::string kpp{};
    std::string ogrn{};
    std::string legal_address{};
    std::string phone{};
    std::string email{};
};

// The company app_meta names as the organisation; all empty when none is named; NotFound
// "компания не найдена: {}" when it names no company.
Result<OrgRequisites> load_org_requisites(db::Db& db);

struct ShopRequisites {
    std::string name;
    std::string address;
    std::string phone;
};

// The printed order number: the prefix and the number without the prefix repeated in it.
std::string order_label_text(const DocumentOrder& o);
// The refusal when neither the trade point nor the organisation has a name.
std::optional<std::string> check_order_requisites(const DocumentOrder& o, const OrgRequisites& org);
ShopRequisites shop_requisites(const DocumentOrder& o, const OrgRequisites& org);
std::string label_point(const DocumentOrder& o, const OrgRequisites& org);
// "2025-03-01 09:15" -> "01.03.2025"; anything else trimmed as it is.
std::string document_date(std::string_view text);
// Unicode default upper and lower case of UTF-8 text.
std::string text_upper(std::string_view text);
std::string text_lower(std::string_view text);

// "- р" for nothing to pay, else the amount to the kopeck and " р".
std::string money_text(double amount);

}  // namespace tarvik::docs
