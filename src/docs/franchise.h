#pragma once
// The franchise group exports: the label sheet, the delivery sheets, the driver and packer
// lists of a selection of orders, each one PDF. What they share: the selection, the sort keys,
// the checks of the orders, the `shop` and `company` objects, and each export's context.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "docs/document_order.h"

namespace tarvik::docs {

inline constexpr std::string_view kKorfaProfileId = "furniture_franchise/korfa";

// The positive ids in their first order, repeats dropped; "Не выбран ни один заказ для печати
// {noun}" when none is left.
Result<std::vector<std::int64_t>> normalize_order_ids(std::span<const std::int64_t> ids, std::string_view noun);

// The sort keys: the shipment date (U+FFFF when there is none), then the label; the three-key
// order puts the lower-cased delivery address between them.
std::vector<std::string> korfa_sort_key2(const DocumentOrder& o);
std::vector<std::string> korfa_sort_key3(const DocumentOrder& o);
bool korfa_sort_cmp2(const DocumentOrder& a, const DocumentOrder& b);
bool korfa_sort_cmp3(const DocumentOrder& a, const DocumentOrder& b);
// By label alone, compared as bytes (the label sheet's order).
bool korfa_label_cmp(const DocumentOrder& a, const DocumentOrder& b);

// The first order that fails (no seller name, no lines), as its refusal text.
std::optional<std::string> check_sheet_orders(std::span<const DocumentOrder> orders, const OrgRequisites& org);

json::Json korfa_shop_context(const DocumentOrder& o, const OrgRequisites& org);
json::Json korfa_company_context(const OrgRequisites& org);

// The labels of an order: one per seat (the sum of its quantities), at least one.
std::int64_t label_count(const DocumentOrder& o);
// How many labels of each order go on each page: an order's labels share a page whenever
// they fit on one. Each page is a list of (order index, labels of it).
std::vector<std::vector<std::pair<std::size_t, std::int64_t>>> label_sheet_pages(std::span<const DocumentOrder> orders,
                                                                                std::int64_t per_page);

json::Json build_label_sheet_context(std::span<const DocumentOrder> orders, const OrgRequisites& org, bool small);
json::Json build_delivery_sheet_context(std::span<const DocumentOrder> orders, const OrgRequisites& org,
                                        const std::optional<std::filesystem::path>& data_dir);
// `today` is the list's date ("%d.%m.%Y").
json::Json build_korfa_list_context(std::span<const DocumentOrder> orders, bool packer, std::string_view today);

// "МЦ {name} · {address} · тел.: {phone}" without the parts that are empty.
std::string korfa_list_contact(const DocumentOrder& o);
// The driver list's delivery time: the date as day.month.year and the time after it, if any.
std::string korfa_deadline(std::string_view shipment);

}  // namespace tarvik::docs
