#pragma once
// Clients, products and leads from CSV text: the separator is detected, quoted cells are read,
// columns are found by Russian and English header aliases. All rows go in one transaction: a
// failed row leaves nothing and is reported, the others stay; a failure of the whole import
// leaves nothing.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/records.h"
#include "clients/records.h"
#include "core/error.h"
#include "core/record.h"
#include "db/connection.h"
#include "exchange/csv_format.h"
#include "exchange/import_common.h"
#include "pipeline/lead_records.h"
#include "state/jobs.h"

namespace tarvik::exchange {

struct CsvImportReport {
    std::string entity;
    std::int64_t total = 0;
    std::int64_t imported = 0;
    std::vector<ImportRowError> errors;
    std::string encoding;  // how the file's bytes were read ("UTF-8", "Windows-1251" ...)
    bool dry_run = false;  // checked and written, then undone: `imported` tells what would go in

    static constexpr auto fields() {
        using R = CsvImportReport;
        return rec::fields(rec::field("entity", &R::entity), rec::field("total", &R::total),
                           rec::field("imported", &R::imported), rec::field("errors", &R::errors),
                           rec::field("encoding", &R::encoding), rec::field("dry_run", &R::dry_run));
    }
};

// The text read into records and columns, before any database work.
struct ParsedCsv {
    std::string encoding = "UTF-8";
    char delimiter = ',';
    std::vector<CsvRecord> rows;             // the data rows: records after the header with a non-blank cell
    // Per column of the entity's declaration (csv_columns.h), in its order: the header cell it reads.
    std::vector<std::optional<std::size_t>> columns;
};
// "файл пуст" or "в файле нет заголовка" when the text holds no header.
Result<ParsedCsv> parse_csv_import(CsvEntity entity, std::string_view text);

// The whole-number rule of id cells: optional sign, ASCII digits, within 64 bits.
std::optional<std::int64_t> parse_whole_number(std::string_view text);

// A file's text with its header read and the rest left in parts, each of them read alone by
// `import_csv_file` on a thread of its own while the rows before it are written.
struct CsvFile {
    ParsedCsv head;                   // the encoding, separator and columns, and the rows read with the header
    std::string text;                 // UTF-8
    std::vector<std::size_t> starts;  // where each part left begins in `text`, then the text's end
    std::int64_t numbered = 0;        // the records read with the header, itself included
    std::size_t row_bound = 0;        // the data rows cannot be more
};
// As parse_csv_import, the rows after the header's part unread: from UTF-8 text, or from the
// file's bytes read in the encoding they were saved in (exchange/text_encoding; the text of a
// UTF-8 file is its bytes, given up), the encoding kept in `head`.
Result<CsvFile> open_csv_import(CsvEntity entity, std::string text);
Result<CsvFile> open_csv_import_bytes(CsvEntity entity, std::string&& bytes);

// Writes the parsed rows (the caller holds the database); `shop_id` is the trade point of rows
// that name none, and must exist when given. Begins its own transaction and commits it, or
// with `dry_run` undoes it once every row was tried. A row is refused, by its field, when a
// value lies outside the bounds the commands keep (ops/bounds). The rows are checked on a few
// threads while this one writes those before them. With a job, it reports the rows written
// ("writing") and ends, undoing everything, once the job is cancelled.
Result<CsvImportReport> import_csv_rows(db::Db& db, std::string_view device_id, CsvEntity entity,
                                        std::string_view entity_name, const ParsedCsv& parsed,
                                        std::optional<std::int64_t> shop_id, bool dry_run = false,
                                        JobControl* job = nullptr);
// The same for a file whose rows are read as they are checked.
Result<CsvImportReport> import_csv_file(db::Db& db, std::string_view device_id, CsvEntity entity,
                                        std::string_view entity_name, const CsvFile& file,
                                        std::optional<std::int64_t> shop_id, bool dry_run = false,
                                        JobControl* job = nullptr);

}  // namespace tarvik::exchange
