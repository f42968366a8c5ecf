#pragma once
// One order as the franchise sheets, lists and the sales journal see it, the organisation's own
// requisites, and the small text rules those documents share (the order's printed number and
// the seller are docs/helpers'). Everything runs on the connection its caller holds.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/connection.h"
#include "docs/order_data.h"

namespace tarvik::docs {

// The franchise sheets, lists and the journal name the order documents' records so.
using DocumentOrder = OrderDocument;
using DocumentOrderLine = OrderDocumentItem;

// The one reader of orders for every document. It keeps what it learnt of the schema and its
// prepared statements between orders, so a list of orders asks once. The failures are plain
// refusals in the words the user reads: "Заказ №{} не найден", "Не удалось загрузить заказ
// №{}: {}", "Не удалось загрузить позиции заказа №{}: {}", "Не удалось прочитать позицию
// заказа №{}: {}" (the order's id, the fault's text).
class DocumentOrderLoader {
public:
    explicit DocumentOrderLoader(db::Db& db) : db_(db) {}
    // The non-deleted order with its client, trade point, author and lines (by line id).
    Result<DocumentOrder> load(std::int64_t order_id);
    // Every non-deleted order of the trade point (of all without one), oldest first, with its
    // lines: what loading each of them gives, read in two queries; a fault of the list itself
    // is "Журнал продаж: не удалось прочитать список заказов: {}".
    Result<std::vector<DocumentOrder>> load_all(std::optional<std::int64_t> shop_id);

private:
    std::string order_sql(std::string_view where);
    db::Db& db_;
    std::optional<bool> has_section_;
    // Prepared once for all the orders of one loader.
    std::optional<db::Statement> order_, lines_;
};

Result<DocumentOrder> load_document_order(db::Db& db, std::int64_t order_id);

// Where the viewer may not see a client's phone, the orders carry its masked form instead.
// No viewer: every phone is masked.
Status mask_document_phones(db::Db& db, std::optional<std::int64_t> viewer, std::span<DocumentOrder> orders);

// One order loaded with its phone masked for `viewer`: what an order document prints.
Result<OrderDocument> load_order_document(db::Db& db, std::int64_t order_id, std::optional<std::int64_t> viewer);

// The company app_meta names as the organisation; all empty when none is named; NotFound
// "компания не найдена: {}" when it names no company.
Result<OrgRequisites> load_org_requisites(db::Db& db);

// "2025-03-01 09:15" -> "01.03.2025"; anything else trimmed as it is.
std::string document_date(std::string_view text);
// Unicode default upper and lower case of UTF-8 text.
std::string text_upper(std::string_view text);
std::string text_lower(std::string_view text);

// "- р" for nothing to pay, else the amount to the kopeck and " р".
std::string money_text(double amount);

}  // namespace tarvik::docs
