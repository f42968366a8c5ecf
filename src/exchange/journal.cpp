/*
 * Reads the request and the sheet of a sales-journal import without touching the database. The
 * JSON configuration is checked key by key into a struct, with the reason for the first bad value
 * returned as an error. For the sheet, header cells and keywords are brought to one compared form,
 * which serves both to find the header row and to give columns to fields. The preview joins these
 * steps: it opens the workbook, reads a limited number of rows, and replies with the columns,
 * sample rows and detected fields. The index of a field in kJournalFields is shared by the
 * mapping, the keyword table and the detected columns, so their orders must agree.
 */
#include "exchange/journal.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <nlohmann/json.hpp>

#include "clients/search.h"
#include "core/json.h"
#include "core/text.h"

namespace tarvik::exchange {

// The position of the name in kJournalFields is the index into columns; an unknown name and an
// unset column both give nullopt.
std::optional<std::uint64_t> JournalMapping::column_for(std::string_view field) const {
    for (std::size_t i = 0; i < kJournalFields.size(); ++i)
        if (kJournalFields[i] == field) return columns[i];
    return std::nullopt;
}

std::string_view grouping_name(JournalGrouping g) {
    switch (g) {
        case JournalGrouping::ByDoc: return "ByDoc";
        case JournalGrouping::ByDateClient: return "ByDateClient";
        case JournalGrouping::RowPerOrder: return "RowPerOrder";
    }
    // Reached for a value outside the enumerators; it gives the same grouping as the
    // configuration's default.
    return "ByDoc";
}

std::optional<JournalGrouping> grouping_from_name(std::string_view name) {
    if (name == "ByDoc") return JournalGrouping::ByDoc;
    if (name == "ByDateClient") return JournalGrouping::ByDateClient;
    if (name == "RowPerOrder") return JournalGrouping::RowPerOrder;
    return std::nullopt;
}

namespace {

std::string type_of(const json::Json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "a boolean";
    // Tested before is_number, which is true for floats as well and would call 1.5 an integer.
    if (v.is_number_float()) return fmt::format("floating point `{}`", v.dump());
    if (v.is_number()) return fmt::format("integer `{}`", v.dump());
    if (v.is_string()) return fmt::format("string {}", v.dump());
    if (v.is_array()) return "a sequence";
    return "a map";
}

}  // namespace

// The result is the error text, so nullopt means success. The mapping is reset first, and after an
// error it still holds the fields read before the bad one. Keys that are not field names are not
// looked at, and a null leaves its field unset.
std::optional<std::string> read_journal_mapping(const json::Json& v, JournalMapping& out) {
    out = {};
    if (!v.is_object()) return fmt::format("mapping: invalid type: {}, expected a map", type_of(v));
    for (std::size_t i = 0; i < kJournalFields.size(); ++i) {
        auto it = v.find(std::string(kJournalFields[i]));
        if (it == v.end() || it->is_null()) continue;
        // Only whole non-negative JSON integers: "5", -1, 1.0 and true are not column numbers.
        if (it->is_number_unsigned())
            out.columns[i] = it->get<std::uint64_t>();
        else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
            out.columns[i] = static_cast<std::uint64_t>(it->get<std::int64_t>());
        else
            return fmt::format("mapping.{}: invalid type: {}, expected u64", kJournalFields[i], type_of(*it));
    }
    return std::nullopt;
}

// Absent keys keep the struct's defaults, so a configuration without dry_run is a dry run. The
// first bad key ends the reading, and its reason becomes a validation error.
Result<XlsxJournalImportConfig> read_journal_config(const json::Json& cfg) {
    XlsxJournalImportConfig c;
    auto bad = [](std::string reason) { return std::unexpected(validation_error(reason)); };
    if (!cfg.is_object()) return bad(fmt::format("invalid type: {}, expected a map", type_of(cfg)));
    if (auto it = cfg.find("bytes"); it != cfg.end()) {
        if (!it->is_array()) return bad(fmt::format("bytes: invalid type: {}, expected a sequence", type_of(*it)));
        c.bytes.reserve(it->size());
        for (const auto& e : *it) {
            // An unsigned value above INT64_MAX turns negative when read as int64, so the test for
            // less than zero refuses it along with real negatives.
            if (!e.is_number_integer() || e.get<std::int64_t>() < 0 || e.get<std::int64_t>() > 255)
                return bad(fmt::format("bytes: invalid value: {}, expected u8", type_of(e)));
            c.bytes.push_back(static_cast<std::uint8_t>(e.get<std::int64_t>()));
        }
    }
    // Both keys are plain strings, so one loop serves them, with slot pointing at the member of c
    // to fill.
    for (auto [key, slot] : {std::pair{"preset_slug", &c.preset_slug}, std::pair{"sheet", &c.sheet}}) {
        if (auto it = cfg.find(key); it != cfg.end()) {
            if (!it->is_string()) return bad(fmt::format("{}: invalid type: {}, expected a string", key, type_of(*it)));
            *slot = it->get<std::string>();
        }
    }
    if (auto it = cfg.find("shop_id"); it != cfg.end()) {
        // Without the unsigned test, 9223372036854775808 would pass as an integer and turn into a
        // negative shop_id.
        if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX))
            return bad(fmt::format("shop_id: invalid type: {}, expected i64", type_of(*it)));
        c.shop_id = it->get<std::int64_t>();
    }
    if (auto it = cfg.find("mapping"); it != cfg.end())
        if (auto e = read_journal_mapping(*it, c.mapping)) return bad(*e);
    if (auto it = cfg.find("grouping"); it != cfg.end()) {
        // A value that is not a string takes the same path as an unknown name, and the message
        // shows it as JSON.
        auto g = it->is_string() ? grouping_from_name(it->get<std::string>()) : std::nullopt;
        if (!g)
            return bad(fmt::format("grouping: unknown variant {}, expected one of `ByDoc`, `ByDateClient`, `RowPerOrder`",
                                   it->dump()));
        c.grouping = *g;
    }
    if (auto it = cfg.find("dry_run"); it != cfg.end()) {
        if (!it->is_boolean()) return bad(fmt::format("dry_run: invalid type: {}, expected a boolean", type_of(*it)));
        c.dry_run = it->get<bool>();
    }
    return c;
}

std::span<const JournalPreset> journal_presets() {
    // Static, because the returned span points into this array and must stay valid after the call.
    static constexpr JournalPreset kPresets[] = {
        {"kirvala", "Кирвала", "Мебельный центр «Кирвала»", JournalGrouping::ByDoc},
        {"tormika_2", "Тормика 2", "«Тормика» (2-я торговая точка)", JournalGrouping::ByDoc},
        {"ferlona", "Ферлона", "«Ферлона» (ИП Дальвин)", JournalGrouping::ByDoc},
    };
    return kPresets;
}

json::Json journal_presets_json() {
    json::Json out = json::Json::array();
    for (const auto& p : journal_presets()) {
        json::Json item = json::Json::object();
        item["slug"] = p.slug;
        item["title"] = p.title;
        item["shop_hint"] = p.shop_hint;
        item["grouping"] = grouping_name(p.grouping);
        out.push_back(std::move(item));
    }
    return out;
}

// Works on whole UTF-8 characters, so a multi-byte one is dropped or kept as a unit; a broken
// sequence is kept. "Цена, руб." becomes "ценаруб" and "Кол-во" becomes "колво". Since "№" is not
// among the dropped signs, it can serve as a keyword by itself.
std::string normalize_header(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < n) {
        std::int32_t start = i;
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c >= 0) {
            if (u_isUWhiteSpace(c)) continue;
            switch (c) {
                case '"': case '\'': case '(': case ')': case ',': case '-': case '.': case ':': case ';':
                // The angle quotes « and », then the en dash and the em dash.
                case 0x00AB: case 0x00BB: case 0x2013: case 0x2014:
                    continue;
                default:
                    break;
            }
        }
        kept.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return unicode_lower(kept);
}

namespace {

// One list per field, in the order of kJournalFields; moving a list without its field would assign
// columns to the wrong data. A keyword may stand in two lists, as "name" does for client_name and
// product_name: the earlier field then takes the first such column, and the later field the next
// one.
const std::array<std::vector<std::string_view>, kJournalFields.size()> kKeywords = {{
    {"телефон", "тел", "телефон клиента", "номер телефона", "тел. клиента", "phone", "tel"},
    {"фио", "ф.и.о", "клиент", "покупатель", "покупатель (фио)", "имя", "имя клиента", "name"},
    {"артикул", "артикул товара", "код", "код товара", "арт", "article", "sku"},
    {"товар", "название", "название товара", "наименование", "наименование товара", "модель", "продукт", "name"},
    {"цена", "цена продажи", "стоимость", "цена, руб.", "price"},
    {"кол-во", "кол.", "количество", "qty", "шт", "кол"},
    {"№", "номер", "номер чека", "чек", "накладная", "документ", "заказ", "ордер"},
    {"дата", "дата продажи", "дата чека", "дата сделки", "день", "date"},
    {"сумма", "сумма заказа", "сумма чека", "итого", "итог", "total"},
    {"статус", "оплата", "состояние", "статус оплаты", "status"},
}};

// Each field's keywords in their compared form, made once.
const std::array<std::vector<std::string>, kJournalFields.size()>& normalized_keywords() {
    // Built on the first call; the language makes the initialisation of a local static run once
    // even when threads race to it.
    static const auto built = [] {
        std::array<std::vector<std::string>, kJournalFields.size()> out;
        for (std::size_t f = 0; f < kKeywords.size(); ++f)
            for (auto k : kKeywords[f]) out[f].push_back(normalize_header(k));
        return out;
    }();
    return built;
}

// Expects text already passed through normalize_header and compares it whole: "Телефон" matches,
// "Телефон склада" does not.
bool matches_field(const std::string& normalized, std::size_t field) {
    for (const auto& k : normalized_keywords()[field])
        if (k == normalized) return true;
    return false;
}

}  // namespace

// A row without cells counts as blank too.
bool is_blank_row(const std::vector<std::string>& row) {
    for (const auto& c : row)
        if (!is_blank(c)) return false;
    return true;
}

bool row_has_keyword(const std::vector<std::string>& row) {
    for (const auto& cell : row) {
        std::string n = normalize_header(cell);
        // A cell of punctuation alone, such as "-", normalizes to nothing and cannot name a field.
        if (n.empty()) continue;
        for (std::size_t f = 0; f < kJournalFields.size(); ++f)
            if (matches_field(n, f)) return true;
    }
    return false;
}

// One matching cell is enough to choose a row. With "Журнал продаж" in row 0, nothing in row 1 and
// "Дата", "Сумма" in row 2, the result is 2; without any keyword in the sheet it is 0, the first
// row with text. Indexes count from zero.
std::optional<std::size_t> find_header_row(const SheetRows& rows) {
    std::optional<std::size_t> first;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // Only the cells with a text are looked at: a vast empty range costs nothing.
        auto cells = rows.cells_of(r);
        if (std::all_of(cells.begin(), cells.end(), [](const auto& c) { return is_blank(c.text); })) continue;
        if (!first) first = r;
        for (const auto& cell : cells) {
            std::string n = normalize_header(cell.text);
            if (n.empty()) continue;
            for (std::size_t f = 0; f < kJournalFields.size(); ++f)
                if (matches_field(n, f)) return r;
        }
    }
    return first;
}

// Fields choose in their fixed order, each taking the leftmost free column that matches. For the
// headers "Name", "Name", client_name gets column 0 and product_name column 1; a third "Name"
// would stay unassigned. A field without a match stays nullopt.
std::array<std::optional<std::uint64_t>, kJournalFields.size()> detect_journal_columns(
    const std::vector<std::string>& header) {
    std::array<std::optional<std::uint64_t>, kJournalFields.size()> out{};
    std::vector<std::string> normalized;
    normalized.reserve(header.size());
    for (const auto& h : header) normalized.push_back(normalize_header(h));
    std::vector<bool> taken(header.size(), false);
    for (std::size_t f = 0; f < kJournalFields.size(); ++f) {
        for (std::size_t c = 0; c < normalized.size(); ++c) {
            if (taken[c] || normalized[c].empty()) continue;
            if (matches_field(normalized[c], f)) {
                out[f] = c;
                // Without this mark, the second field that shares a keyword would take the same
                // column again.
                taken[c] = true;
                break;
            }
        }
    }
    return out;
}

Result<json::Json> journal_preview(std::span<const std::uint8_t> bytes, const std::string& preset_slug,
                                   const std::optional<std::string>& active_sheet, const WorkbookLimits& limits) {
    auto wb = TRY(open_journal_workbook(bytes, limits));
    const auto& sheets = wb->sheet_names();
    // A missing or blank sheet name means the first sheet of the workbook.
    std::string sheet = active_sheet ? trim_white(*active_sheet) : std::string();
    if (sheet.empty() && !sheets.empty()) sheet = sheets.front();
    // The workbook is already open: its sheet is read from it rather than from the bytes again,
    // and only its first rows are turned into text while they hold the header and the samples.
    constexpr std::size_t kPreviewRows = 1000;
    bool cut = false;
    auto read = wb->read_sheet(sheet, kPreviewRows, cut);
    // The limited read suffices if it holds a header with a known keyword and ten non-blank rows
    // after it. A header chosen merely as the first row with text does not count, because the real
    // one may lie beyond the limit.
    auto enough = [&](const SheetRows& rows) {
        auto header = find_header_row(rows);
        if (!header || !row_has_keyword(rows[*header])) return false;
        std::size_t samples = 0;
        for (std::size_t r = *header + 1; r < rows.size() && samples < 10; ++r)
            samples += !rows.cells_of(r).empty() && !is_blank_row(rows[r]);
        return samples >= 10;
    };
    // The whole sheet is read just when the first read was cut short and did not suffice. A small
    // sheet with few samples is not read twice.
    if (read && cut && !enough(*read)) read = wb->read_sheet(sheet);
    if (!read) return std::unexpected(validation_error(fmt::format("лист «{}»: {}", sheet, read.error().display())));
    const SheetRows& rows = *read;
    // A sheet of blank rows has no header, so row 0 stands in; a sheet without rows gives an empty
    // column list.
    std::size_t header = find_header_row(rows).value_or(0);
    std::vector<std::string> columns = header < rows.size() ? rows[header] : std::vector<std::string>{};
    json::Json sample = json::Json::array();
    std::vector<std::vector<std::string>> sample_rows;
    for (std::size_t r = header + 1; r < rows.size() && sample_rows.size() < 10; ++r)
        if (!rows.cells_of(r).empty() && !is_blank_row(rows[r])) sample_rows.push_back(rows[r]);
    for (const auto& r : sample_rows) sample.push_back(r);
    auto detected = detect_journal_columns(columns);
    json::Json det = json::Json::array();
    for (std::size_t f = 0; f < kJournalFields.size(); ++f) {
        json::Json item = json::Json::object();
        item["field"] = kJournalFields[f];
        item["column"] = detected[f] ? json::Json(*detected[f]) : json::Json(nullptr);
        item["confidence"] = detected[f] ? "auto" : "missing";
        json::Json samples = json::Json::array();
        if (detected[f]) {
            for (const auto& r : sample_rows) {
                // Up to three non-blank values per field, taken from the ten sample rows.
                if (samples.size() >= 3) break;
                // A row may end before the detected column, which would put the index outside it.
                if (*detected[f] >= r.size()) continue;
                std::string v = trim_white(r[*detected[f]]);
                if (!v.empty()) samples.push_back(v);
            }
        }
        item["samples"] = std::move(samples);
        det.push_back(std::move(item));
    }
    json::Json out = json::Json::object();
    out["preset_slug"] = preset_slug;
    out["sheets"] = sheets;
    out["active_sheet"] = sheet;
    out["columns"] = columns;
    out["rows_sample"] = std::move(sample);
    out["detected"] = std::move(det);
    return out;
}

}  // namespace tarvik::exchange
