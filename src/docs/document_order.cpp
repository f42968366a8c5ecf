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
    "FROM orders o LEFT JOIN clients c ON c.id = o.client_id LEFT JOIN shops s ON s.id = o.shop_id ";
constexpr std::string_view kOneOrder = "WHERE o.id = ?1 AND o.deleted = 0";
constexpr std::string_view kShopOrders =
    "WHERE o.deleted = 0 AND (?1 IS NULL OR o.shop_id = ?1) ORDER BY o.created_at, o.id";

constexpr std::string_view kLineColumns =
    "SELECT CASE WHEN COALESCE(p.name, '') <> '' THEN p.name "
    "WHEN COALESCE(oi.custom_attrs, '') <> '' THEN COALESCE(oi.custom_name, '') || ' (' || oi.custom_attrs || ')' "
    "ELSE COALESCE(oi.custom_name, '') END, "
    "CASE WHEN COALESCE(p.article, '') <> '' THEN p.article ELSE COALESCE(oi.custom_sku, '') END, "
    "oi.quantity, COALESCE(oi.price, 0), oi.order_id, "
    "CASE WHEN TRIM(COALESCE(p.unit, '')) <> '' THEN TRIM(p.unit) ELSE 'шт' END "
    "FROM order_items oi LEFT JOIN products p ON p.id = oi.product_id ";
constexpr std::string_view kOneOrderLines = "WHERE oi.deleted = 0 AND oi.order_id = ?1 ORDER BY oi.id";
constexpr std::string_view kShopOrderLines =
    "JOIN orders o ON o.id = oi.order_id "
    "WHERE oi.deleted = 0 AND o.deleted = 0 AND (?1 IS NULL OR o.shop_id = ?1) ORDER BY oi.id";

// An amount column holds an integer or a real; anything else is not an amount.
Result<double> amount_at(const db::Statement& st, int col) {
    const int type = sqlite3_column_type(st.raw(), col);
    if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) return st.col_double(col);
    return std::unexpected(validation_error(fmt::format("столбец {} не является суммой", st.column_name(col))));
}

// The columns of one order row; the fault of an amount that is not one.
std::optional<AppError> read_order(const db::Statement& st, DocumentOrder& o) {
    o.id = st.col_int(0);
    o.client_id = st.col_opt_int(1);
    o.client_owner_id = st.col_opt_int(2);
    o.order_prefix = st.col_text(3);
    o.order_number = st.col_text(4);
    o.label = stored_label(o.order_prefix, o.order_number);
    if (o.label.empty()) o.label = st.is_null(5) ? std::to_string(o.id) : std::to_string(st.col_int(5));
    o.created_at = display_time(st.col_text(6));
    o.client_name = st.col_text(7);
    o.client_phone = st.col_text(8);
    o.delivery_address = st.col_text(9);
    o.warehouse_arrival_date = st.col_text(10);
    o.client_shipment_date = st.col_text(11);
    o.receipt_number = st.col_text(12);
    o.payment_method = st.col_text(13);
    o.payment_date = st.col_text(14);
    o.shop_name = st.col_text(15);
    o.shop_address = st.col_text(16);
    o.shop_phone = st.col_text(17);
    o.section = st.col_text(18);
    o.shop_prefix = st.col_text(19);
    double* amounts[] = {&o.total_amount,     &o.prepayment, &o.discount_amount, &o.discount_percent,
                         &o.delivery_cost,    &o.lift_cost,  &o.assembly_cost};
    for (int i = 0; i < 7; ++i) {
        auto v = amount_at(st, 20 + i);
        if (!v) return std::move(v.error());
        *amounts[i] = *v;
    }

    return std::nullopt;
}

// One line of a lines row; the fault of a quantity that is not whole.
std::optional<std::string> read_line(const db::Statement& st, DocumentOrder& o) {
    if (sqlite3_column_type(st.raw(), 2) != SQLITE_INTEGER) return "количество не является целым";
    o.items.push_back(DocumentOrderLine{st.col_text(0), st.col_text(1), st.col_int(2), st.col_double(3), st.col_text(5)});
    return std::nullopt;
}

}  // namespace

std::expected<DocumentOrder, std::string> DocumentOrderLoader::load(std::int64_t order_id) {
    auto failed = [&](const AppError& e) {
        return std::unexpected(fmt::format("Не удалось загрузить заказ №{}: {}", order_id, e.display()));
    };
    if (!order_) {
        auto st = db_.prepare(order_sql(kOneOrder));
        if (!st) return failed(st.error());
        order_ = std::move(*st);
    }
    db::Statement* st = &*order_;
    struct Reset {
        db::Statement* st;
        ~Reset() { (void)st->reset(); }
    } reset_order{st};
    st->bind(1, order_id);
    auto row = st->step();
    if (!row) return failed(row.error());
    if (!*row) return std::unexpected(fmt::format("Заказ №{} не найден", order_id));

    DocumentOrder o;
    if (auto bad = read_order(*st, o)) return failed(*bad);

    if (!lines_) {
        auto prepared = db_.prepare(std::string(kLineColumns) + std::string(kOneOrderLines));
        if (!prepared)
            return std::unexpected(
                fmt::format("Не удалось загрузить позиции заказа №{}: {}", order_id, prepared.error().display()));
        lines_ = std::move(*prepared);
    }
    db::Statement* lines = &*lines_;
    Reset reset_lines{lines};
    lines->bind(1, order_id);
    while (true) {
        auto more = lines->step();
        if (!more)
            return std::unexpected(
                fmt::format("Не удалось прочитать позицию заказа №{}: {}", order_id, more.error().display()));
        if (!*more) break;
        if (auto bad = read_line(*lines, o))
            return std::unexpected(fmt::format("Не удалось прочитать позицию заказа №{}: {}", order_id, *bad));
    }
    return o;
}

std::string DocumentOrderLoader::order_sql(std::string_view where) {
    if (!has_section_) {
        auto probe = shops_have_section(db_);
        has_section_ = probe && *probe;
    }
    return fmt::format(fmt::runtime(kOrderSql), *has_section_ ? "COALESCE(s.section, '')" : "''") + std::string(where);
}

std::expected<std::vector<DocumentOrder>, std::string> DocumentOrderLoader::load_all(
    std::optional<std::int64_t> shop_id) {
    auto list_failed = [](const AppError& e) {
        return std::unexpected(fmt::format("Журнал продаж: не удалось прочитать список заказов: {}", e.display()));
    };
    std::vector<DocumentOrder> orders;
    std::unordered_map<std::int64_t, std::size_t> at;
    {
        auto st = db_.prepare(order_sql(kShopOrders));
        if (!st) return list_failed(st.error());
        st->bind(1, shop_id);
        while (true) {
            auto row = st->step();
            if (!row) return list_failed(row.error());
            if (!*row) break;
            DocumentOrder& o = orders.emplace_back();
            if (auto bad = read_order(*st, o))
                return std::unexpected(fmt::format("Не удалось загрузить заказ №{}: {}", o.id, bad->display()));
            at.emplace(o.id, orders.size() - 1);
        }
    }
    auto lines = db_.prepare(std::string(kLineColumns) + std::string(kShopOrderLines));
    if (!lines) return list_failed(lines.error());
    lines->bind(1, shop_id);
    while (true) {
        auto more = lines->step();
        if (!more) return list_failed(more.error());
        if (!*more) break;
        const std::int64_t order_id = lines->col_int(4);
        auto it = at.find(order_id);
        if (it == at.end()) continue;
        if (auto bad = read_line(*lines, orders[it->second]))
            return std::unexpected(fmt::format("Не удалось прочитать позицию заказа №{}: {}", order_id, *bad));
    }
    return orders;
}

std::expected<DocumentOrder, std::string> load_document_order(db::Db& db, std::int64_t order_id) {
    return DocumentOrderLoader(db).load(order_id);
}

Status mask_document_phones(db::Db& db, std::optional<std::int64_t> viewer, std::span<DocumentOrder> orders) {
    auto seer = TRY(access::ContactViewer::open(db, viewer, orders.size()));
    const bool sees_all = seer.reach() == access::Reach::Everything;
    for (DocumentOrder& o : orders) {
        // A phone without a digit reveals nothing and is shown as it is, as on the cards.
        if (sees_all || !access::phone_has_digit(o.client_phone)) continue;
        bool opens = false;
        if (o.client_id && seer.reach() != access::Reach::Nothing)
            opens = TRY(seer.resolve(access::Card{*o.client_id, o.client_owner_id})).opens();
        if (!opens) o.client_phone = access::mask_phone(o.client_phone);
    }
    return {};
}

Result<OrgRequisites> load_org_requisites(db::Db& db) {
    auto id = TRY(clients::read_org_company_id(db));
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

std::string text_upper(std::string_view text) { return unicode_upper(text); }
std::string text_lower(std::string_view text) { return unicode_lower(text); }

std::string money_text(double amount) {
    if (!(amount > 0)) return "- р";
    const double cents = std::round(amount * 100.0);  // halves away from zero
    const double whole = std::trunc(cents / 100.0);
    if (cents == whole * 100.0) return fmt::format("{:.0f} р", whole);
    return fmt::format("{:.2f} р", cents / 100.0);
}

}  // namespace tarvik::docs
