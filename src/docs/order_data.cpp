#include "docs/order_data.h"

#include <fmt/format.h>

#include "access/mask.h"
#include "access/store.h"
#include "clients/store.h"
#include "core/text.h"
#include "core/time.h"

namespace tarvik::docs {

namespace {

constexpr std::string_view kOrderSql = R"(
SELECT o.id, o.client_id,
       TRIM(COALESCE(o.order_prefix, '') || COALESCE(o.order_number, '')),
       COALESCE(CAST(o.order_counter AS TEXT), ''),
       o.created_at,
       COALESCE(c.full_name, ''), COALESCE(c.phone, ''), COALESCE(c.delivery_address, ''),
       COALESCE(o.warehouse_arrival_date, ''), COALESCE(o.client_shipment_date, ''),
       COALESCE(o.receipt_number, ''), COALESCE(o.payment_method, ''), COALESCE(o.payment_date, ''),
       o.total_amount, o.prepayment, o.delivery_cost, o.lift_cost, o.assembly_cost, o.discount_amount,
       COALESCE(o.discount_percent, 0.0),
       COALESCE(s.name, ''), COALESCE(s.address, ''), COALESCE(s.phone, ''),
       COALESCE(NULLIF(u.full_name, ''), u.username, ''),
       COALESCE(o.order_prefix, ''), COALESCE(o.order_number, ''), COALESCE(s.prefix, ''),
       {}, COALESCE(o.status, '')
FROM orders o
LEFT JOIN clients c ON c.id = o.client_id
LEFT JOIN shops s ON s.id = o.shop_id
LEFT JOIN users u ON u.id = o.created_by_id
WHERE o.id = ?1 AND o.deleted = 0)";

constexpr std::string_view kItemsSql = R"(
SELECT CASE
         WHEN p.id IS NOT NULL AND COALESCE(p.name, '') <> '' THEN p.name
         WHEN COALESCE(oi.custom_name, '') <> '' AND COALESCE(oi.custom_attrs, '') <> ''
           THEN oi.custom_name || ' (' || oi.custom_attrs || ')'
         ELSE COALESCE(oi.custom_name, '')
       END,
       CASE
         WHEN COALESCE(p.article, '') <> '' THEN p.article
         ELSE COALESCE(oi.custom_sku, '')
       END,
       oi.quantity, COALESCE(oi.price, 0),
       CASE WHEN TRIM(COALESCE(p.unit, '')) <> '' THEN TRIM(p.unit) ELSE 'шт' END
FROM order_items oi
LEFT JOIN products p ON p.id = oi.product_id
WHERE oi.deleted = 0 AND oi.order_id = ?1
ORDER BY oi.id)";

bool has_section_column(db::Db& db) {
    auto st = db.prepare("PRAGMA table_info(shops)");
    if (!st) return false;
    while (true) {
        auto row = st->step();
        if (!row || !*row) return false;
        if (ascii_lower(st->col_text(1)) == "section") return true;
    }
}

bool is_number(const db::Statement& st, int col) {
    int t = sqlite3_column_type(st.raw(), col);
    return t == SQLITE_INTEGER || t == SQLITE_FLOAT;
}

// "2024-05-01T22:20:00+00:00" -> "2024-05-02 01:20:00" at Moscow: the installation's local time,
// as the reports count days.
std::string display_created_at(std::string t) {
    if (auto local = local_time_text(t)) return std::move(*local);
    for (char& c : t)
        if (c == 'T') c = ' ';
    while (t.ends_with("+00:00")) t.resize(t.size() - 6);
    return t;
}

}  // namespace

std::expected<OrderDocument, std::string> load_order_document(db::Db& db, std::int64_t order_id,
                                                              std::optional<std::int64_t> viewer) {
    const std::string sql = fmt::format(fmt::runtime(kOrderSql), has_section_column(db) ? "COALESCE(s.section, '')" : "''");
    auto failed = [&](const AppError& e) { return std::unexpected(fmt::format("Не удалось загрузить заказ №{}: {}", order_id, e.message)); };
    OrderDocument o;
    {
        auto st = db.prepare(sql);
        if (!st) return failed(st.error());
        st->bind(1, order_id);
        auto row = st->step();
        if (!row) return failed(row.error());
        if (!*row) return std::unexpected(fmt::format("Заказ №{} не найден", order_id));
        for (int col = 13; col <= 19; ++col)
            if (!is_number(*st, col))
                return std::unexpected(fmt::format("Не удалось загрузить заказ №{}: {}", order_id,
                                                   fmt::format("столбец {} не число", st->column_name(col))));
        o.id = st->col_int(0);
        o.client_id = st->col_opt_int(1);
        o.label = st->col_text(2);
        if (o.label.empty()) o.label = st->col_text(3);
        if (o.label.empty()) o.label = std::to_string(o.id);
        o.label = trim_white(o.label);
        o.created_at = display_created_at(st->is_null(4) ? std::string() : st->col_text(4));
        o.client_name = st->col_text(5);
        o.client_phone = st->col_text(6);
        o.delivery_address = st->col_text(7);
        o.warehouse_arrival_date = st->col_text(8);
        o.client_shipment_date = st->col_text(9);
        o.receipt_number = st->col_text(10);
        o.payment_method = st->col_text(11);
        o.payment_date = st->col_text(12);
        o.total_amount = st->col_double(13);
        o.prepayment = st->col_double(14);
        o.delivery_cost = st->col_double(15);
        o.lift_cost = st->col_double(16);
        o.assembly_cost = st->col_double(17);
        o.discount_amount = st->col_double(18);
        o.discount_percent = st->col_double(19);
        o.shop_name = st->col_text(20);
        o.shop_address = st->col_text(21);
        o.shop_phone = st->col_text(22);
        o.created_by = st->col_text(23);
        o.order_prefix = st->col_text(24);
        o.order_number = st->col_text(25);
        o.shop_prefix = st->col_text(26);
        o.shop_section = st->col_text(27);
        o.status = st->col_text(28);
    }
    {
        auto st = db.prepare(kItemsSql);
        if (!st) return std::unexpected(fmt::format("Не удалось загрузить позиции заказа №{}: {}", order_id, st.error().message));
        st->bind(1, order_id);
        while (true) {
            auto row = st->step();
            if (!row) return std::unexpected(fmt::format("Не удалось прочитать позицию заказа №{}: {}", order_id, row.error().message));
            if (!*row) break;
            if (sqlite3_column_type(st->raw(), 2) != SQLITE_INTEGER || !is_number(*st, 3))
                return std::unexpected(fmt::format("Не удалось прочитать позицию заказа №{}: {}", order_id, "неверный тип значения"));
            o.items.push_back({st->col_text(0), st->col_text(1), st->col_int(2), st->col_double(3), st->col_text(4)});
        }
    }
    // The phone is printed only for a viewer who may see it; with none it is masked.
    if (!o.client_phone.empty()) {
        bool open = false;
        if (viewer && o.client_id) {
            auto may = access::can_view_client_contacts(db, *viewer, *o.client_id);
            if (!may) return failed(may.error());
            open = *may;
        }
        if (!open) o.client_phone = access::mask_phone(o.client_phone);
    }
    return o;
}

Result<std::optional<std::int64_t>> read_org_company_id(db::Db& db) { return clients::read_org_company_id(db); }

Result<std::optional<clients::Company>> fetch_company(db::Db& db, std::int64_t id) { return clients::fetch_company(db, id); }

std::expected<CompanyRequisites, std::string> load_company_requisites(db::Db& db) {
    auto id = read_org_company_id(db);
    if (!id) return std::unexpected(id.error().display());
    if (!*id) return CompanyRequisites{};
    auto company = fetch_company(db, **id);
    if (!company) return std::unexpected(company.error().display());
    if (!*company) return std::unexpected(fmt::format("Компания «моя организация» не найдена: {}", **id));
    const clients::Company& c = **company;
    return CompanyRequisites{c.name, c.inn.value_or(""), c.kpp.value_or(""), c.ogrn.value_or(""), c.legal_address,
                             c.phone.value_or(""), c.email.value_or("")};
}

}  // namespace tarvik::docs
