#pragma once
// What every import shares: the failed-row record of its report and the reading of amounts.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/record.h"

namespace tarvik::exchange {

// One row an import left out, and why. `row` is the import's own row number (a CSV record
// number, the header being 1; a journal sheet row).
struct ImportRowError {
    std::int64_t row = 0;
    std::string message;

    static constexpr auto fields() {
        return rec::fields(rec::field("row", &ImportRowError::row), rec::field("message", &ImportRowError::message));
    }
};

// An amount as people type it into spreadsheets: every Unicode white space is dropped (so
// "1 500,50" with plain or no-break spaces between the thousands reads), "," reads as ".", and
// what remains must be a finite decimal number with an optional sign, fraction and exponent.
// A point between thousands ("1.500,50") is not a number. The error is the row message
// "не число: «<the text as given>»".
std::expected<double, std::string> parse_amount(std::string_view text);

// Every Unicode white-space character removed, inside the text too.
std::string remove_white(std::string_view text);

}  // namespace tarvik::exchange
