#include "docs/document_order.h"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <cmath>

#include <fmt/format.h>

#include "access/mask.h"
#include "access/records.h"
#include "access/store.h"
#include "clients/store.h"
#include "core/text.h"

namespace tarvik::docs {

namespace {

// The stored time as documents show it: "T" as a space, no "+00:00" at the end.
std::string display_time(std::string text) {
    for (char& c : text)
        if (c == 'T') c = ' ';
    while (text.ends_with("+00:00")) text.resize(text.size() - 6);
    return text;
}

// The stored number and its prefix as one text; a number that already begins with its prefix
// (as this program numbers orders, "МЦ1/15") is not given the prefix twice.
std::string stored_label(const std::string& prefix, const std::string& number) {
    if (!prefix.empty() && number.starts_with(prefix)) return trim_white(number);
    return trim_white(prefix + number);
}

Result<bool> shops_have_section(db::Db& db) {
    auto st = TRY(db.prepare("PRAGMA table_info(shops)"));
    while (TRY(st.step()))
        if (ascii_lower(st.col_text(1)) == "section") return true;
    return false;
}

constexpr std::string_view kOrderSql =
    "SELECT o.id, o.client_id, c.created_by_id, COALESCE(o.order_prefix, ''), COALESCE(o.order_number, ''), "
    "o.order_counter, o.created_at, COALESCE(c.full_name, ''), COALESCE(c.phone, ''), "
    "COALESCE(c.delivery_address, ''), COALESCE(o.warehouse_arrival_date, ''), "
    "COALESCE(o.client_shipment_date, ''), COALESCE(o.receipt_number, ''), COALESCE(o.payment_method, ''), "
    "COALESCE(o.payment_date, ''), COALESCE(s.name, ''), COALESCE(s.address, ''), COALESCE(s.phone, ''), {}, "
    "COALESCE(s.prefix, ''), o.total_amount, o.prepayment, o.discount_amount, COALESCE(o.discount_percent, 0), "
    "o.delivery_cost, o.lift_cost, o.assembly_cost "
    "FROM orders o LEFT JOIN clients c ON c.id = o.client_id LEFT JOIN shops s ON s.id = o.shop_id "
    "WHERE o.id = ?1 AND o.deleted = 0";

constexpr std::string_view kLinesSql =
    "SELECT CASE WHEN COALESCE(p.name, '') <> '' THEN p.name "
    "WHEN COALESCE(oi.custom_attrs, '') <> '' THEN COALESCE(oi.custom_name, '') || ' (' || oi.custom_attrs || ')' "
    "ELSE COALESCE(oi.custom_name, '') END, "
    "CASE WHEN COALESCE(p.article, '') <> '' THEN p.article ELSE COALESCE(oi.custom_sku, '') END, "
    "oi.quantity, COALESCE(oi.price, 0) "
    "FROM order_items oi LEFT JOIN products p ON p.id = oi.product_id "
    "WHERE oi.deleted = 0 AND oi.order_id = ?1 ORDER BY oi.id";

// An amount column holds an integer or a real; anything else is not an amount.
Result<double> amount_at(const db::Statement& st, int col) {
    const int type = sqlite3_column_type(st.raw(), col);
    if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) return st.col_double(col);
    return std::unexpected(validation_error(fmt::format("столбец {} не является суммой", st.column_name(col))));
}

}  // namespace

std::expected<DocumentOrder, std::string> DocumentOrderLoader::load(std::int64_t order_id) {
    auto failed = [&](const AppError& e) {
        return std::unexpected(fmt::format("Не удалось загрузить заказ №{}: {}", order_id, e.display()));
    };
    if (!has_section_) {
        auto probe = shops_have_section(db_);
        has_section_ = probe && *probe;
    }
    auto st = db_.prepare_cached(fmt::format(fmt::runtime(kOrderSql), *has_section_ ? "COALESCE(s.section, '')" : "''"));
    if (!st) return failed(st.error());
    st->bind(1, order_id);
    auto row = st->step();
    if (!row) return failed(row.error());
    if (!*row) return std::unexpected(fmt::format("Заказ №{} не найден", order_id));

    DocumentOrder o;
    o.id = st->col_int(0);
    o.client_id = st->col_opt_int(1);
    o.client_owner_id = st->col_opt_int(2);
    o.order_prefix = st->col_text(3);
    o.order_number = st->col_text(4);
    o.label = stored_label(o.order_prefix, o.order_number);
    if (o.label.empty()) o.label = st->is_null(5) ? std::to_string(o.id) : std::to_string(st->col_int(5));
    o.created_at = display_time(st->col_text(6));
    o.client_name = st->col_text(7);
    o.client_phone = st->col_text(8);
    o.delivery_address = st->col_text(9);
    o.warehouse_arrival_date = st->col_text(10);
    o.client_shipment_date = st->col_text(11);
    o.receipt_number = st->col_text(12);
    o.payment_method = st->col_text(13);
    o.payment_date = st->col_text(14);
    o.shop_name = st->col_text(15);
    o.shop_address = st->col_text(16);
    o.shop_phone = st->col_text(17);
    o.section = st->col_text(18);
    o.shop_prefix = st->col_text(19);
    double* amounts[] = {&o.total_amount,     &o.prepayment, &o.discount_amount, &o.discount_percent,
                         &o.delivery_cost,    &o.lift_cost,  &o.assembly_cost};
    for (int i = 0; i < 7; ++i) {
        auto v = amount_at(*st, 20 + i);
        if (!v) return failed(v.error());
        *amounts[i] = *v;
    }

    auto lines = db_.prepare_cached(kLinesSql);
    if (!lines)
        return std::unexpected(
            fmt::format("Не удалось загрузить позиции заказа №{}: {}", order_id, lines.error().display()));
    lines->bind(1, order_id);
    while (true) {
        auto more = lines->step();
        if (!more)
            return std::unexpected(
                fmt::format("Не удалось прочитать позицию заказа №{}: {}", order_id, more.error().display()));
        if (!*more) break;
        if (sqlite3_column_type(lines->raw(), 2) != SQLITE_INTEGER)
            return std::unexpected(
                fmt::format("Не удалось прочитать позицию заказа №{}: количество не является целым", order_id));
        o.items.push_back(DocumentOrderLine{lines->col_text(0), lines->col_text(1), lines->col_int(2),
                                            lines->col_double(3)});
    }
    return o;
}

std::expected<DocumentOrder, std::string> load_document_order(db::Db& db, std::int64_t order_id) {
    return DocumentOrderLoader(db).load(order_id);
}

Status mask_document_phones(db::Db& db, std::optional<std::int64_t> viewer, std::span<DocumentOrder> orders) {
    auto seer = TRY(access::ContactViewer::open(db, viewer, orders.size()));
    std::vector<access::Card> cards;
    cards.reserve(orders.size());
    for (const DocumentOrder& o : orders)
        if (o.client_id) cards.push_back(access::Card{*o.client_id, o.client_owner_id});
    TRY(seer.prepare(cards));
    for (DocumentOrder& o : orders) {
        if (o.client_phone.empty()) continue;
        if (!o.client_id) {
            if (access::phone_has_digit(o.client_phone)) o.client_phone = access::mask_phone(o.client_phone);
            continue;
        }
        access::CardView v = TRY(seer.view(access::Card{*o.client_id, o.client_owner_id}, o.client_phone));
        if (v.phone_hidden && v.masked_phone) o.client_phone = *v.masked_phone;
    }
    return {};
}

Result<OrgRequisites> load_org_requisites(db::Db& db) {
    auto id = TRY(clients::read_org_company_id(db));
    if (!id) return OrgRequisites{};
    auto company = TRY(clients::fetch_company(db, *id));
    if (!company) return std::unexpected(not_found(fmt::format("компания не найдена: {}", *id)));
    return OrgRequisites{company->name,
                         company->inn.value_or(""),
                         company->kpp.value_or(""),
                         company->ogrn.value_or(""),
                         company->legal_address,
                         company->phone.value_or(""),
                         company->email.value_or("")};
}

std::string order_label_text(const DocumentOrder& o) {
    const std::string p = trim_white(o.order_prefix);
    const std::string n = trim_white(o.order_number);
    if (p.empty() && n.empty()) return o.label;
    if (p.empty()) return n;
    if (n.empty()) return p;
    if (!n.starts_with(p)) return fmt::format("{}/{}", p, n);
    std::string_view rest = std::string_view(n).substr(p.size());
    static constexpr std::string_view kNumberSign = "№";
    while (!rest.empty()) {
        const char c = rest.front();
        if (c == '/' || c == '\\' || c == '-' || c == '.' || c == ' ')
            rest.remove_prefix(1);
        else if (rest.starts_with(kNumberSign))
            rest.remove_prefix(kNumberSign.size());
        else
            break;
    }
    std::string tail = trim_white(rest);
    if (tail.empty()) return n;
    return fmt::format("{}/{}", p, tail);
}

std::optional<std::string> check_order_requisites(const DocumentOrder& o, const OrgRequisites& org) {
    if (is_blank(o.shop_name) && is_blank(org.name))
        return "Не заполнены реквизиты торговой точки или организации (Настройки → Мои реквизиты)";
    return std::nullopt;
}

ShopRequisites shop_requisites(const DocumentOrder& o, const OrgRequisites& org) {
    auto first = [](std::string_view a, std::string_view b) {
        std::string t = trim_white(a);
        return t.empty() ? trim_white(b) : t;
    };
    return ShopRequisites{first(o.shop_name, org.name), first(o.shop_address, org.legal_address),
                          first(o.shop_phone, org.phone)};
}

std::string label_point(const DocumentOrder& o, const OrgRequisites& org) {
    std::string name = trim_white(o.shop_name);
    if (!name.empty()) return name;
    std::string section = trim_white(o.section);
    if (!section.empty()) return section;
    return shop_requisites(o, org).name;
}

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
        if (dash == std::string_view::npos) break;
        rest.remove_prefix(dash + 1);
    }
    if (found == 3 && pieces[0].size() == 4 && pieces[1].size() == 2 && pieces[2].size() == 2)
        return fmt::format("{}.{}.{}", pieces[2], pieces[1], pieces[0]);
    return trimmed;
}

namespace {

using CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string change_case(std::string_view text, CaseFn fn) {
    thread_local UCaseMap* csm = [] {
        UErrorCode st = U_ZERO_ERROR;
        return ucasemap_open("root", 0, &st);
    }();
    if (!csm) return std::string(text);
    std::string out(text.size() + 16, '\0');
    UErrorCode st = U_ZERO_ERROR;
    const auto len = static_cast<int32_t>(text.size());
    int32_t n = fn(csm, out.data(), static_cast<int32_t>(out.size()), text.data(), len, &st);
    if (st == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(n), '\0');
        st = U_ZERO_ERROR;
        n = fn(csm, out.data(), n, text.data(), len, &st);
    }
    if (U_FAILURE(st)) return std::string(text);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace

std::string text_upper(std::string_view text) { return change_case(text, ucasemap_utf8ToUpper); }
std::string text_lower(std::string_view text) { return change_case(text, ucasemap_utf8ToLower); }

std::string money_text(double amount) {
    if (!(amount > 0)) return "- р";
    const double cents = std::round(amount * 100.0);  // halves away from zero
    const double whole = std::trunc(cents / 100.0);
    if (cents == whole * 100.0) return fmt::format("{:.0f} р", whole);
    return fmt::format("{:.2f} р", cents / 100.0);
}

}  // namespace tarvik::docs
