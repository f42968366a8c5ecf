/*
 * Computes an order's amounts from its lines' sum, services and discount, or keeps the stored
 * total when there are no lines.
 */
#include "orders/amounts.h"

#include <cmath>

namespace tarvik::orders {

// The percent's division by 100 is left until after rounding: 1999 at 7.5 gives 14992.5, then
// 14993, then 149.93.
double percent_discount(double items, double percent) { return std::round(items * percent) / 100; }

OrderAmounts order_amounts(const AmountInputs& in) {
    OrderAmounts a;
    a.services = in.delivery + in.lift + in.assembly;
    if (!in.has_lines) {
        a.discount = in.discount_amount;
        a.total = std::isfinite(in.stored_total) ? in.stored_total : 0;
        return a;
    }
    a.items = in.items;
    a.discount = in.discount_percent > 0 ? percent_discount(in.items, in.discount_percent) : in.discount_amount;
    // To the kopeck, so sums of prices with fractions store what is printed.
    const double t = std::round((a.items + a.services - a.discount) * 100) / 100;
    // A discount above the sum, or NaN, gives 0.
    a.total = std::isnan(t) || !(t > 0) ? 0 : t;
    return a;
}

double lines_sum(std::span<const OrderItem> lines) {
    double total = 0;
    for (const auto& l : lines) total += static_cast<double>(l.quantity) * l.price.value_or(0);
    return total;
}

}  // namespace tarvik::orders
