/*
 * Turns loaded orders into the JSON contexts for label sheets, delivery sheets and the packer and
 * delivery lists, and supplies the id filter, sort orders and checks that go with them. The
 * builders neither sort nor refuse anything: they keep the sequence they are given, so checking
 * and sorting must come before them. The sequence also matters for the heading, because the shop
 * or contact shown is that of the first order. Seat counts come from one helper, which keeps label
 * numbers and list totals in step.
 */
#include "docs/franchise.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "core/text.h"
#include "docs/helpers.h"
#include "docs/qr.h"
#include "docs/templates.h"

namespace tarvik::docs {

namespace {

// U+FFFF: after every date a user can type.
const std::string kNoDate = "\xEF\xBF\xBF";

// The date is compared as text, which is chronological for dates written year first. A blank date
// sorts after the dated orders instead of before them.
std::string date_key(const DocumentOrder& o) {
    std::string d = trim_white(o.client_shipment_date);
    return d.empty() ? kNoDate : d;
}

// "2025-03-07T09:05:00+00:00" becomes "2025-03-07 09:05:00". Only a zero offset is cut; another
// one stays visible because the time is not converted.
std::string display_time(std::string text) {
    for (char& c : text)
        if (c == 'T') c = ' ';
    while (text.ends_with("+00:00")) text.resize(text.size() - 6);
    return text;
}

std::int64_t seats_of(const DocumentOrder& o) { return label_seats(o.items); }

// An empty string tells the sheet that the order lacks this service; a zero or negative amount
// counts as lacking it.
std::string service_cost(double amount) { return amount > 0 ? document_money(amount) : std::string(); }

}  // namespace

Result<std::vector<std::int64_t>> normalize_order_ids(std::span<const std::int64_t> ids, std::string_view noun) {
    std::vector<std::int64_t> kept;
    std::unordered_set<std::int64_t> seen;
    for (std::int64_t id : ids)
        if (id > 0 && seen.insert(id).second) kept.push_back(id);
    if (kept.empty()) return std::unexpected(validation_error(fmt::format("Не выбран ни один заказ для печати {}", noun)));
    return kept;
}

// Vectors compare element by element, so the label decides only between orders with the same date.
std::vector<std::string> korfa_sort_key2(const DocumentOrder& o) { return {date_key(o), order_label(o)}; }

std::vector<std::string> korfa_sort_key3(const DocumentOrder& o) {
    // The address is lowered so that spellings differing only in case land together within a day.
    // The label then settles orders going to one address.
    return {date_key(o), text_lower(trim_white(o.delivery_address)), order_label(o)};
}

// std::string compares as unsigned bytes through char_traits<char>::compare (memcmp), so
// UTF-8 texts sort by their bytes and a proper prefix comes first.
bool korfa_sort_cmp2(const DocumentOrder& a, const DocumentOrder& b) { return korfa_sort_key2(a) < korfa_sort_key2(b); }
// Both sides build their keys anew for each comparison, so changing the key function is enough to
// change the sort.
bool korfa_sort_cmp3(const DocumentOrder& a, const DocumentOrder& b) { return korfa_sort_key3(a) < korfa_sort_key3(b); }
bool korfa_label_cmp(const DocumentOrder& a, const DocumentOrder& b) { return order_label(a) < order_label(b); }

std::optional<std::string> check_sheet_orders(std::span<const DocumentOrder> orders, const OrgRequisites& org) {
    // Stops at the first order that fails and returns the text of its refusal; an empty result
    // means that all may be printed. Requisites are checked before lines, so an order failing both
    // reports the requisites.
    for (const DocumentOrder& o : orders) {
        if (auto refused = check_order_requisites(o, org)) return refused;
        if (o.items.empty()) return fmt::format("У заказа №{} нет позиций", order_label(o));
    }
    return std::nullopt;
}

json::Json korfa_shop_context(const DocumentOrder& o, const OrgRequisites& org) {
    SellerRequisites r = seller_requisites(o, org);
    return json::Json{{"name", r.name},
                      {"address", r.address},
                      {"phone", r.phone},
                      {"section", trim_white(o.section)},
                      {"prefix", trim_white(o.shop_prefix)}};
}

json::Json korfa_company_context(const OrgRequisites& org) {
    return json::Json{{"name", trim_white(org.name)},   {"inn", trim_white(org.inn)},
                      {"kpp", trim_white(org.kpp)},     {"ogrn", trim_white(org.ogrn)},
                      {"legal_address", trim_white(org.legal_address)},
                      {"phone", trim_white(org.phone)}, {"email", trim_white(org.email)}};
}

std::int64_t label_count(const DocumentOrder& o) {
    const std::int64_t seats = seats_of(o);
    // An order with no seats counted still gets one label.
    return seats >= 2 ? seats : 1;
}

// Splits the labels into pages of (order index, number of labels). An order that does not fit in
// the rest of a started page begins a new one, and it is divided only when it exceeds the page it
// starts on. With 8 per page, orders of 5, 4 and 10 labels give pages of 5, 4, 8 and 2. per_page
// must be positive, or no label would ever fit and the loop would not end.
std::vector<std::vector<std::pair<std::size_t, std::int64_t>>> label_sheet_pages(std::span<const DocumentOrder> orders,
                                                                                std::int64_t per_page) {
    using Page = std::vector<std::pair<std::size_t, std::int64_t>>;
    std::vector<Page> pages;
    Page current;
    std::int64_t used = 0;
    auto close = [&] {
        pages.push_back(std::move(current));
        // The moved-from page is replaced by a fresh one before it is filled again.
        current = {};
        used = 0;
    };
    for (std::size_t i = 0; i < orders.size(); ++i) {
        std::int64_t r = label_count(orders[i]);
        while (r > 0) {
            const std::int64_t free = per_page - used;
            if (free <= 0) {
                close();
            } else if (used > 0 && r > free) {
                close();
            } else {
                const std::int64_t put = std::min(free, r);
                current.emplace_back(i, put);
                used += put;
                r -= put;
                // A full page is closed at once, so the next order starts on an empty page and no
                // empty page is left at the end.
                if (used == per_page) close();
            }
        }
    }
    // Only a partly filled last page is still open here.
    if (used > 0) close();
    return pages;
}

json::Json build_label_sheet_context(std::span<const DocumentOrder> orders, const OrgRequisites& org, bool small) {
    // The small format holds 2 x 4 = 8 labels on a page, the large one 1 x 2 = 2.
    const std::int64_t cols = small ? 2 : 1, rows = small ? 4 : 2, per_page = cols * rows;
    json::Json labels = json::Json::array();
    bool first_page = true;
    for (const auto& page : label_sheet_pages(orders, per_page)) {
        bool first_on_page = true;
        for (const auto& [index, count] : page) {
            const DocumentOrder& o = orders[index];
            // Built once for the order's share of this page and copied for each label. The seats
            // are the order's total, not the share: an order of 10 seats split over two pages
            // shows 10 on both.
            json::Json label{{"order_label", order_label(o)},
                             {"model", label_model(o.items)},
                             {"article", label_article(o.items)},
                             {"point", label_point(o, org)},
                             {"date", document_date(o.created_at)},
                             {"seats", seats_of(o)},
                             {"client_name", trim_white(o.client_name)},
                             {"client_phone", trim_white(o.client_phone)}};
            for (std::int64_t k = 0; k < count; ++k) {
                // The pages are flattened into one array, so this flag is the only mark of where a
                // page begins. It is set on the first label of each page but the first, which
                // needs no break before it.
                label["new_page"] = first_on_page && !first_page;
                labels.push_back(label);
                first_on_page = false;
            }
        }
        first_page = false;
    }
    json::Json ctx{{"common_css", std::string(document_css())},
                   {"company", korfa_company_context(org)},
                   {"sheet", json::Json{{"size", small ? "S" : "L"},
                                        {"cols", cols},
                                        {"rows", rows},
                                        {"per_page", per_page},
                                        {"labels", std::move(labels)}}}};
    // Without orders the key is still present as an empty object, so a template can look into it.
    ctx["shop"] = orders.empty() ? json::Json::object() : korfa_shop_context(orders.front(), org);
    return ctx;
}

json::Json build_delivery_sheet_context(std::span<const DocumentOrder> orders, const OrgRequisites& org,
                                        const std::optional<std::filesystem::path>& data_dir) {
    json::Json copies = json::Json::array();
    for (const DocumentOrder& o : orders) {
        auto [prefix, number] = split_order_label(o);
        // item_count is the number of lines, not the sum of their quantities. A QR image that
        // cannot be had becomes an empty string and does not stop the sheet.
        json::Json copy{{"prefix", prefix},
                        {"number", number},
                        {"client_name", trim_white(o.client_name)},
                        {"client_phone", trim_white(o.client_phone)},
                        {"items_list", items_list_text(o.items, ", ")},
                        {"item_count", o.items.size()},
                        {"delivery_address", trim_white(o.delivery_address)},
                        // The documents' money form; a service the order does not have is empty.
                        {"delivery_cost", service_cost(o.delivery_cost)},
                        {"lifting_cost", service_cost(o.lift_cost)},
                        {"assembly_cost", service_cost(o.assembly_cost)},
                        {"qr_svg", load_qr_images(o.shop_prefix, data_dir).value_or("")}};
        // Each order is printed twice in a row, and only its first copy starts a page, so both
        // share one. Unlike the labels, the very first order carries the flag too.
        copy["new_page"] = true;
        copies.push_back(copy);
        copy["new_page"] = false;
        copies.push_back(std::move(copy));
    }
    json::Json ctx{{"common_css", std::string(document_css())},
                   {"company", korfa_company_context(org)},
                   {"orders", std::move(copies)}};
    ctx["shop"] = orders.empty() ? json::Json::object() : korfa_shop_context(orders.front(), org);
    return ctx;
}

std::string korfa_list_contact(const DocumentOrder& o) {
    // Trimmed first, so a field of blanks counts as absent and leaves no dangling separator or
    // "тел.:" in the line.
    const std::string address = trim_white(o.shop_address), phone = trim_white(o.shop_phone);
    if (!address.empty() && !phone.empty()) return fmt::format("МЦ {} · {} · тел.: {}", o.shop_name, address, phone);
    if (!address.empty()) return fmt::format("МЦ {} · {}", o.shop_name, address);
    if (!phone.empty()) return fmt::format("МЦ {} · тел.: {}", o.shop_name, phone);
    return fmt::format("МЦ {}", o.shop_name);
}

std::string korfa_deadline(std::string_view shipment) {
    const std::string t = trim_white(shipment);
    if (t.empty()) return "—";
    const std::string date = document_date(t);
    // The date and the time are taken from the text separately: "2025-03-01 09:15" gives
    // "01.03.2025" from document_date and "09:15" from after the space, joined as "01.03.2025
    // 09:15". Text without a space returns the date part alone.
    const std::string shown = display_time(t);
    auto space = shown.find(' ');
    if (space != std::string::npos) {
        std::string rest = trim_white(std::string_view(shown).substr(space + 1));
        if (!rest.empty()) return fmt::format("{} {}", date, rest);
    }
    return date;
}

json::Json build_korfa_list_context(std::span<const DocumentOrder> orders, bool packer, std::string_view today) {
    json::Json rows = json::Json::array();
    std::int64_t seats = 0;
    for (const DocumentOrder& o : orders) {
        const std::string label = order_label(o);
        const std::string address = trim_white(o.delivery_address), client = trim_white(o.client_name),
                          phone = trim_white(o.client_phone);
        // Added once per order, outside the loop over its lines, so the packer's list does not
        // count the seats again for each line.
        seats += seats_of(o);
        if (!packer) {
            // The row's number is worked out before the row is added, so numbering starts at 1.
            rows.push_back(json::Json{{"number", std::to_string(rows.size() + 1)},
                                      {"order", label},
                                      {"deadline", korfa_deadline(o.client_shipment_date)},
                                      {"address", address},
                                      {"phone", phone},
                                      {"client", client},
                                      {"seats", std::to_string(seats_of(o))}});
            continue;
        }
        // The packer gets one row per line, numbered through all orders. An order without lines
        // adds no row but still counts in the summary's orders and seats.
        for (const DocumentOrderLine& line : o.items) {
            std::string product = trim_white(line.name);
            const std::string article = trim_white(line.sku);
            if (!article.empty()) product = fmt::format("{} ({})", product, article);
            rows.push_back(json::Json{{"number", std::to_string(rows.size() + 1)},
                                      {"order", label},
                                      {"product", product},
                                      {"quantity", std::to_string(line.quantity)},
                                      {"address", address},
                                      {"client", client},
                                      {"phone", phone},
                                      {"assembly", o.assembly_cost > 0 ? "сборка" : "—"}});
        }
    }
    // Counted before the rows are moved into the result. Two orders with 3 lines and 1 line give 4
    // for the packer and 2 for the other list, where a row is an order.
    const std::size_t row_count = rows.size();
    return json::Json{{"common_css", std::string(document_css())},
                      {"fit_js", std::string(document_fit_script())},
                      {"list", json::Json{{"date", std::string(today)},
                                          {"contact", orders.empty() ? std::string() : korfa_list_contact(orders.front())},
                                          {"summary", fmt::format("Всего: {} адресов · Мест: {} · Позиций: {}",
                                                                  orders.size(), seats, row_count)}}},
                      {"rows", std::move(rows)}};
}

}  // namespace tarvik::docs
