/*
 * Tests quantities, amounts and texts against the bounds in core/limits.h. A check returns nothing
 * for a value within bounds, otherwise a validation error that pairs a Russian message with a code
 * and the field and maximum as details. The quantity and amount checks share their wording with
 * the two message builders, which take any subject.
 */
#include "core/limits.h"

#include <cmath>

#include <fmt/format.h>

namespace tarvik::limits {

std::string quantity_out_of_bounds(std::string_view what) {
    return fmt::format("{} вне допустимых пределов: нужно целое число не больше {} по модулю", what, kQuantity);
}

std::string amount_out_of_bounds(std::string_view what) {
    return fmt::format("{} вне допустимых пределов: нужно число не больше {:.0f} по модулю", what, kAmount);
}

std::optional<AppError> check_quantity(std::string_view field, std::int64_t q) {
    // Compared on both sides because the absolute value of the smallest int64 does not fit the
    // type.
    if (q >= -kQuantity && q <= kQuantity) return std::nullopt;
    return validation_error(quantity_out_of_bounds(fmt::format("поле {}", field)))
        .with(err::quantity_out_of_range, {{"field", field}, {"max", kQuantity}});
}

std::optional<AppError> check_amount(std::string_view field, double x) {
    // NaN and infinities are refused here; exactly 1e12 or -1e12 passes.
    if (std::isfinite(x) && std::fabs(x) <= kAmount) return std::nullopt;
    return validation_error(amount_out_of_bounds(fmt::format("поле {}", field)))
        .with(err::field_out_of_range, {{"field", field}, {"max", static_cast<std::int64_t>(kAmount)}});
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    // Continuation bytes look like 10xxxxxx, so "год" is 6 bytes but counts as 3.
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

std::optional<AppError> check_text(std::string_view field, std::string_view text, TextKind kind) {
    if (kind == TextKind::Data) return std::nullopt;
    const std::size_t most = kind == TextKind::Name ? kNameChars : kNoteChars;
    // Bytes bound characters from above: most texts need no count.
    if (text.size() <= most || char_count(text) <= most) return std::nullopt;
    return validation_error(fmt::format("поле {} слишком длинное: нужно не больше {} символов", field, most))
        .with(err::field_too_long, {{"field", field}, {"max", most}});
}

}  // namespace tarvik::limits
