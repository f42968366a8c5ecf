/*
 * Turns the rows of a sales sheet into groups ready to become orders, with no database access.
 * parse_journal_rows reads the cells into typed rows, applied_grouping settles which grouping the
 * data can support, gather_groups collects the rows under keys, and validate_groups keeps the
 * groups that have a phone, a readable date and a product. Refusals are collected with the sheet's
 * row number instead of stopping the run, so one bad row or group doesn't hold back the others.
 */
#include "exchange/journal_rows.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <unordered_map>

#include "clients/search.h"
#include "core/limits.h"
#include "core/text.h"
#include "exchange/normalize.h"

namespace tarvik::exchange {

namespace {

// The values index both the user's column mapping and the detected columns, so their order has to
// match those arrays.
enum Field : std::size_t { kPhone, kName, kArticle, kProduct, kPrice, kQty, kDoc, kDate, kTotal, kStatus };

// Compared with the output of normalize_text, so a new word must be written in the form that
// function returns.
const std::string_view kTotalRowWords[] = {"итог", "итог:", "итого", "всего", "сумма", "итого:", "всего:"};
const std::string_view kDateFormats[] = {"%Y-%m-%d", "%d.%m.%Y", "%d.%m.%y", "%Y/%m/%d", "%d/%m/%Y"};
const std::string_view kDateTimeFormats[] = {"%d.%m.%Y %H:%M:%S", "%d.%m.%Y %H:%M", "%Y-%m-%d %H:%M:%S",
                                             "%Y-%m-%d %H:%M"};

// A totals row has exactly one filled cell, and that cell is one of the words above. A second
// filled cell makes it an ordinary row, so a product that happens to be named with such a word is
// not dropped when other cells are filled.
bool is_totals_row(const std::vector<std::string>& cells) {
    const std::string* only = nullptr;
    for (const auto& c : cells) {
        if (is_blank(c)) continue;
        if (only) return false;
        only = &c;
    }
    if (!only) return false;
    std::string n = normalize_text(*only);
    for (auto w : kTotalRowWords)
        if (n == w) return true;
    return false;
}

// Keeps absent apart from unreadable: no text is a success holding an empty optional, and only
// text that parse_amount refuses is an error. Callers therefore test the result first and the
// value later.
Result<std::optional<double>> optional_amount(const std::optional<std::string>& text) {
    if (!text) return std::optional<double>{};
    return std::optional<double>{TRY(parse_amount(*text))};
}

}  // namespace

// A mapped column wins over the detected one, and there is no second try: if the mapped column
// lies beyond this row's cells, the field is absent even when detection found another column.
// Blank text also counts as absent, so a returned value is never empty.
std::optional<std::string> journal_cell(const std::vector<std::string>& cells, const JournalMapping& mapping,
                                        const DetectedColumns& detected, std::size_t field) {
    auto col = mapping.columns[field] ? mapping.columns[field] : detected[field];
    if (!col || *col >= cells.size()) return std::nullopt;
    std::string v = trim_white(cells[*col]);
    if (v.empty()) return std::nullopt;
    return v;
}

// Returns the first breach found, texts first, then quantity, price and total. The key strings
// also choose the kind of text limit through text_kind_of, so renaming one can change the limit
// applied.
std::optional<AppError> journal_row_out_of_bounds(const JournalRow& r) {
    const std::pair<std::string_view, const std::optional<std::string>*> texts[] = {
        {"date", &r.date},       {"doc_no", &r.doc_no},   {"client_phone", &r.client_phone},
        {"client_name", &r.client_name}, {"article", &r.article}, {"product_name", &r.product_name},
        {"status", &r.status},
    };
    for (const auto& [key, text] : texts)
        if (*text)
            if (auto refused = limits::check_text(key, **text, limits::text_kind_of(key))) return refused;
    if (auto refused = limits::check_quantity("qty", r.qty)) return refused;
    if (r.price)
        if (auto refused = limits::check_amount("price", *r.price)) return refused;
    if (r.total)
        if (auto refused = limits::check_amount("total", *r.total)) return refused;
    return std::nullopt;
}

ParsedJournal parse_journal_rows(const SheetRows& rows, std::size_t header, const JournalMapping& mapping,
                                 const DetectedColumns& detected) {
    ParsedJournal out;
    for (std::size_t r = header + 1; r < rows.size(); ++r) {
        if (rows.cells_of(r).empty()) continue;
        const auto cells = rows[r];
        if (is_blank_row(cells) || is_totals_row(cells)) continue;
        // Counted before any cell is parsed, so refused rows are in the total while blank and
        // totals rows are not.
        ++out.total_rows;
        JournalRow row;
        // Sheet rows are numbered from 1 and r from 0: index 4 is reported as row 5. It is set
        // before any check because fail reads it.
        row.row = r + 1;
        auto cell = [&](std::size_t f) { return journal_cell(cells, mapping, detected, f); };
        row.date = cell(kDate);
        row.doc_no = cell(kDoc);
        row.client_phone = cell(kPhone);
        row.client_name = cell(kName);
        row.article = cell(kArticle);
        row.product_name = cell(kProduct);
        row.status = cell(kStatus);
        auto fail = [&](const AppError& e) {
            out.errors.push_back(ImportRowError::of(static_cast<std::int64_t>(row.row), e));
        };
        auto not_number = [](std::string_view column, std::string message, std::string_view value) {
            return row_refusal(std::move(message), err::import_not_number, {{"column", column}, {"value", value}});
        };
        // With no quantity cell, row.qty keeps the value JournalRow starts with.
        if (auto q = cell(kQty)) {
            auto v = parse_amount(*q);
            if (!v) {
                fail(not_number("qty", fmt::format("кол-во: {}", v.error().message), *q));
                continue;
            }
            if (*v <= 0) {
                fail(row_refusal(fmt::format("кол-во должно быть больше 0: «{}»", *q), err::journal_qty_not_positive,
                                 {{"value", *q}}));
                continue;
            }
            // NaN passes the test above, since it compares false with everything, and is stopped
            // here along with infinity and fractions such as 1.5.
            if (!std::isfinite(*v) || *v != std::trunc(*v)) {
                fail(row_refusal(fmt::format("кол-во должно быть целым: «{}»", *q), err::journal_qty_not_whole,
                                 {{"value", *q}}));
                continue;
            }
            // The constant is 2^63, the first double too large for int64. Casting it or anything
            // above would be undefined behaviour, so such values become the maximum and go on to
            // the bounds check.
            row.qty = *v >= 9.2233720368547758e18 ? std::numeric_limits<std::int64_t>::max()
                                                  : static_cast<std::int64_t>(*v);
        }
        auto price = optional_amount(cell(kPrice));
        if (!price) {
            fail(not_number("price", fmt::format("цена: {}", price.error().message), cell(kPrice).value_or("")));
            continue;
        }
        row.price = *price;
        auto total = optional_amount(cell(kTotal));
        if (!total) {
            fail(not_number("total", fmt::format("сумма: {}", total.error().message), cell(kTotal).value_or("")));
            continue;
        }
        row.total = *total;
        if (auto refused = journal_row_out_of_bounds(row)) {
            fail(*refused);
            continue;
        }
        out.rows.push_back(std::move(row));
    }
    return out;
}

// Steps down to a coarser source of identity when a column is wholly absent: document, then date
// and client, then one order per row. One row with a document number is enough to keep ByDoc;
// gather_groups then handles the rows without one. An empty list gives RowPerOrder.
JournalGrouping applied_grouping(JournalGrouping requested, const std::vector<JournalRow>& rows) {
    bool any_doc = false, any_date = false;
    for (const auto& r : rows) {
        any_doc = any_doc || r.doc_no.has_value();
        any_date = any_date || r.date.has_value();
    }
    switch (requested) {
        case JournalGrouping::ByDoc:
            return any_doc ? JournalGrouping::ByDoc : any_date ? JournalGrouping::ByDateClient : JournalGrouping::RowPerOrder;
        case JournalGrouping::ByDateClient:
            return any_date ? JournalGrouping::ByDateClient : JournalGrouping::RowPerOrder;
        case JournalGrouping::RowPerOrder:
            return JournalGrouping::RowPerOrder;
    }
    return JournalGrouping::RowPerOrder;
}

namespace {

// Builds a key from what the row says, not where it stands, so moving a row leaves this text
// unchanged. The article is preferred to the normalized name. A price of 150 with quantity 2 gives
// the amount 300, the same as a row with no price and a total of 300, so both forms yield one key.
std::string row_content_key(const JournalRow& r) {
    std::string product = r.article ? *r.article : r.product_name ? normalize_text(*r.product_name) : std::string();
    std::optional<double> amount = r.total;
    if (!amount && r.price) amount = *r.price * static_cast<double>(r.qty);
    return fmt::format("row:{}|{}|{}|{}|{}", r.date.value_or(""), clients::phone_digits(r.client_phone.value_or("")),
                       product, r.qty, amount ? number_text(*amount) : std::string());
}

}  // namespace

// Groups stand in the order their keys first appear. Under ByDoc, rows without a document number
// become groups of their own and are appended after the document groups.
std::vector<JournalGroup> gather_groups(std::vector<JournalRow> rows, JournalGrouping grouping) {
    std::vector<JournalGroup> groups;
    // Holds positions, not pointers, because groups may reallocate as it grows.
    std::unordered_map<std::string, std::size_t> by_key;
    std::vector<JournalGroup> singles;
    std::unordered_map<std::string, unsigned> seen;
    auto single = [&](JournalRow&& r) {
        JournalGroup g;
        g.key = row_content_key(r);
        // The same content twice in one journal is two sales: the later ones are numbered.
        unsigned n = ++seen[g.key];
        if (n > 1) g.key += fmt::format("#{}", n);
        g.rows.push_back(std::move(r));
        return g;
    };
    for (auto& r : rows) {
        switch (grouping) {
            case JournalGrouping::ByDoc: {
                if (!r.doc_no) {
                    singles.push_back(single(std::move(r)));
                    break;
                }
                auto [it, fresh] = by_key.try_emplace(*r.doc_no, groups.size());
                if (fresh) {
                    groups.emplace_back();
                    groups.back().key = *r.doc_no;
                    groups.back().doc_no = *r.doc_no;
                }
                groups[it->second].rows.push_back(std::move(r));
                break;
            }
            case JournalGrouping::ByDateClient: {
                std::string client = clients::phone_digits(r.client_phone.value_or(""));
                // Rows without phone digits are told apart by name. The date part is the cell's
                // text as written, so two spellings of one day make two groups.
                if (client.empty()) client = normalize_text(r.client_name.value_or(""));
                std::string key = fmt::format("{}|{}", r.date.value_or(""), client);
                auto [it, fresh] = by_key.try_emplace(key, groups.size());
                if (fresh) {
                    groups.emplace_back();
                    groups.back().key = key;
                }
                groups[it->second].rows.push_back(std::move(r));
                break;
            }
            case JournalGrouping::RowPerOrder:
                groups.push_back(single(std::move(r)));
                break;
        }
    }
    for (auto& g : singles) groups.push_back(std::move(g));
    // Each header field takes the first value found in the group, so date, phone and name may come
    // from different rows. Later, differing values are ignored here but stay in their rows.
    for (auto& g : groups) {
        for (const auto& r : g.rows) {
            if (g.date.empty() && r.date) g.date = *r.date;
            if (g.client_phone.empty() && r.client_phone) g.client_phone = *r.client_phone;
            if (g.client_name.empty() && r.client_name) g.client_name = *r.client_name;
        }
    }
    return groups;
}

// Full time stamps are tried first, then bare dates, then dates with a time. A text without a zone
// is read as local time, except a bare date, which is placed at noon UTC: "05.03.2024" becomes
// 12:00 UTC on 5 March, which is still 5 March in zones less than twelve hours away.
std::optional<std::string> journal_timestamp(std::string_view date_text) {
    std::string date = trim_white(date_text);
    if (date.empty()) return std::nullopt;
    if (looks_like_timestamp(date))
        if (auto s = timestamp_to_utc(date, NaiveZone::Local)) return s;
    for (auto f : kDateFormats)
        if (auto t = parse_civil(date, f)) {
            t->hour = 12;
            if (auto i = civil_to_instant(*t, NaiveZone::Utc)) return format_rfc3339(*i);
        }
    for (auto f : kDateTimeFormats)
        if (auto t = parse_civil(date, f)) {
            if (auto i = civil_to_instant(*t, NaiveZone::Local)) return format_rfc3339(*i);
            return std::nullopt;
        }
    // Only a text that became a real instant is a time stamp: "2024-02-30T10:00" is none.
    return timestamp_to_utc(date, NaiveZone::Local);
}

// Each group needs at least one row, as gather_groups guarantees, because front() is read
// unchecked. A refused group is dropped whole with a single error, for the first check it fails,
// reported at its first row. New errors are appended after those already in the list.
std::vector<JournalGroup> validate_groups(std::vector<JournalGroup> groups, std::vector<ImportRowError>& errors) {
    std::vector<JournalGroup> valid;
    valid.reserve(groups.size());
    for (auto& g : groups) {
        auto row = static_cast<std::int64_t>(g.rows.front().row);
        if (trim_white(g.client_phone).empty()) {
            errors.push_back(
                ImportRowError::of(row, row_refusal("нет телефона клиента (обязательное поле)", err::journal_no_phone)));
            continue;
        }
        auto stamp = journal_timestamp(g.date);
        if (!stamp) {
            errors.push_back(ImportRowError::of(row, row_refusal(fmt::format("не распознана дата продажи: «{}»", g.date),
                                                                 err::journal_bad_date, {{"value", g.date}})));
            continue;
        }
        bool any_product = false;
        // One row with an article or a name is enough; the group's other rows may lack both.
        for (const auto& r : g.rows) any_product = any_product || r.article || r.product_name;
        if (!any_product) {
            errors.push_back(ImportRowError::of(
                row, row_refusal("в группе нет данных товара (артикул/название)", err::journal_no_product)));
            continue;
        }
        g.created_at = std::move(*stamp);
        valid.push_back(std::move(g));
    }
    return valid;
}

}  // namespace tarvik::exchange
