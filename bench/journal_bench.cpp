// The franchise sales journal of 10,000 orders (three lines each) built into workbook bytes, as
// the command builds it (each order loaded for documents, the phones as the viewer may see
// them, both sheets), against a bare program that reads the same rows with two plain queries
// and writes the same cells and formats with libxlsxwriter: time, and the peak memory each
// adds to its process.
#include <stdlib.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/random.h"
#include "db/migrations.h"
#include "docs/journal.h"
#include "figures.h"
#include "program.h"
#include "users/store.h"

using namespace tarvik;
using bench::die;
using bench::must;
using bench::Target;

namespace {

// Builds the same sales journal twice, through the program's exporter and through a direct SQLite
// and libxlsxwriter version, and compares time and memory. seed fills one database with repeatable
// orders and returns the account the journal is built for. Timing runs in this process, in turns.
// Memory is measured by starting this same executable again with --peak, once per variant, so that
// one build's allocations cannot hide in the other's. Seeding has to be committed before those
// children open the file.
constexpr int kOrders = 10'000;
// The loop in seed treats index 2 as the custom-made piece, so with three lines each order has two
// catalogue products and one item described by free text.
constexpr int kLines = 3;
constexpr int kRounds = 5;

// Fills an empty database and returns the viewer's id. Shops and products are referred to later by
// the row ids 1 to 5 and 1 to 500, which holds because they are the first rows of their tables.
std::int64_t seed(db::Db& db) {
    // A fixed seed gives the same totals, products and quantities on each run. The plain remainder
    // is used because the standard fixes this generator's output, while the results of its
    // distributions differ between libraries.
    std::mt19937_64 rng(20250307);
    auto below = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
    const std::int64_t initial = must(db.scalar_int("SELECT id FROM users WHERE is_superuser = 1 ORDER BY id LIMIT 1"),
                                      "initial account");
    users::UserInput seller{"seller", "Продавец", "", "bench-password-1", true, false};
    const std::int64_t seller_id = must(users::insert_user(db, seller, initial), "seller").id;
    // The clients are created by the seller, but the journal is built for this second account, so
    // the export deals with clients that the viewer did not enter.
    users::UserInput viewer{"viewer", "Смотрящий", "", "bench-password-1", true, false};
    const std::int64_t viewer_id = must(users::insert_user(db, viewer, initial), "viewer").id;

    auto tx = must(db::Transaction::begin(db), "begin");
    for (int s = 1; s <= 5; ++s)
        must(db.execute("INSERT INTO shops (record_uid, updated_utc, device_id, name, prefix, created_at, updated_at) "
                        "VALUES (?1, 't', 'd', ?2, ?3, 't', 't')",
                        uuid_v4(), fmt::format("Центр {}", s), fmt::format("Ц{}", s)),
             "shop");
    for (int p = 1; p <= 500; ++p)
        must(db.execute("INSERT INTO products (record_uid, updated_utc, device_id, article, name, created_at, "
                        "updated_at) VALUES (?1, 't', 'd', ?2, ?3, 't', 't')",
                        uuid_v4(), fmt::format("ART-{:04}", p), fmt::format("Диван «Модель {}»", p)),
             "product");
    // The three statements for the large tables are prepared once and reset after each row, which
    // spares parsing the same SQL tens of thousands of times.
    auto client = must(db.prepare("INSERT INTO clients (record_uid, updated_utc, device_id, full_name, phone, "
                                  "delivery_address, shop_id, created_at, updated_at, created_by_id) VALUES "
                                  "(?1, 't', 'd', ?2, ?3, ?4, ?5, 't', 't', ?6)"),
                       "clients");
    auto order = must(db.prepare("INSERT INTO orders (record_uid, updated_utc, device_id, created_at, "
                                 "status_updated_at, client_id, shop_id, order_prefix, order_number, receipt_number, "
                                 "payment_method, payment_date, warehouse_arrival_date, client_shipment_date, "
                                 "total_amount, prepayment, discount_amount, discount_percent) VALUES (?1, 't', 'd', ?2, "
                                 "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)"),
                      "orders");
    auto item = must(db.prepare("INSERT INTO order_items (record_uid, updated_utc, device_id, quantity, order_id, "
                                "product_id, custom_name, custom_attrs, price) VALUES (?1, 't', 'd', ?2, ?3, ?4, ?5, "
                                "?6, 1000)"),
                     "items");
    // Order 6 shows the variations: shop 2, number "Ц2/6", created 2025-07-07 at 06:00. Since 6 %
    // 3 is 0 it has no receipt number, since 6 % 2 is 0 it has no shipment date, and since 6 % 4
    // is not 0 its payment date is a real date. Each fourth order has the words "после 15-го"
    // there, which tests the text branch of the date cells.
    for (int i = 1; i <= kOrders; ++i) {
        const int shop = 1 + i % 5;
        client.bind_all(uuid_v4(), fmt::format("Клиент Номер {}", i), fmt::format("+7 (9{:02}) {:03}-{:02}-{:02}", i % 100, i % 1000, i % 97, i % 89),
                        fmt::format("ул. Садовая, д. {}, кв. {}", i % 300, i % 90), shop, seller_id);
        must(client.run(), "client");
        must(client.reset(), "client");
        // Must be read right after the client's insert, before the order's insert replaces it. The
        // same holds for order_id, which the lines below need.
        const std::int64_t client_id = db.last_insert_rowid();
        // From 10,000 to 99,999. A third of it is prepaid, so there is always a remainder left to
        // pay.
        const double total = 10000 + below(90000);
        order.bind_all(uuid_v4(), fmt::format("2025-{:02}-{:02}T{:02}:00:00+00:00", 1 + i % 12, 1 + i % 28, i % 24),
                       client_id, shop, fmt::format("Ц{}", shop), fmt::format("Ц{}/{}", shop, i),
                       i % 3 ? fmt::format("R-{}", i) : std::string(), "QR",
                       i % 4 ? fmt::format("2025-{:02}-{:02}", 1 + i % 12, 1 + i % 28) : std::string("после 15-го"),
                       fmt::format("2025-{:02}-10", 1 + i % 12), i % 2 ? fmt::format("2025-{:02}-20", 1 + i % 12) : "",
                       total, total / 3, 500.0, 5.0);
        must(order.run(), "order");
        must(order.reset(), "order");
        const std::int64_t order_id = db.last_insert_rowid();
        for (int l = 0; l < kLines; ++l) {
            // The custom piece has no product id but a name and attributes; the other lines have a
            // product id and leave both texts null. The name lookup in bare_rows relies on this
            // split.
            if (l == 2)
                item.bind_all(uuid_v4(), 1 + below(4), order_id, nullptr, "Кресло на заказ", "велюр, серый");
            else
                item.bind_all(uuid_v4(), 1 + below(4), order_id, static_cast<std::int64_t>(1 + below(500)), nullptr,
                              nullptr);
            must(item.run(), "item");
            must(item.reset(), "item");
        }
    }
    must(tx.commit(), "commit");
    return viewer_id;
}

// ---- the bare program ----------------------------------------------------------------------

struct BareRow {
    // Filled by position in bare_rows, so the order of the fields must follow the order of the
    // selected columns: eleven strings, with items left empty at first, then the four amounts.
    std::string label, created, client, phone, address, arrival, shipment, receipt, payment, paid_on, items;
    double total = 0, prepayment = 0, discount = 0, percent = 0;
};

// Returns an empty string for NULL. The text is fetched before its length, because
// sqlite3_column_bytes then gives the size of that very UTF-8 form.
std::string col(sqlite3_stmt* st, int c) {
    const auto* t = sqlite3_column_text(st, c);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(st, c)))
             : std::string();
}

// Reads the journal with two queries instead of one per order: first the orders with their
// clients, then all item lines, which are attached to their orders in memory. The rows come out by
// creation time and then by id.
std::vector<BareRow> bare_rows(sqlite3* db) {
    std::vector<BareRow> rows;
    std::vector<std::int64_t> ids;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT o.id, o.order_number, replace(o.created_at, 'T', ' '), c.full_name, c.phone, "
                       "c.delivery_address, COALESCE(o.warehouse_arrival_date, ''), "
                       "COALESCE(o.client_shipment_date, ''), COALESCE(o.receipt_number, ''), "
                       "COALESCE(o.payment_method, ''), COALESCE(o.payment_date, ''), o.total_amount, o.prepayment, "
                       "o.discount_amount, o.discount_percent FROM orders o LEFT JOIN clients c ON c.id = o.client_id "
                       "WHERE o.deleted = 0 ORDER BY o.created_at, o.id",
                       -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
        ids.push_back(sqlite3_column_int64(st, 0));
        rows.push_back({col(st, 1), col(st, 2), col(st, 3), col(st, 4), col(st, 5), col(st, 6), col(st, 7),
                        col(st, 8), col(st, 9), col(st, 10), {}, sqlite3_column_double(st, 11),
                        sqlite3_column_double(st, 12), sqlite3_column_double(st, 13), sqlite3_column_double(st, 14)});
    }
    sqlite3_finalize(st);
    // Maps an order id to its place in rows, so each item line finds its order without another
    // query or a search through the list.
    std::unordered_map<std::int64_t, std::size_t> at;
    for (std::size_t i = 0; i < ids.size(); ++i) at[ids[i]] = i;
    // A product's name is preferred. Without one the text is put together as "Кресло на заказ
    // (велюр, серый)". In SQL joining with NULL gives NULL, so a line lacking both the product and
    // one of the custom texts would come back empty.
    sqlite3_prepare_v2(db,
                       "SELECT oi.order_id, COALESCE(p.name, oi.custom_name || ' (' || oi.custom_attrs || ')'), "
                       "oi.quantity FROM order_items oi LEFT JOIN products p ON p.id = oi.product_id "
                       "WHERE oi.deleted = 0 ORDER BY oi.id",
                       -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
        auto it = at.find(sqlite3_column_int64(st, 0));
        // The items query does not look at the order's state, so a line may belong to an order
        // that the first query left out as deleted.
        if (it == at.end()) continue;
        std::string& items = rows[it->second].items;
        const std::int64_t q = sqlite3_column_int64(st, 2);
        if (!items.empty()) items += '\n';
        // Quantities above one are spelled out, so three sofas read "Диван «Модель 7» (3 шт.)",
        // while a single piece is just its name. Lines of one order share a cell and are separated
        // by newlines.
        items += q <= 1 ? col(st, 1) : fmt::format("{} ({} шт.)", col(st, 1), q);
    }
    sqlite3_finalize(st);
    return rows;
}

// Turns the leading date of a text into the day number that spreadsheets store: "2025-01-01" gives
// 45658. Anything after the tenth character, such as the time, is ignored. The result is -1 for
// text that is no date, like "после 15-го", and for impossible days such as 2025-02-30.
double serial(const std::string& t) {
    int y = 0, m = 0, d = 0;
    if (t.size() < 10 || std::sscanf(t.c_str(), "%4d-%2d-%2d", &y, &m, &d) != 3) return -1;
    using namespace std::chrono;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok()) return -1;
    // Counting from 30 December 1899 allows for the nonexistent 29 February 1900 in the
    // spreadsheet calendar, so the numbers agree from March 1900 onwards.
    return static_cast<double>((sys_days{ymd} - sys_days{year{1899} / December / 30}).count());
}

// Makes one cell format. The top and bottom edges share one border style and the two sides
// another. A null number format keeps the default, and an unset colour leaves the font as it is.
// The workbook owns the result and frees it on closing, so callers must not.
lxw_format* fmt_of(lxw_workbook* wb, double size, bool bold, bool wrap, bool fill, const char* num, uint8_t tb,
                   uint8_t sides, uint8_t align, lxw_color_t color = LXW_COLOR_UNSET) {
    lxw_format* f = workbook_add_format(wb);
    format_set_font_name(f, "Arial");
    format_set_font_size(f, size);
    if (bold) format_set_bold(f);
    if (color != LXW_COLOR_UNSET) format_set_font_color(f, color);
    // Two calls because the horizontal and the vertical alignment are separate properties; the
    // second does not undo the first.
    format_set_align(f, align);
    format_set_align(f, LXW_ALIGN_VERTICAL_CENTER);
    if (wrap) format_set_text_wrap(f);
    format_set_bottom(f, tb);
    format_set_top(f, tb);
    format_set_left(f, sides);
    format_set_right(f, sides);
    if (fill) {
        format_set_pattern(f, LXW_PATTERN_SOLID);
        format_set_fg_color(f, 0xFFFFFF);
    }
    if (num) format_set_num_format(f, num);
    return f;
}

// Produces the bare counterpart of the export: reads the rows, writes both sheets into a temporary
// file and returns that file's bytes. Reading the rows and the file back is part of the cost, as
// the program's own function also starts at the database and ends with bytes in memory.
std::string bare_journal(sqlite3* db) {
    std::vector<BareRow> rows = bare_rows(db);
    std::string dir = (std::filesystem::temp_directory_path() / "tarvik-bare-XXXXXX").string();
    // mkdtemp rewrites the X characters inside dir itself, so the paths below can be formed only
    // after this call.
    if (!::mkdtemp(dir.data())) die("mkdtemp");
    const std::string file = dir + "/journal.xlsx";
    lxw_workbook_options options{};
    // The library's own temporary files go into the same directory, so one removal at the end
    // clears them along with the workbook.
    options.tmpdir = dir.data();
    lxw_workbook* wb = workbook_new_opt(file.c_str(), &options);
    const auto T = LXW_BORDER_THIN, M = LXW_BORDER_MEDIUM, D = LXW_BORDER_DOTTED;
    const auto C = LXW_ALIGN_CENTER;
    lxw_worksheet* a = workbook_add_worksheet(wb, "декабрь2025");
    for (int c = 0; c < 13; ++c) worksheet_set_column(a, c, c, c == 4 ? 6.78 : c == 5 ? 4.88 : 9.92, nullptr);
    worksheet_set_row_pixels(a, 0, 35, nullptr);
    lxw_format* h1 = fmt_of(wb, 10, true, false, false, nullptr, M, D, C);
    lxw_format* p1 = fmt_of(wb, 8, false, false, false, "d/m;@", M, D, LXW_ALIGN_LEFT);
    lxw_format* t1 = fmt_of(wb, 10, false, true, true, nullptr, T, T, C);
    lxw_format* n1 = fmt_of(wb, 10, false, false, true, "#,##0", T, T, C);
    lxw_format* d1 = fmt_of(wb, 10, false, false, true, "d/m;@", T, T, C);
    const char* heads1[] = {"№ п/п", "дата ", "Ф.И.О.", "номер тов. чека"};
    for (int c = 0; c < 4; ++c) worksheet_write_string(a, 0, c, heads1[c], h1);
    // The order number spans columns 4 and 5, which is why the remaining headings start at column
    // 6. The last heading, in column 12, is written apart because it has a format of its own.
    worksheet_merge_range(a, 0, 4, 0, 5, "№ заказа", h1);
    const char* rest1[] = {"наименование", "общая  сумма", "скидка5%", "П/оплата", "доплата", "Срок"};
    for (int c = 0; c < 6; ++c) worksheet_write_string(a, 0, 6 + c, rest1[c], h1);
    worksheet_write_string(a, 0, 12, "дата допл", p1);
    // Writes a real date cell when the text starts with a date and the text itself otherwise, each
    // with its own format. An empty value writes no cell at all.
    auto date_or_text = [](lxw_worksheet* ws, lxw_row_t r, lxw_col_t c, const std::string& v, lxw_format* d,
                           lxw_format* t) {
        if (v.empty()) return;
        double s = serial(v);
        if (s >= 0)
            worksheet_write_number(ws, r, c, s, d);
        else
            worksheet_write_string(ws, r, c, v.c_str(), t);
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const BareRow& o = rows[i];
        // Row 0 holds the headings, so order i goes to row i + 1, which is also the running number
        // in the first column.
        const auto r = static_cast<lxw_row_t>(i + 1);
        // Without a receipt number the payment method stands in for it: order 6 has none and shows
        // "QR". The second sheet applies the same rule.
        const std::string& receipt = o.receipt.empty() ? o.payment : o.receipt;
        worksheet_write_number(a, r, 0, static_cast<double>(i + 1), n1);
        date_or_text(a, r, 1, o.created, d1, t1);
        if (!o.client.empty()) worksheet_write_string(a, r, 2, o.client.c_str(), t1);
        if (!receipt.empty()) worksheet_write_string(a, r, 3, receipt.c_str(), t1);
        // The pair of columns is merged anew in each row, as under the heading, so this sheet
        // carries 10,000 merged ranges. They are a real part of the work being compared.
        worksheet_merge_range(a, r, 4, r, 5, o.label.c_str(), t1);
        if (!o.items.empty()) worksheet_write_string(a, r, 6, o.items.c_str(), t1);
        worksheet_write_number(a, r, 7, o.total, n1);
        worksheet_write_number(a, r, 8, o.percent, n1);
        worksheet_write_number(a, r, 9, o.prepayment, n1);
        // What is left to pay, held at zero when the prepayment exceeds the total. With 30,000 due
        // and 10,000 prepaid the cell shows 20,000.
        worksheet_write_number(a, r, 10, std::max(0.0, o.total - o.prepayment), n1);
        date_or_text(a, r, 11, o.arrival, d1, t1);
        date_or_text(a, r, 12, o.paid_on, d1, t1);
    }
    // The first sheet is the active one by default, and a hidden sheet cannot be the one shown on
    // opening. Hiding it therefore goes together with activating the second sheet below.
    worksheet_hide(a);
    lxw_worksheet* b = workbook_add_worksheet(wb, "ДЕКАБРЬ ЦЕНТР 2025 Корфа-1");
    const double widths2[] = {7.98, 32.2, 22.75, 19.29, 10.11, 50.29, 18.89, 10.64, 12.9, 15.3, 20.35, 22.62};
    for (int c = 0; c < 12; ++c) worksheet_set_column(b, c, c, widths2[c], nullptr);
    worksheet_set_row_pixels(b, 0, 81, nullptr);
    lxw_format* h2 = fmt_of(wb, 11, true, false, false, nullptr, T, T, C);
    lxw_format* t2 = fmt_of(wb, 11, false, false, false, nullptr, T, T, C);
    lxw_format* w2 = fmt_of(wb, 11, false, true, false, nullptr, T, T, C);
    lxw_format* n2 = fmt_of(wb, 11, false, false, false, "#,##0", T, T, C);
    lxw_format* d2 = fmt_of(wb, 11, false, false, false, "d/m;@", T, T, C);
    // The one format with a font colour: the amount still to be paid is shown in red with two
    // decimals and the rouble sign.
    lxw_format* b2 = fmt_of(wb, 11, false, false, false, "#,##0.00[$₽-419];-#,##0.00[$₽-419]", T, T, C, 0xFF0000);
    const char* heads2[] = {"дата ",    "Ф.И.О.",  "Телефон клиента", "номер тов. чека", "№ заказа",      "наименование",
                            "общая  сумма", "скидка", "П/Оплата",     "доплата",         "Срок поставки", "Адрес доставки "};
    for (int c = 0; c < 12; ++c) worksheet_write_string(b, 0, c, heads2[c], h2);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const BareRow& o = rows[i];
        const auto r = static_cast<lxw_row_t>(i + 1);
        const std::string& receipt = o.receipt.empty() ? o.payment : o.receipt;
        worksheet_set_row_pixels(b, r, 81, nullptr);
        date_or_text(b, r, 0, o.created, d2, t2);
        if (!o.client.empty()) worksheet_write_string(b, r, 1, o.client.c_str(), w2);
        if (!o.phone.empty()) worksheet_write_string(b, r, 2, o.phone.c_str(), w2);
        if (!receipt.empty()) worksheet_write_string(b, r, 3, receipt.c_str(), w2);
        if (!o.label.empty()) worksheet_write_string(b, r, 4, o.label.c_str(), w2);
        if (!o.items.empty()) worksheet_write_string(b, r, 5, o.items.c_str(), w2);
        worksheet_write_number(b, r, 6, o.total, n2);
        worksheet_write_number(b, r, 7, o.discount, n2);
        worksheet_write_number(b, r, 8, o.prepayment, n2);
        worksheet_write_number(b, r, 9, std::max(0.0, o.total - o.prepayment), b2);
        // The shipment date wins and the arrival at the warehouse fills in for it. In the seeded
        // data each even order has no shipment date, so half of the rows take the second way.
        date_or_text(b, r, 10, o.shipment.empty() ? o.arrival : o.shipment, d2, t2);
        if (!o.address.empty()) worksheet_write_string(b, r, 11, o.address.c_str(), t2);
    }
    worksheet_activate(b);
    // Closing is what assembles the file, and it also frees the workbook with its sheets and
    // formats. The file can be read only after this, and none of those pointers may be used again.
    if (workbook_close(wb) != LXW_NO_ERROR) die("bare workbook");
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return bytes.str();
}

// ---- memory --------------------------------------------------------------------------------

long status_kb(const char* field) {
    // Finds one line of the kernel's status table. The field is passed with its colon, so for
    // "VmRSS:   5120 kB" the remainder is parsed past its spaces up to the unit, giving 5120. A
    // field that is not there gives -1.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::stol(line.substr(std::string_view(field).size()));
    return -1;
}

// The peak resident memory one build adds to a fresh process of this program, in KiB: the
// child opens the database, notes its resident size, builds once and reports its peak above it.
long peak_growth_kb(const std::string& which, const std::filesystem::path& db_path, std::int64_t viewer) {
    // The path of the executable is resolved here, in the parent, because inside the shell that
    // popen starts the same link would lead to the shell.
    const std::string command = fmt::format("'{}' --peak {} '{}' {}", std::filesystem::read_symlink("/proc/self/exe").string(),
                                            which, db_path.string(), viewer);
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) die("popen");
    long grown = -1;
    // A child that ends without printing a number leaves nothing to read, and the result stays -1.
    // Its second number, the workbook size, is not read.
    if (std::fscanf(p, "%ld", &grown) != 1) grown = -1;
    ::pclose(p);
    return grown;
}

// The body of a --peak child. The database is opened before the first reading, so the cost of
// opening it is left out and the difference covers the build. Any name other than "ours" selects
// the bare version.
int peak_child(const std::string& which, const std::string& db_path, std::int64_t viewer) {
    auto opened = db::open_database(db_path);
    if (!opened) die(opened.error().display());
    db::Db db = std::move(*opened);
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak restarts from here
    const long before = status_kb("VmRSS:");
    std::size_t size = 0;
    if (which == "ours") {
        auto bytes = docs::build_sales_journal_xlsx(db, std::nullopt, viewer);
        if (!bytes) die(bytes.error().display());
        size = bytes->size();
    } else {
        size = bare_journal(db.raw()).size();
    }
    // The peak is read while the process still runs, after the build has returned, so it includes
    // buffers that were already released by then.
    std::printf("%ld %zu\n", status_kb("VmHWM:") - before, size);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Checked first, so a child goes straight to its measurement and does not create a directory
    // or seed a database of its own.
    if (argc == 5 && std::string_view(argv[1]) == "--peak") return peak_child(argv[2], argv[3], std::stoll(argv[4]));
    auto dir = bench::fresh_dir();
    auto opened = db::open_database((dir / "tarvik.db").string());
    if (!opened) die(opened.error().display());
    db::Db db = std::move(*opened);
    const std::int64_t viewer = seed(db);

    std::size_t ours_size = 0, bare_size = 0;
    auto ours = [&] {
        auto bytes = docs::build_sales_journal_xlsx(db, std::nullopt, viewer);
        if (!bytes) die(bytes.error().display());
        ours_size = bytes->size();
    };
    auto bare = [&] { bare_size = bare_journal(db.raw()).size(); };
    // Times the loading step alone, which gives a view of how much of the whole is spent before
    // any cell is written. It is printed without a target and cannot fail the run.
    auto load = [&] {
        if (!docs::load_journal_orders(db, std::nullopt, viewer)) die("load");
    };
    auto best = bench::best_in_turns(kRounds, {bench::timed(ours), bench::timed(bare), bench::timed(load)});
    bench::figure_line("  of it the orders loaded for documents", bench::duration_text(best[2]), best[2], Target::none());
    bench::ratio_line(fmt::format("sales journal of {} orders, workbook bytes ({} KiB; bare {} KiB)", kOrders,
                                  ours_size / 1024, bare_size / 1024),
                      best[0], "bare libxlsxwriter", best[1], Target::at_most(1.5));

    // Each variant gets a fresh process. By now this one has built the journal several times, and
    // memory kept from those rounds would blur the growth of a single build.
    const long ours_kb = peak_growth_kb("ours", dir / "tarvik.db", viewer),
               bare_kb = peak_growth_kb("bare", dir / "tarvik.db", viewer);
    // Without a usable figure for the bare build there is nothing to divide by, so the ratio
    // becomes 99, well over the limit of 1.5, and the line reports FAIL.
    const double ratio = bare_kb > 0 ? static_cast<double>(ours_kb) / static_cast<double>(bare_kb) : 99;
    bench::figure_line("sales journal peak memory",
                       fmt::format("{:.1f} MiB = {:.2f}x bare libxlsxwriter ({:.1f} MiB)", ours_kb / 1024.0, ratio,
                                   bare_kb / 1024.0),
                       ratio, Target::at_most(1.5));
    return bench::any_failed() ? 1 : 0;
}
