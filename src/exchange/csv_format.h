#pragma once
// The CSV text of exports and imports: the entity names, the writer (";", CR LF, quotes only
// where needed), number and truth cells, the separator detection and the record reader that
// take what spreadsheets save, the header aliases' normalisation, and the guard that keeps a
// text cell from being run as a formula when a spreadsheet opens the file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tarvik::exchange {

enum class CsvEntity { Clients, Products, Leads, Orders };

// "clients", "products", "leads" or "orders", exactly; anything else is refused.
Result<CsvEntity> parse_csv_entity(std::string_view entity);

// One record without its line end: cells holding ";", a double quote, CR or LF are quoted with
// inner quotes doubled; nothing else is changed.
std::string csv_line(const std::vector<std::string>& cells);
// The header and the rows, every record ended by CR LF.
std::string build_csv(const std::vector<std::string_view>& header, const std::vector<std::vector<std::string>>& rows);
// Appends one record with its CR LF.
void append_csv_line(std::string& out, const std::vector<std::string>& cells);

// A whole value as its digits (1500), any other as the shortest form that reads back the same,
// never with an exponent, the decimal point written as a comma (1234,5).
std::string format_csv_number(double v);
inline std::string csv_bool(bool v) { return v ? "да" : "нет"; }

// A text cell a spreadsheet would read as a formula (starting with =, +, -, @, a tab or CR)
// gets a leading apostrophe, unless the cell is wholly a number or a phone (no letters or
// formula signs in it). `unguard_csv_cell` takes that apostrophe off again on import.
std::string guard_csv_cell(std::string cell);
std::string_view unguard_csv_cell(std::string_view cell);

// ";", "," or "\t", read from the first line outside quotes.
char detect_csv_delimiter(std::string_view text);

struct CsvRecord {
    std::int64_t number = 0;  // 1 for the header
    std::vector<std::string> cells;
};
// Quoted stretches, doubled quotes, CR, LF and CR LF line ends; blank lines form no record.
std::vector<CsvRecord> parse_csv_records(std::string_view text, char delimiter);

// Every Unicode white space removed, then Unicode lower case: the form header texts and names
// are compared in.
std::string normalize_csv_header(std::string_view text);
// Trimmed and lower-cased: the truth words of the table ("да", "yes", "1" ... / "нет", "no", "0" ...).
std::optional<bool> parse_csv_bool(std::string_view text);

}  // namespace tarvik::exchange
