#pragma once
// The half of the journal import that touches no database: the sheet's data rows become
// journal rows or row errors, the rows are gathered into groups (one group, one order) and each
// group is checked and given the time of its sale.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exchange/import_common.h"
#include "exchange/journal.h"

namespace tarvik::exchange {

struct JournalRow {
    std::uint64_t row = 0;  // 1-based in the sheet's used range
    std::optional<std::string> date, doc_no, client_phone, client_name, article, product_name, status;
    std::int64_t qty = 1;
    std::optional<double> price, total;
};

struct JournalGroup {
    std::string key;  // the group's duplicate key, unique within one import
    std::vector<JournalRow> rows;
    std::string date, client_phone, client_name;
    std::optional<std::string> doc_no;  // only for ByDoc document groups
    std::string created_at;             // once validated
};

using DetectedColumns = std::array<std::optional<std::uint64_t>, kJournalFields.size()>;

struct ParsedJournal {
    std::vector<JournalRow> rows;
    std::vector<ImportRowError> errors;
    std::uint64_t total_rows = 0;
};

// The field's trimmed cell: the mapped column, else the detected one; none when blank or beyond the row.
std::optional<std::string> journal_cell(const std::vector<std::string>& cells, const JournalMapping& mapping,
                                        const DetectedColumns& detected, std::size_t field);

// The refusal of a row holding a value outside the bounds the commands keep (core/limits),
// naming its journal field; nothing when every value is within them.
std::optional<AppError> journal_row_out_of_bounds(const JournalRow& r);

// Every row after the header row: blank and totals rows skipped, the others parsed or refused
// (a value out of bounds too).
ParsedJournal parse_journal_rows(const SheetRows& rows, std::size_t header, const JournalMapping& mapping,
                                 const DetectedColumns& detected);

// The grouping the rows allow: ByDoc needs a document number, ByDateClient a date.
JournalGrouping applied_grouping(JournalGrouping requested, const std::vector<JournalRow>& rows);

// The groups in their order. Rows that are their own order are keyed by their content (date,
// phone digits, product, quantity, amount, and how often that content came before), so the
// same row in a later import of a longer journal is still recognised.
std::vector<JournalGroup> gather_groups(std::vector<JournalRow> rows, JournalGrouping grouping);

// The order time of a sale's date text as UTC RFC 3339; times without an offset are this
// machine's local time, a date alone is its day at noon UTC.
std::optional<std::string> journal_timestamp(std::string_view date);

// Keeps the groups that pass (with their time), adding one error per group that does not.
std::vector<JournalGroup> validate_groups(std::vector<JournalGroup> groups, std::vector<ImportRowError>& errors);

}  // namespace tarvik::exchange
