#pragma once
// What an order costs. One rule for the stored total, the order card and every document: the
// lines, plus delivery, lifting and assembly, less the discount, never below 0. A discount
// percentage, when set, gives the discount from the lines (to the kopeck, as the order form
// computes it); otherwise the discount is the amount entered. The total is kept to the kopeck. An order without lines (an
// imported sale, one written through the REST API with its own total) keeps the total it was
// given.
#include <span>

#include "orders/lines_records.h"

namespace tarvik::orders {

struct AmountInputs {
    double items = 0;  // the sum of quantity × price over the live lines
    bool has_lines = false;
    double delivery = 0, lift = 0, assembly = 0;
    double discount_amount = 0, discount_percent = 0;
    double stored_total = 0;  // used only without lines
};

struct OrderAmounts {
    double items = 0;
    double services = 0;  // delivery + lifting + assembly
    double discount = 0;
    double total = 0;
};

// round(items × percent) / 100: the discount of a percentage, to the kopeck.
double percent_discount(double items, double percent);
OrderAmounts order_amounts(const AmountInputs& in);
// The sum of quantity × price over the lines, in their order.
double lines_sum(std::span<const OrderItem> lines);

}  // namespace tarvik::orders
