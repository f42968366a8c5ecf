/*
 * Writes database lists as semicolon-separated text with CRLF line ends. build_export_csv opens
 * one read snapshot and hands over to the exporter of the chosen list, which loads its id lookups,
 * writes the header and then fills one reused vector of cells per row. Text passes through
 * guard_csv_cell and numbers through format_csv_number before append_csv_line joins them. Clients,
 * products and leads take their cell places from the shared column declarations, while orders use
 * plain indexes that must follow their header list. csv_template puts a sample row under the same
 * headers.
 */
#include "exchange/csv_export.h"

#include <unordered_map>

#include <fmt/format.h>

#include "access/store.h"
#include "catalog/store.h"
#include "clients/service.h"
#include "clients/store.h"
#include "db/record.h"
#include "exchange/csv_columns.h"
#include "docs/exports.h"
#include "orders/status.h"
#include "orders/store.h"
#include "pipeline/lead_store.h"

namespace tarvik::exchange {

// Headers and cell places come from the same declaration, so moving a column there moves both
// together. The sample rows in csv_template are positional and must be moved by hand.
const std::vector<std::string_view> kClientCsvColumns = kClientCsv.headers();
const std::vector<std::string_view> kProductCsvColumns = kProductCsv.headers();
const std::vector<std::string_view> kLeadCsvColumns = kLeadCsv.headers();
// The order is fixed by hand: export_orders fills cells[0] to cells[16] to match these 17 texts,
// so an insertion here means renumbering there.
const std::vector<std::string_view> kOrderCsvColumns = {
    "Номер заказа", "Дата создания", "Клиент",   "Телефон", "Точка",  "Статус",
    "Сумма заказа", "Предоплата",    "Доплата",  "Скидка, %", "Скидка, сумма", "Доставка",
    "Подъём",       "Сборка",        "Дата поступления", "Дата выдачи", "Обновлён"};

std::string_view order_status_label(std::string_view status) { return orders::status_label(status); }

namespace {

// The header skips the quoting that rows get. A header text with a semicolon, a quote or a line
// break would split the line; the comma in "Скидка, %" is harmless because the separator is a
// semicolon.
std::string header_text(const std::vector<std::string_view>& header) {
    std::string out;
    for (std::size_t i = 0; i < header.size(); ++i) {
        if (i) out += ';';
        out += header[i];  // the fixed headers need no quotes
    }
    out += "\r\n";
    return out;
}

// Works for any record with an id and a name. The map owns copies of the names, so the list passed
// in may be a temporary.
template <class R>
std::unordered_map<std::int64_t, std::string> names_by_id(const std::vector<R>& list) {
    std::unordered_map<std::int64_t, std::string> out;
    out.reserve(list.size());
    for (const auto& r : list) out.emplace(r.id, r.name);
    return out;
}

// A missing id and an id absent from the map both give an empty cell, so an unresolved reference
// does not stop the export.
std::string name_of(const std::unordered_map<std::int64_t, std::string>& names, std::optional<std::int64_t> id) {
    if (!id) return {};
    auto it = names.find(*id);
    return it == names.end() ? std::string() : it->second;
}

// No value gives an empty cell, which keeps an unknown cost price or budget apart from a real
// zero.
std::string opt_number(const std::optional<double>& v) { return v ? format_csv_number(*v) : std::string(); }

// Only the clients' columns the file writes, read by name through this declaration; each name is
// one the client record declares, so the SELECT follows the record.
struct ClientCsvRow {
    // id and created_by_id never reach the file; they make up the card by which the viewer's right
    // to the phone is decided. shop_id is written only as the shop's name.
    std::int64_t id = 0;
    std::optional<std::int64_t> created_by_id;
    std::string full_name, phone;
    std::optional<std::string> email;
    std::string delivery_address, source, note;
    std::int64_t shop_id = 0;

    static constexpr std::string_view kTable = clients::Client::kTable;
    static constexpr auto fields() {
        using R = ClientCsvRow;
        using rec::field;
        constexpr unsigned L = rec::Lenient;  // an odd value writes an empty cell
        return rec::fields(field("id", &R::id, L), field("created_by_id", &R::created_by_id, L),
                           field("full_name", &R::full_name, L), field("phone", &R::phone, L),
                           field("email", &R::email, L), field("delivery_address", &R::delivery_address, L),
                           field("source", &R::source, L), field("note", &R::note, L), field("shop_id", &R::shop_id, L));
    }
};
// A field renamed or dropped in the client record stops the build here instead of failing the
// SELECT when someone exports.
static_assert([] {
    bool all = true;
    rec::for_each_field<ClientCsvRow>([&](const auto& f, auto) { all = all && db::declares<clients::Client>(f.name); });
    return all;
}());

Result<std::string> export_clients(db::Db& db, std::optional<std::int64_t> shop_id, std::optional<std::int64_t> viewer) {
    // cell() is evaluated while compiling, so a misspelled field, or one the export does not write
    // such as "company_id", does not build.
    constexpr const auto& C = kClientCsv;  // cells by field
    auto shops = names_by_id(TRY(catalog::query_shops(db)));
    // Each phone as the viewer sees it (the clients list's own rule).
    const std::string select = fmt::format("SELECT {} FROM {} WHERE deleted = 0{{}} ORDER BY full_name",
                                           db::columns<ClientCsvRow>(), ClientCsvRow::kTable);
    // The doubled braces left one "{}" in the text after the first formatting. It becomes the shop
    // condition or nothing, and the shop id itself is bound as a parameter rather than pasted in.
    auto st = shop_id ? TRY(db.query(fmt::format(fmt::runtime(select), " AND shop_id = ?1"), *shop_id))
                      : TRY(db.prepare(fmt::format(fmt::runtime(select), "")));
    auto seer = TRY(access::ContactViewer::open(db, viewer, access::kManyCards));
    std::string out = header_text(kClientCsvColumns);
    // Sized once and reused for all rows, so every place must be assigned in each pass; a skipped
    // one would repeat the previous row's value.
    std::vector<std::string> cells(kClientCsvColumns.size());
    ClientCsvRow c;
    while (TRY(st.step())) {
        TRY(db::read_row_into(st, c));
        auto view = TRY(seer.view(access::Card{c.id, c.created_by_id}, c.phone));
        cells[C.cell("full_name")] = guard_csv_cell(c.full_name);
        // A masked phone, when the view carries one, takes the place of the stored number;
        // otherwise the number goes out as read.
        cells[C.cell("phone")] = guard_csv_cell(view.masked_phone ? std::move(*view.masked_phone) : c.phone);
        cells[C.cell("email")] = guard_csv_cell(c.email.value_or(""));
        cells[C.cell("delivery_address")] = guard_csv_cell(c.delivery_address);
        cells[C.cell("source")] = guard_csv_cell(c.source);
        cells[C.cell("note")] = guard_csv_cell(c.note);
        // This column is declared ninth, but the two before it are read by the import only, so its
        // cell is 6 and not 8.
        cells[C.cell("shop_name")] = guard_csv_cell(name_of(shops, c.shop_id));
        append_csv_line(out, cells);
    }
    return out;
}

Result<std::string> export_products(db::Db& db) {
    constexpr const auto& C = kProductCsv;  // cells by field
    auto categories = names_by_id(TRY(catalog::fetch_categories(db)));
    auto list = TRY(catalog::query_products(db));
    std::string out = header_text(kProductCsvColumns);
    std::vector<std::string> cells(kProductCsvColumns.size());
    // The list is not used after the loop, so its strings are moved into the cells instead of
    // copied.
    for (auto& p : list) {
        cells[C.cell("article")] = guard_csv_cell(std::move(p.article));
        cells[C.cell("name")] = guard_csv_cell(std::move(p.name));
        cells[C.cell("base_price")] = format_csv_number(p.base_price);
        cells[C.cell("cost_price")] = opt_number(p.cost_price);
        cells[C.cell("unit")] = guard_csv_cell(std::move(p.unit));
        cells[C.cell("description")] = guard_csv_cell(std::move(p.description));
        cells[C.cell("is_active")] = csv_bool(p.is_active);
        // The file carries the category's name, not its id; the import looks the name up again.
        cells[C.cell("category_name")] = guard_csv_cell(name_of(categories, p.category_id));
        append_csv_line(out, cells);
    }
    return out;
}

Result<std::string> export_leads(db::Db& db, std::optional<std::int64_t> shop_id) {
    constexpr const auto& C = kLeadCsv;  // cells by field
    auto shops = names_by_id(TRY(catalog::query_shops(db)));
    auto list = TRY(pipeline::query_leads(db, shop_id));
    std::string out = header_text(kLeadCsvColumns);
    std::vector<std::string> cells(kLeadCsvColumns.size());
    for (auto& l : list) {
        cells[C.cell("full_name")] = guard_csv_cell(std::move(l.full_name));
        cells[C.cell("phone")] = guard_csv_cell(std::move(l.phone));
        cells[C.cell("email")] = guard_csv_cell(l.email.value_or(""));
        cells[C.cell("source")] = guard_csv_cell(std::move(l.source));
        // Written as stored, like the "new" in the template row, whereas orders get a readable
        // label.
        cells[C.cell("status")] = guard_csv_cell(std::move(l.status));
        cells[C.cell("comment")] = guard_csv_cell(std::move(l.comment));
        cells[C.cell("budget")] = opt_number(l.budget);
        cells[C.cell("shop_name")] = guard_csv_cell(name_of(shops, l.shop_id));
        append_csv_line(out, cells);
    }
    return out;
}

Result<std::string> export_orders(db::Db& db, std::optional<std::int64_t> shop_id, std::optional<std::int64_t> viewer) {
    auto list = TRY(orders::query_orders(db, shop_id));
    // Only the orders query is given shop_id; the clients are fetched without it.
    auto people = TRY(clients::query_clients(db, std::nullopt));
    // Must run before the rows are built: it works on this list in place, and the phone cells are
    // copied from it as it then stands.
    TRY(clients::apply_contact_access(db, viewer, people));
    // Holds pointers into `people`, so that vector must not grow, shrink or be reordered while the
    // map is in use.
    std::unordered_map<std::int64_t, const clients::Client*> by_id;
    by_id.reserve(people.size());
    for (const auto& c : people) by_id.emplace(c.id, &c);
    auto shops = names_by_id(TRY(catalog::query_shops(db)));
    std::string out = header_text(kOrderCsvColumns);
    std::vector<std::string> cells(kOrderCsvColumns.size());
    for (auto& o : list) {
        auto client = by_id.find(o.client_id);
        // An order whose client is not in the list keeps its row, with empty name and phone cells.
        const clients::Client* c = client == by_id.end() ? nullptr : client->second;
        // An order without a number is shown by its id, for example "#42".
        cells[0] = guard_csv_cell(o.order_number ? std::move(*o.order_number) : fmt::format("#{}", o.id));
        cells[1] = guard_csv_cell(std::move(o.created_at));
        cells[2] = guard_csv_cell(c ? c->full_name : std::string());
        cells[3] = guard_csv_cell(c ? c->phone : std::string());
        cells[4] = guard_csv_cell(name_of(shops, o.shop_id));
        cells[5] = guard_csv_cell(std::string(order_status_label(o.status)));
        cells[6] = format_csv_number(o.total_amount);
        cells[7] = format_csv_number(o.prepayment);
        cells[8] = format_csv_number(o.total_amount - o.prepayment);
        // The amount still to pay: a total of 100000 with 30000 prepaid gives 70000, and a
        // prepayment above the total gives a negative number. The discount and the costs below are
        // written as stored and take no part in it.
        cells[9] = format_csv_number(o.discount_percent);
        cells[10] = format_csv_number(o.discount_amount);
        cells[11] = format_csv_number(o.delivery_cost);
        cells[12] = format_csv_number(o.lift_cost);
        cells[13] = format_csv_number(o.assembly_cost);
        cells[14] = guard_csv_cell(o.warehouse_arrival_date.value_or(""));
        cells[15] = guard_csv_cell(o.client_shipment_date.value_or(""));
        cells[16] = guard_csv_cell(std::move(o.updated_utc));
        append_csv_line(out, cells);
    }
    return out;
}

}  // namespace

Result<std::string> build_export_csv(db::Db& db, CsvEntity entity, std::optional<std::int64_t> shop_id,
                                     std::optional<std::int64_t> viewer) {
    // One snapshot: the shops, categories and clients looked up agree with the rows.
    auto snapshot = TRY(db::ReadSnapshot::begin(db));
    // The snapshot lives until this function returns, so it covers all the queries of the exporter
    // called here. Products belong to no shop in this export, and shop_id has no effect on them.
    switch (entity) {
        case CsvEntity::Clients: return export_clients(db, shop_id, viewer);
        case CsvEntity::Products: return export_products(db);
        case CsvEntity::Leads: return export_leads(db, shop_id);
        case CsvEntity::Orders: return export_orders(db, shop_id, viewer);
    }
    // Reached only by a value outside the enumeration, and gives an empty text without even a
    // header.
    return std::string();
}

// Each sample row needs one cell per header, in header order: 7 for clients, 8 for products and 8
// for leads. The last cell, a shop or category name, stays empty because the import would have to
// look it up.
Result<std::string> csv_template(CsvEntity entity) {
    switch (entity) {
        case CsvEntity::Clients:
            return build_csv(kClientCsvColumns,
                             {{"Иванов Иван", "+7 900 000-00-00", "", "", "direct", "Пример примечания", ""}});
        case CsvEntity::Products:
            return build_csv(kProductCsvColumns,
                             {{"AR-001", "Пример товара", "1000", "700", "шт", "Описание товара", "да", ""}});
        case CsvEntity::Leads:
            return build_csv(kLeadCsvColumns, {{"Иванов Иван", "+7 900 000-00-00", "", "direct", "new",
                                                "Пример комментария", "50000", ""}});
        // Orders leave the switch for the error below, since their CSV import is refused.
        case CsvEntity::Orders: break;
    }
    return std::unexpected(validation_error("шаблон для заказов не предусмотрен: используйте импорт журнала (XLSX)"));
}

// For "clients" the result is "tarvik_clients_<stamp>.csv"; the entity text goes in unchanged, so
// it must be fit for a file name.
std::string export_csv_file_name(std::string_view entity) {
    return fmt::format("tarvik_{}_{}.csv", entity, docs::export_file_stamp());
}

}  // namespace tarvik::exchange
