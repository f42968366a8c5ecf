#pragma once
// The bounds of what a caller may send, the same on every road: whole quantities and amounts
// of money small enough that no sum of them wraps or loses its kopecks, texts of a sane length,
// and requests of a sane size.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarvik::limits {

inline constexpr std::int64_t kQuantity = 1'000'000'000;  // |q|, inclusive
inline constexpr double kAmount = 1e12;                   // |x|, inclusive
inline constexpr std::size_t kNameChars = 1'000;          // names and titles
inline constexpr std::size_t kNoteChars = 100'000;        // any other text: comments, notes
inline constexpr std::size_t kBodyBytes = 2 * 1024 * 1024;  // one request's JSON, both roads

// How long a text may be: a name or title, any other text, or data (a picture, a file's
// Base64) that only the request's size bounds.
enum class TextKind { Name, Note, Data };

// A key whose last word is "name" or "title" ("full_name", "fileName", "title") names a name.
constexpr TextKind text_kind_of(std::string_view key) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < key.size(); ++i)
        if (key[i] == '_' || (key[i] >= 'A' && key[i] <= 'Z')) start = key[i] == '_' ? i + 1 : i;
    std::string_view last = key.substr(start);
    auto same = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if ((a[i] | 0x20) != b[i]) return false;
        return true;
    };
    return same(last, "name") || same(last, "title") ? TextKind::Name : TextKind::Note;
}

// Each gives the refusal naming the field, or nothing when the value is within bounds.
std::optional<AppError> check_quantity(std::string_view field, std::int64_t q);
std::optional<AppError> check_amount(std::string_view field, double x);
std::optional<AppError> check_text(std::string_view field, std::string_view text, TextKind kind);

// The refusal of a result (a stock level, an order's total, a report's sum) that left the bounds.
std::string quantity_out_of_bounds(std::string_view what);
std::string amount_out_of_bounds(std::string_view what);

// Characters of UTF-8 text: its code points (continuation bytes are not counted).
std::size_t char_count(std::string_view text);

}  // namespace tarvik::limits
