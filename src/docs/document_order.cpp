/*
 * Reads orders with their lines from the database in the shape printed documents need, and formats
 * dates and sums for them. DocumentOrderLoader reads either one order or a shop's whole list, and
 * both ways share the SQL pieces and row readers below, so they give the same fields. The loader
 * leaves client phones as stored; mask_document_phones is a separate step, which
 * load_order_document applies before returning. Database errors on the way are reworded to name
 * the order or list that failed.
 */
#include "docs/document_order.h"

#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "access/mask.h"
#include "access/records.h"
#include "access/store.h"
#include "clients/store.h"
#include "core/text.h"
#include "core/time.h"
#include "db/record.h"

namespace tarvik::docs {

namespace {

// The stored time as documents show it: the installation's local time "YYYY-MM-DD HH:MM:SS";
// a text that is no stamp with "T" as a space and no "+00:00" at the end.
std::string display_time(std::string text) {
    if (auto local = local_time_text(text)) return std::move(*local);
    for (char& c : text)
        if (c == 'T') c = ' ';
    while (text.ends_with("+00:00")) text.resize(text.size() - 6);
    return text;
}

// The stored number and its prefix as one text; a number that already begins with its prefix
// (as this program numbers orders, "МЦ1/15") is not given the prefix twice.
std::string stored_label(const std::string& prefix, const std::string& number) {
    // Prefix "A" with number "7" gives "A7", while "МЦ1/" with "МЦ1/15" stays "МЦ1/15".
    if (!prefix.empty() && number.starts_with(prefix)) return trim_white(number);
    return trim_white(prefix + number);
}

// Asks the live schema whether shops has a section column; in the rows of table_info, column 1 is
// the column name.
Result<bool> shops_have_section(db::Db& db) {
    auto st = TRY(db.prepare("PRAGMA table_info(shops)"));
    while (TRY(st.step()))
        if (ascii_lower(st.col_text(1)) == "section") return true;
    return false;
}

// LEFT JOINs keep an order in the result even when its client, shop or author row is missing.
constexpr std::string_view kOrderFrom =
    " FROM orders o LEFT JOIN clients c ON c.id = o.client_id LEFT JOIN shops s ON s.id = o.shop_id "
    "LEFT JOIN users u ON u.id = o.created_by_id ";
constexpr std::string_view kOneOrder = "WHERE o.id = ?1 AND o.deleted = 0";
// A null ?1 selects the orders of all shops.
constexpr std::string_view kShopOrders =
    "WHERE o.deleted = 0 AND (?1 IS NULL OR o.shop_id = ?1) ORDER BY o.created_at, o.id";

constexpr std::string_view kLinesFrom = " FROM order_items oi LEFT JOIN products p ON p.id = oi.product_id ";
constexpr std::string_view kOneOrderLines = "WHERE oi.deleted = 0 AND oi.order_id = ?1 ORDER BY oi.id";
constexpr std::string_view kShopOrderLines =
    "JOIN orders o ON o.id = oi.order_id "
    "WHERE oi.deleted = 0 AND o.deleted = 0 AND (?1 IS NULL OR o.shop_id = ?1) ORDER BY oi.id";

// The lines' columns, then the order each belongs to.
const std::string& lines_select() {
    // Built on the first call and reused after that.
    static const std::string sql = fmt::format("SELECT {}, oi.order_id", db::columns<OrderDocumentItem>());
    return sql;
}
// Columns count from zero, so the index right after the record's fields equals their number: with
// 8 fields in 0 to 7, order_id would be column 8.
constexpr int kLineOrderColumn = static_cast<int>(rec::field_count<OrderDocumentItem>);

// One order row, with its label and display time made from what was read.
Status read_order(const db::Statement& st, DocumentOrder& o) {
    TRY(db::read_row_into(st, o));
    o.label = stored_label(o.order_prefix, o.order_number);
    // With neither prefix nor number the label falls back to the order's counter, and without a
    // counter to its id.
    if (o.label.empty()) o.label = std::to_string(o.order_counter.value_or(o.id));
    o.created_at = display_time(std::move(o.created_at));
    return {};
}

Status read_line(const db::Statement& st, DocumentOrder& o) {
    o.items.push_back(TRY(db::read_row<OrderDocumentItem>(st)));
    return {};
}

// The fault of a step put in the words of the document it stops.
template <class T, class F>
Result<T> in_words(Result<T> r, F&& words) {
    // A successful result passes through untouched, and the words are made only on failure.
    if (!r) return std::unexpected(words(r.error()));
    return r;
}

// A prepared statement is reset for the next order however this one ends.
struct Reset {
    // Borrowed from the loader's cache. The reset's own result is dropped, as a destructor has
    // nobody to return it to.
    db::Statement* st;
    ~Reset() { (void)st->reset(); }
};

}  // namespace

// Loads one live order and its lines. Both statements are prepared on the first call and kept in
// the loader, so later calls only bind a new id.
Result<DocumentOrder> DocumentOrderLoader::load(std::int64_t order_id) {
    auto failed = [&](const AppError& e) {
        return validation_error(fmt::format("Не удалось загрузить заказ №{}: {}", order_id, e.display()));
    };
    if (!order_) order_ = TRY(in_words(db_.prepare(order_sql(kOneOrder)), failed));
    Reset reset_order{&*order_};
    order_->bind(1, order_id);
    // No row means that the order does not exist or is marked deleted, as the WHERE clause filters
    // both.
    if (!TRY(in_words(order_->step(), failed)))
        return std::unexpected(validation_error(fmt::format("Заказ №{} не найден", order_id)));
    DocumentOrder o;
    TRY(in_words(read_order(*order_, o), failed));

    if (!lines_)
        lines_ = TRY(in_words(db_.prepare(lines_select() + std::string(kLinesFrom) + std::string(kOneOrderLines)),
                              [&](const AppError& e) {
                                  return validation_error(
                                      fmt::format("Не удалось загрузить позиции заказа №{}: {}", order_id, e.display()));
                              }));
    Reset reset_lines{&*lines_};
    lines_->bind(1, order_id);
    auto line_failed = [&](const AppError& e) {
        return validation_error(fmt::format("Не удалось прочитать позицию заказа №{}: {}", order_id, e.display()));
    };
    while (TRY(in_words(lines_->step(), line_failed))) TRY(in_words(read_line(*lines_, o), line_failed));
    return o;
}

std::string DocumentOrderLoader::order_sql(std::string_view where) {
    // The schema is asked once per loader. A failed probe counts as "no column" and is remembered
    // too.
    if (!has_section_) {
        auto probe = shops_have_section(db_);
        has_section_ = probe && *probe;
    }
    std::string columns = db::columns<DocumentOrder>();
    if (!*has_section_) {
        // Putting an empty string literal in the column's place keeps the number and order of the
        // selected columns, on which reading by position depends. The name must occur in the list
        // exactly as kSectionColumn spells it, or replace throws.
        const auto at = columns.find(DocumentOrder::kSectionColumn);
        columns.replace(at, DocumentOrder::kSectionColumn.size(), "''");
    }
    return fmt::format("SELECT {}{}{}", columns, kOrderFrom, where);
}

// Reads a shop's orders, or all of them when no shop is given, with two queries: the orders first,
// then all their lines, each handed to its order by id. This avoids one lines query per order.
Result<std::vector<DocumentOrder>> DocumentOrderLoader::load_all(std::optional<std::int64_t> shop_id) {
    auto list_failed = [](const AppError& e) {
        return validation_error(fmt::format("Журнал продаж: не удалось прочитать список заказов: {}", e.display()));
    };
    std::vector<DocumentOrder> orders;
    // Maps order id to position; pointers would not do, since the vector moves its elements as it
    // grows.
    std::unordered_map<std::int64_t, std::size_t> at;
    {
        auto st = TRY(in_words(db_.prepare(order_sql(kShopOrders)), list_failed));
        st.bind(1, shop_id);
        while (TRY(in_words(st.step(), list_failed))) {
            DocumentOrder& o = orders.emplace_back();
            TRY(in_words(read_order(st, o), [&](const AppError& e) {
                return validation_error(fmt::format("Не удалось загрузить заказ №{}: {}", o.id, e.display()));
            }));
            at.emplace(o.id, orders.size() - 1);
        }
    }
    auto lines = TRY(in_words(db_.prepare(lines_select() + std::string(kLinesFrom) + std::string(kShopOrderLines)),
                              list_failed));
    lines.bind(1, shop_id);
    while (TRY(in_words(lines.step(), list_failed))) {
        const std::int64_t order_id = lines.col_int(kLineOrderColumn);
        auto it = at.find(order_id);
        // The lines come from a separate query, so one may belong to an order that the first query
        // did not return; it is left out.
        if (it == at.end()) continue;
        TRY(in_words(read_line(lines, orders[it->second]), [&](const AppError& e) {
            return validation_error(fmt::format("Не удалось прочитать позицию заказа №{}: {}", order_id, e.display()));
        }));
    }
    return orders;
}

Result<DocumentOrder> load_document_order(db::Db& db, std::int64_t order_id) {
    return DocumentOrderLoader(db).load(order_id);
}

Status mask_document_phones(db::Db& db, std::optional<std::int64_t> viewer, std::span<DocumentOrder> orders) {
    // The viewer's rights are opened once for the whole batch, with its size, and then used for
    // each order.
    auto seer = TRY(access::ContactViewer::open(db, viewer, orders.size()));
    const bool sees_all = seer.reach() == access::Reach::Everything;
    for (DocumentOrder& o : orders) {
        // A phone without a digit reveals nothing and is shown as it is, as on the cards.
        if (sees_all || !access::phone_has_digit(o.client_phone)) continue;
        // Masked unless shown otherwise: an order without a client, or a viewer who reaches
        // nothing, never gets to resolve.
        bool opens = false;
        if (o.client_id && seer.reach() != access::Reach::Nothing)
            opens = TRY(seer.resolve(access::Card{*o.client_id, o.client_owner_id})).opens();
        if (!opens) o.client_phone = access::mask_phone(o.client_phone);
    }
    return {};
}

Result<OrderDocument> load_order_document(db::Db& db, std::int64_t order_id, std::optional<std::int64_t> viewer) {
    auto o = TRY(DocumentOrderLoader(db).load(order_id));
    // Masks in place through a span of one, before the order leaves this function.
    TRY(mask_document_phones(db, viewer, std::span(&o, 1)));
    return o;
}

Result<OrgRequisites> load_org_requisites(db::Db& db) {
    auto id = TRY(clients::read_org_company_id(db));
    // No organisation chosen yet gives blank requisites, but a chosen company that cannot be found
    // is an error.
    if (!id) return OrgRequisites{};
    auto company = TRY(clients::fetch_company(db, *id));
    if (!company) return std::unexpected(not_found(fmt::format("компания не найдена: {}", *id), "companies", *id));
    return OrgRequisites{company->name,
                         company->inn.value_or(""),
                         company->kpp.value_or(""),
                         company->ogrn.value_or(""),
                         company->legal_address,
                         company->phone.value_or(""),
                         company->email.value_or("")};
}

// Turns "2024-03-05T10:00:00" into "05.03.2024". Only the lengths 4, 2 and 2 of the pieces are
// checked, not that they are digits; text of another shape, such as "2024-3-5", comes back trimmed
// but otherwise unchanged.
std::string document_date(std::string_view text) {
    const std::string trimmed = trim_white(text);
    if (trimmed.empty()) return trimmed;
    std::string_view date = trimmed;
    date = date.substr(0, date.find_first_of("T "));
    std::string_view pieces[3];
    std::size_t found = 0;
    std::string_view rest = date;
    while (found < 3) {
        auto dash = rest.find('-');
        pieces[found++] = rest.substr(0, dash);
        // The last piece has no dash after it; stopping here leaves found below 3 for shorter
        // texts.
        if (dash == std::string_view::npos) break;
        rest.remove_prefix(dash + 1);
    }
    if (found == 3 && pieces[0].size() == 4 && pieces[1].size() == 2 && pieces[2].size() == 2)
        return fmt::format("{}.{}.{}", pieces[2], pieces[1], pieces[0]);
    return trimmed;
}

std::string text_upper(std::string_view text) { return unicode_upper(text); }
std::string text_lower(std::string_view text) { return unicode_lower(text); }

std::string money_text(double amount) {
    // Written as a negation so that NaN lands here along with zero and negative sums.
    if (!(amount > 0)) return "- р";
    const double cents = std::round(amount * 100.0);  // halves away from zero
    const double whole = std::trunc(cents / 100.0);
    // Whole sums are shown without kopecks, judged after rounding: 1500 gives "1500 р", 1234.5
    // gives "1234.50 р", and 99.999 rounds to 10000 hundredths and gives "100 р".
    if (cents == whole * 100.0) return fmt::format("{:.0f} р", whole);
    return fmt::format("{:.2f} р", cents / 100.0);
}

}  // namespace tarvik::docs
