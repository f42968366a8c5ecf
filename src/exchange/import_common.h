#pragma once
// What every import shares: the failed-row record of its report and the reading of amounts.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record.h"

namespace tarvik::exchange {

// One row an import left out, and why. `row` is the import's own row number (a CSV record
// number, the header being 1; a journal sheet row).
// `code` and `params` are the error's (core/error_codes.h), from which the page composes the
// reason in its own language; `message` keeps the Russian text.
struct ImportRowError {
    std::int64_t row = 0;
    std::string message;
    std::optional<std::string> code{};
    rec::RawJson params{};

    static ImportRowError of(std::int64_t row, const AppError& e) {
        return ImportRowError{row, e.display(), e.code.empty() ? std::nullopt : std::optional<std::string>(e.code),
                              rec::RawJson{error_params_json(e)}};
    }

    static constexpr auto fields() {
        using R = ImportRowError;
        return rec::fields(rec::field("row", &R::row), rec::field("message", &R::message), rec::field("code", &R::code),
                           rec::field("params", &R::params));
    }
};

// A row's refusal: its Russian text with its code and params.
inline AppError row_refusal(std::string text, const err::Code& code, std::initializer_list<ErrorParam> params = {}) {
    return validation_error(text).with(code, params);
}

// An amount as people type it into spreadsheets: every Unicode white space is dropped (so
// "1 500,50" with plain or no-break spaces between the thousands reads), "," reads as ".", and
// what remains must be a finite decimal number with an optional sign, fraction and exponent.
// A point between thousands ("1.500,50") is not a number. The error is the row message
// "не число: «<the text as given>»".
Result<double> parse_amount(std::string_view text);

// Every Unicode white-space character removed, inside the text too.
std::string remove_white(std::string_view text);

}  // namespace tarvik::exchange
