#pragma once
// The texts order documents print: amounts, costs, dates, order numbers, label lines, the
// amount in Russian words. Pure functions.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "docs/order_data.h"
#include "orders/amounts.h"

namespace tarvik::docs {

std::string format_money(double x);           // 1500, 1500.50, no grouping, no currency
std::string format_cost(double x);            // "350 р", "- р" for 0 or less
// The money form of printed documents: kopecks always, thousands grouped by no-break spaces
// and a decimal comma, "1 234 567,89"; the currency is the template's, one per document.
std::string document_money(double x);
// A percentage as documents print it: "5", "2,5".
std::string percent_text(double x);
// What the order costs, part by part (orders/amounts): its lines, services, discount, total.
orders::OrderAmounts document_amounts(const OrderDocument& o);
double order_total(const OrderDocument& o);   // document_amounts(o).total
// The printed order number: the prefix and the number without the prefix repeated in it.
std::string order_label(const OrderDocument& o);
std::pair<std::string, std::string> split_order_label(const OrderDocument& o);  // (prefix, number)
std::string format_order_date(std::string_view text);  // 2024-05-01… -> 01.05.2024
std::string format_day_month(std::string_view text);   // 2024-03-05 -> 5 марта
std::string first_non_blank(std::string_view a, std::string_view b);
// The trade point's name, address and phone, each else the organisation's.
SellerRequisites seller_requisites(const OrderDocument& o, const OrgRequisites& org);
// The refusal when neither the trade point nor the organisation has a name.
std::optional<std::string> check_order_requisites(const OrderDocument& o, const OrgRequisites& org);
std::string items_list_text(std::span<const OrderDocumentItem> lines, std::string_view sep);
std::string label_model(std::span<const OrderDocumentItem> lines);
std::string label_article(std::span<const OrderDocumentItem> lines);
std::string label_point(const OrderDocument& o, const OrgRequisites& org);
std::int64_t label_seats(std::span<const OrderDocumentItem> lines);
std::string plural_form(std::uint64_t n, std::string_view one, std::string_view few, std::string_view many);
std::vector<std::string_view> number_words(unsigned n, bool feminine);
std::string amount_in_words(double x);  // "Одна тысяча двести тридцать четыре рубля 50 копеек"

}  // namespace tarvik::docs
