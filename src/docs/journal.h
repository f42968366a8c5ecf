#pragma once
// The franchise's monthly sales journal: an xlsx workbook of two sheets (the accounting
// layout, hidden, and the shop layout it opens on), one row per order, oldest first.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/connection.h"
#include "docs/document_order.h"

namespace tarvik::docs {

// Sheet names without the characters a workbook refuses, trimmed, at most 31 characters,
// "Лист" when nothing is left.
std::string journal_sheet_name(std::string_view name);

// The orders of the trade point (of every one without it), loaded on the held connection with
// the phones as the viewer may see them.
Result<std::vector<DocumentOrder>> load_journal_orders(db::Db& db, std::optional<std::int64_t> shop_id,
                                                       std::optional<std::int64_t> viewer);

// The workbook of orders already loaded; `shop_name` is the trade point's stored name when a
// trade point was asked for (none: the newest order's gives the sheet its word); `now` is the
// title date when there are no orders.
Result<std::string> write_sales_journal(std::span<const DocumentOrder> orders,
                                        const std::optional<std::string>& shop_name, std::string_view now);

// Loads and writes; the workbook bytes, or a plain refusal in the words the user reads.
Result<std::string> build_sales_journal_xlsx(db::Db& db, std::optional<std::int64_t> shop_id,
                                             std::optional<std::int64_t> viewer);

// The stored name of a trade point for the sheet name; none when it cannot be read.
std::optional<std::string> journal_shop_name(db::Db& db, std::int64_t shop_id);

}  // namespace tarvik::docs
