/*
 * Writes rows of cells as semicolon-separated text and reads delimited text back into numbered
 * records. On the way out every record goes through append_cell, which decides on quoting;
 * guarding against formulas is a separate step the writer does not take, so cells must be guarded
 * before they reach it. On the way in, detect_csv_delimiter picks the separator that
 * parse_csv_records then needs, and the cells come back raw, for unguard_csv_cell and
 * parse_csv_bool to interpret. The functions share no state between calls.
 */
#include "exchange/csv_format.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/text.h"
#include "exchange/import_common.h"

namespace tarvik::exchange {

Result<CsvEntity> parse_csv_entity(std::string_view entity) {
    if (entity == "clients") return CsvEntity::Clients;
    if (entity == "products") return CsvEntity::Products;
    if (entity == "leads") return CsvEntity::Leads;
    if (entity == "orders") return CsvEntity::Orders;
    return std::unexpected(
        validation_error(fmt::format("неизвестная сущность: {} (ожидается clients, products, leads или orders)", entity)));
}

namespace {

bool needs_quotes(std::string_view cell) { return cell.find_first_of(";\"\r\n") != std::string_view::npos; }

void append_cell(std::string& out, std::string_view cell) {
    if (!needs_quotes(cell)) {
        out += cell;
        return;
    }
    out += '"';
    for (char c : cell) {
        // An inner quote is written twice, so a"b becomes "a""b" with its outer quotes.
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

}  // namespace

void append_csv_line(std::string& out, const std::vector<std::string>& cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i) out += ';';
        append_cell(out, cells[i]);
    }
    out += "\r\n";
}

std::string csv_line(const std::vector<std::string>& cells) {
    std::string out;
    append_csv_line(out, cells);
    // append_csv_line ends even an empty record with CR LF, so there are always two characters to
    // drop.
    out.resize(out.size() - 2);
    return out;
}

std::string build_csv(const std::vector<std::string_view>& header, const std::vector<std::vector<std::string>>& rows) {
    std::string out;
    for (std::size_t i = 0; i < header.size(); ++i) {
        if (i) out += ';';
        append_cell(out, header[i]);
    }
    out += "\r\n";
    for (const auto& row : rows) append_csv_line(out, row);
    return out;
}

std::string format_csv_number(double v) {
    if (!std::isfinite(v)) return {};
    // The bound lies just under 2^63 (about 9.22e18), which keeps the cast to int64 defined;
    // larger whole values take the path below.
    if (v == std::trunc(v) && std::fabs(v) < 9.2e18) return fmt::format("{}", static_cast<std::int64_t>(v));
    // Fixed notation can run to over 300 characters for very large or very small doubles, hence
    // the size.
    std::array<char, 400> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
    std::string out = ec == std::errc{} ? std::string(buf.data(), end) : fmt::format("{}", v);
    for (char& c : out)
        if (c == '.') c = ',';
    return out;
}

namespace {

// Shared by guard and unguard, so both agree on which first characters matter.
bool starts_like_formula(std::string_view cell) {
    if (cell.empty()) return false;
    char c = cell.front();
    return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r';
}

// Digits with the signs and spacing of numbers and phone numbers only: nothing a spreadsheet
// could call or refer to.
bool wholly_number_or_phone(std::string_view cell) {
    bool digit = false;
    for (char c : cell) {
        if (c >= '0' && c <= '9')
            digit = true;
        else if (std::string_view(" +-().,*").find(c) == std::string_view::npos)
            return false;
    }
    // At least one digit is required, so a lone "-" is still guarded while "-5" and "+7 (900)
    // 123-45-67" pass unchanged.
    return digit;
}

}  // namespace

std::string guard_csv_cell(std::string cell) {
    if (starts_like_formula(cell) && !wholly_number_or_phone(cell)) cell.insert(cell.begin(), '\'');
    return cell;
}

std::string_view unguard_csv_cell(std::string_view cell) {
    // The apostrophe goes only when a formula character follows it: '=A1 becomes =A1, while 'abc
    // keeps its own.
    if (cell.size() >= 2 && cell.front() == '\'' && starts_like_formula(cell.substr(1))) cell.remove_prefix(1);
    return cell;
}

char detect_csv_delimiter(std::string_view text) {
    std::size_t tabs = 0, commas = 0, semicolons = 0;
    bool quoted = false;
    for (char c : text) {
        if (c == '"') {
            // A doubled quote flips this twice, which leaves the state as it was.
            quoted = !quoted;
            continue;
        }
        if (quoted) continue;
        if (c == '\r' || c == '\n') break;
        if (c == '\t')
            ++tabs;
        else if (c == ',')
            ++commas;
        else if (c == ';')
            ++semicolons;
    }
    // Ties fall towards the comma: one semicolon and one comma give ',', as does a line with no
    // separator at all.
    if (tabs > std::max(commas, semicolons)) return '\t';
    if (semicolons > commas) return ';';
    return ',';
}

std::vector<CsvRecord> parse_csv_records(std::string_view text, char delimiter) {
    std::vector<CsvRecord> records;
    records.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    std::vector<std::string> cells;
    std::string cell;
    bool quoted = false;
    bool line_has_content = false;
    std::int64_t number = 0;
    std::size_t width = 0;  // the cells of the record before, to reserve the next one's
    // Closes the current record. Only records with content take a number, so blank lines do not
    // advance the numbering, and the importer adds up these counts across parts.
    auto end_record = [&] {
        if (line_has_content) {
            cells.push_back(std::move(cell));
            width = cells.size();
            records.push_back(CsvRecord{++number, std::move(cells)});
            cells = {};
            cells.reserve(width);
        }
        cells.clear();
        cell.clear();
        line_has_content = false;
    };
    // Plain characters are taken a stretch at a time, up to the next one that means something.
    bool special[256] = {};
    // Indexed by unsigned char, since bytes of UTF-8 text may be negative as plain char.
    for (unsigned char c : {static_cast<unsigned char>('"'), static_cast<unsigned char>(delimiter),
                            static_cast<unsigned char>('\n'), static_cast<unsigned char>('\r')})
        special[c] = true;
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        if (quoted) {
            const std::size_t q = text.find('"', i);
            // An unclosed quote takes the rest of the text into its cell; the final end_record
            // still stores it.
            if (q == std::string_view::npos) {
                cell.append(text.substr(i));
                break;
            }
            cell.append(text.substr(i, q - i));
            if (q + 1 < n && text[q + 1] == '"') {
                cell += '"';
                i = q + 2;
            } else {
                // The cell stays open after the closing quote, so "a"b reads as ab.
                quoted = false;
                i = q + 1;
            }
            continue;
        }
        std::size_t k = i;
        while (k < n && !special[static_cast<unsigned char>(text[k])]) ++k;
        if (k > i) {
            cell.append(text.substr(i, k - i));
            line_has_content = true;
            i = k;
            continue;
        }
        const char c = text[i++];
        if (c == '"') {
            quoted = true;
            // Set at the quote itself, so a line holding only "" is a record with one empty cell,
            // not a blank line.
            line_has_content = true;
        } else if (c == delimiter) {
            cells.push_back(std::move(cell));
            cell.clear();
            line_has_content = true;
        } else if (c == '\n') {
            end_record();
        } else {  // '\r'
            end_record();
            if (i < n && text[i] == '\n') ++i;
        }
    }
    // Stores a last record that has no line end; after a final line end it adds nothing.
    end_record();
    return records;
}

std::string normalize_csv_header(std::string_view text) { return unicode_lower(remove_white(text)); }

std::optional<bool> parse_csv_bool(std::string_view text) {
    static constexpr std::string_view kTrue[] = {"1", "+", "y", "д", "yes", "да", "true", "active", "истина", "активен"};
    static constexpr std::string_view kFalse[] = {"0",     "-",     "n",        "н",        "no",
                                                  "нет",   "false", "inactive", "неактивен"};
    const std::string word = unicode_lower(trim_white(text));
    for (auto w : kTrue)
        if (word == w) return true;
    for (auto w : kFalse)
        if (word == w) return false;
    // An unknown or empty word is neither true nor false, which lets the caller refuse it.
    return std::nullopt;
}

}  // namespace tarvik::exchange
