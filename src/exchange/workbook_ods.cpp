// OpenDocument spreadsheets: content.xml holds every table; repeated rows and cells are laid
// out only while they carry a value, so a trailing repeat of a million empty rows costs nothing.
#include <fmt/format.h>
#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "exchange/workbook_internal.h"

namespace tarvik::exchange::detail {

namespace {

const char* attr(const pugi::xml_node& n, const char* qualified) { return n.attribute(qualified).value(); }

// The visible text of a paragraph: its text, spans and links, <text:s/> as spaces, tabs and breaks.
void paragraph_text(const pugi::xml_node& n, std::string& out) {
    for (auto c : n.children()) {
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
            out += c.value();
            continue;
        }
        auto name = local_name(c);
        if (name == "s") {
            auto count = c.attribute("text:c").as_uint(1);
            out.append(std::min(count, 1000u), ' ');
        } else if (name == "tab") {
            out += '\t';
        } else if (name == "line-break") {
            out += '\n';
        } else if (name != "annotation") {
            paragraph_text(c, out);
        }
    }
}

// The texts a spreadsheet shows for a formula that failed, in place of a value.
bool is_error_text(std::string_view t) {
    static constexpr std::string_view kErrors[] = {"#N/A", "#NULL!", "#DIV/0!", "#VALUE!", "#REF!", "#NAME?", "#NUM!"};
    return std::find(std::begin(kErrors), std::end(kErrors), t) != std::end(kErrors) || t.starts_with("Err:");
}

std::optional<std::string> cell_text(const pugi::xml_node& cell) {
    std::string_view type = attr(cell, "office:value-type");
    // An error value counts as an empty cell, as in the other formats: a formula's error is
    // marked as such by the program that wrote it, or at least shown as an error text.
    if (std::string_view(attr(cell, "calcext:value-type")) == "error") return std::string();
    if (type.empty()) {
        // Text with no declared type is still shown: take it as a string.
        std::string text;
        bool any = false;
        for (auto p : cell.children())
            if (local_name(p) == "p") {
                if (any) text += '\n';
                paragraph_text(p, text);
                any = true;
            }
        if (!any) return std::nullopt;
        if (cell.attribute("table:formula") && is_error_text(text)) return std::string();
        return text;
    }
    if (type == "float" || type == "percentage" || type == "currency") {
        const char* raw = attr(cell, "office:value");
        double x = 0;
        auto [p, ec] = std::from_chars(raw, raw + std::strlen(raw), x);
        return ec == std::errc() ? number_text(x) : std::string();
    }
    if (type == "date") return std::string(attr(cell, "office:date-value"));
    if (type == "time") return std::string(attr(cell, "office:time-value"));
    if (type == "boolean") {
        std::string_view v = attr(cell, "office:boolean-value");
        return std::string(v == "true" || v == "1" ? "да" : "нет");
    }
    std::string text;
    bool any = false;
    for (auto p : cell.children())
        if (local_name(p) == "p") {
            if (any) text += '\n';
            paragraph_text(p, text);
            any = true;
        }
    if (auto v = cell.attribute("office:string-value"); v && !any) text = v.value();
    return text;
}

// Rows of a table, including those inside row groups and header rows.
template <class F>
void for_each_row(const pugi::xml_node& parent, F&& f) {
    for (auto c : parent.children()) {
        auto name = local_name(c);
        if (name == "table-row")
            f(c);
        else if (name == "table-row-group" || name == "table-header-rows" || name == "table-rows")
            for_each_row(c, f);
    }
}

class OdsWorkbook final : public Workbook {
public:
    std::unique_ptr<Zip> zip;
    WorkbookLimits limits;
    std::vector<std::string> names;

    const std::vector<std::string>& sheet_names() const override { return names; }

    Result<SheetRows> read_sheet(std::string_view name, std::size_t, bool& cut) const override {
        cut = false;
        auto xml = TRY(zip->read("content.xml"));
        if (!xml) return std::unexpected(validation_error("в архиве нет content.xml"));
        pugi::xml_document doc;
        auto parsed = doc.load_buffer_inplace(xml->data(), xml->size());
        if (!parsed) return std::unexpected(validation_error(fmt::format("content.xml: {}", parsed.description())));
        pugi::xml_node table;
        for (auto t : tables(doc))
            if (name == attr(t, "table:name")) {
                table = t;
                break;
            }
        if (!table) return std::unexpected(validation_error("в книге нет листа с таким именем"));
        SheetBuilder sheet(limits.cells);
        std::uint64_t row = 0;
        bool over = false;
        // Laid-out cells, repeats included, so "a value repeated a billion times" stops at the limit.
        std::uint64_t laid = 0;
        for_each_row(table, [&](const pugi::xml_node& r) {
            if (over) return;
            std::uint64_t rrep = std::max<std::uint64_t>(1, r.attribute("table:number-rows-repeated").as_ullong(1));
            std::vector<std::pair<std::uint64_t, std::string>> values;
            std::uint64_t col = 0;
            for (auto c : r.children()) {
                auto cn = local_name(c);
                if (cn != "table-cell" && cn != "covered-table-cell") continue;
                std::uint64_t crep =
                    std::max<std::uint64_t>(1, c.attribute("table:number-columns-repeated").as_ullong(1));
                if (auto text = cell_text(c)) {
                    if (crep > limits.cells || laid + crep > limits.cells) {
                        over = true;
                        return;
                    }
                    laid += crep;
                    for (std::uint64_t k = 0; k < crep; ++k) values.emplace_back(col + k, *text);
                }
                col += crep;
                if (col > (1ull << 40)) break;
            }
            if (!values.empty()) {
                if (rrep > limits.cells || laid + values.size() * (rrep - 1) > limits.cells) {
                    over = true;
                    return;
                }
                laid += values.size() * (rrep - 1);
                for (std::uint64_t k = 0; k < rrep && !over; ++k)
                    for (const auto& [cc, text] : values)
                        if (!sheet.add(row + k, cc, text)) over = true;
            }
            row += rrep;
        });
        if (over) return std::unexpected(too_many_cells(limits.cells));
        return sheet.finish();
    }

    static std::vector<pugi::xml_node> tables(const pugi::xml_document& doc) {
        std::vector<pugi::xml_node> out;
        for (auto body : doc.document_element().children())
            if (local_name(body) == "body")
                for (auto ss : body.children())
                    if (local_name(ss) == "spreadsheet")
                        for (auto t : ss.children())
                            if (local_name(t) == "table") out.push_back(t);
        return out;
    }
};

}  // namespace

Result<std::unique_ptr<Workbook>> open_ods(std::unique_ptr<Zip> zip, const WorkbookLimits& limits) {
    auto wb = std::make_unique<OdsWorkbook>();
    auto xml = TRY(zip->read("content.xml"));
    if (!xml) return std::unexpected(validation_error("в архиве нет content.xml"));
    pugi::xml_document doc;
    auto parsed = doc.load_buffer_inplace(xml->data(), xml->size());
    if (!parsed) return std::unexpected(validation_error(fmt::format("content.xml: {}", parsed.description())));
    for (auto t : OdsWorkbook::tables(doc)) wb->names.push_back(attr(t, "table:name"));
    wb->zip = std::move(zip);
    wb->limits = limits;
    return std::unique_ptr<Workbook>(std::move(wb));
}

}  // namespace tarvik::exchange::detail
