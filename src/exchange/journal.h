#pragma once
// The sales-journal import's data: the ten journal fields, the column mapping, the grouping
// rule, the import's configuration, the built-in presets, and the reading of a journal sheet
// (header row, column detection, preview).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_fwd.h"
#include "exchange/workbook.h"

namespace tarvik::exchange {

inline constexpr std::array<std::string_view, 10> kJournalFields = {
    "client_phone", "client_name", "article", "product_name", "price",
    "qty",          "doc_no",      "date",    "total",        "status"};

struct JournalMapping {
    std::array<std::optional<std::uint64_t>, kJournalFields.size()> columns{};
    // The column set for the field; none when unset or not a field name.
    std::optional<std::uint64_t> column_for(std::string_view field) const;
};

enum class JournalGrouping { ByDoc, ByDateClient, RowPerOrder };
std::string_view grouping_name(JournalGrouping g);
std::optional<JournalGrouping> grouping_from_name(std::string_view name);

struct XlsxJournalImportConfig {
    std::vector<std::uint8_t> bytes;
    std::string preset_slug;
    std::string sheet;
    std::int64_t shop_id = 0;
    JournalMapping mapping;
    JournalGrouping grouping = JournalGrouping::ByDoc;
    bool dry_run = true;
};

// Reads `cfg` strictly: a present key of the wrong type (null included) is the reason returned.
Result<XlsxJournalImportConfig> read_journal_config(const json::Json& cfg);
// The error text for an unreadable mapping object, or the mapping.
std::optional<std::string> read_journal_mapping(const json::Json& v, JournalMapping& out);

struct JournalPreset {
    std::string_view slug, title, shop_hint;
    JournalGrouping grouping;
};
std::span<const JournalPreset> journal_presets();
json::Json journal_presets_json();

// Header and keyword comparison form: white space and the quotes, brackets and punctuation of
// headers dropped, the rest lower-cased.
std::string normalize_header(std::string_view text);
// Every cell empty once trimmed.
bool is_blank_row(const std::vector<std::string>& row);
// Whether a cell of the row equals any field's keyword.
bool row_has_keyword(const std::vector<std::string>& row);
// The first non-blank row holding a cell equal to any field's keyword; else the first
// non-blank row; none for a sheet of blank rows.
std::optional<std::size_t> find_header_row(const SheetRows& rows);
// The column of each field, in the field order, each column serving one field.
std::array<std::optional<std::uint64_t>, kJournalFields.size()> detect_journal_columns(
    const std::vector<std::string>& header);

// The reply of xlsx_journal_preview.
Result<json::Json> journal_preview(std::span<const std::uint8_t> bytes, const std::string& preset_slug,
                                   const std::optional<std::string>& active_sheet,
                                   const WorkbookLimits& limits = {});

}  // namespace tarvik::exchange
