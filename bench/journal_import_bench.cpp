// The sales-journal import. Previewing a 5 MB xlsx (written here with libxlsxwriter: shared
// strings, numbers, dates) against a bare pass that unpacks its sheet and shared strings with
// libzip and parses and walks both with pugixml; and importing a journal of 50,000 rows
// (25,000 receipts of two lines, 5,000 clients, 1,000 products) into a database, against the
// bare inserts of the same rows in one transaction. Both imports run as dry runs, so each one
// writes everything and rolls it back and the next starts from the same database.
#include <sqlite3.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <pugixml.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/random.h"
#include "core/time.h"
#include "db/migrations.h"
#include "exchange/journal.h"
#include "exchange/journal_import.h"
#include "figures.h"
#include "program.h"
#include <fstream>
#include <iterator>

using namespace tarvik;
using tarvik::bench::Target;

namespace {

using bench::die;
using bench::must;

// Number of rounds handed to best_in_turns for both comparisons. The bare passes are measured with
// the same count, so neither side of a ratio gets more attempts.
constexpr int kRounds = 5;
// Has to stay even: write_xlsx gives two rows to a receipt, bare_inserts steps through the rows in
// pairs, and main expects kJournalRows / 2 orders.
constexpr int kJournalRows = 50'000;

// Writes a workbook whose cells all derive from the row number, so any run with the same row count
// gets the same data. Row 5 gives receipt Ч-3, client 5, article A-5, quantity 3, price 105.5 and
// sum 316.5. The finished file is read back from disk and returned as bytes, the form both the
// importer and the bare pass take.
std::vector<std::uint8_t> write_xlsx(const std::filesystem::path& path, int rows) {
    lxw_workbook* wb = workbook_new(path.string().c_str());
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Лист1");
    lxw_format* date = workbook_add_format(wb);
    format_set_num_format(date, "dd.mm.yyyy");
    const char* head[] = {"Дата", "Чек", "Покупатель", "Телефон", "Артикул", "Товар", "Кол-во", "Цена", "Сумма", "Статус"};
    for (int c = 0; c < 10; ++c) worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), head[c], nullptr);
    // Data starts at row 1 because row 0 holds the headings.
    for (int r = 1; r <= rows; ++r) {
        auto row = static_cast<lxw_row_t>(r);
        // The day stays within 1 to 28, so it is valid in any month, February included.
        lxw_datetime dt = {2024, 1 + r % 12, 1 + r % 28, 0, 0, 0};
        worksheet_write_datetime(ws, row, 0, &dt, date);
        // Rows 1 and 2 both give Ч-1, rows 3 and 4 give Ч-2: neighbouring rows share a receipt
        // number and the import has lines to group.
        worksheet_write_string(ws, row, 1, fmt::format("Ч-{}", (r + 1) / 2).c_str(), nullptr);
        // Name and phone use the same remainder, so a client who comes round again 5,000 rows
        // later carries the same pair; article and product name below are tied together likewise
        // by 1,000.
        worksheet_write_string(ws, row, 2, fmt::format("Покупатель {}", r % 5000).c_str(), nullptr);
        worksheet_write_string(ws, row, 3, fmt::format("+7 900 {:07}", r % 5000).c_str(), nullptr);
        worksheet_write_string(ws, row, 4, fmt::format("A-{}", r % 1000).c_str(), nullptr);
        worksheet_write_string(ws, row, 5, fmt::format("Товар номер {}", r % 1000).c_str(), nullptr);
        worksheet_write_number(ws, row, 6, 1 + r % 3, nullptr);
        worksheet_write_number(ws, row, 7, 100.5 + r % 700, nullptr);
        worksheet_write_number(ws, row, 8, (1 + r % 3) * (100.5 + r % 700), nullptr);
        worksheet_write_string(ws, row, 9, r % 7 ? "Оплачено" : "Не оплачен", nullptr);
    }
    // libxlsxwriter assembles the file and frees the workbook in this call, so the file can be
    // read only after it.
    if (workbook_close(wb) != LXW_NO_ERROR) die("xlsx not written");
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The bare pass: the two parts unpacked, parsed, and every cell's value touched.
std::size_t bare_pass(const std::vector<std::uint8_t>& bytes) {
    zip_error_t err;
    // The 0 leaves ownership of the buffer with the caller: libzip reads straight from bytes,
    // which must outlive the archive handle.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (!z) die("zip");
    auto read = [&](const char* name) {
        zip_stat_t st;
        // The stat supplies the unpacked size, so the string is allocated once and the part is
        // read in a single call.
        zip_stat(z, name, 0, &st);
        std::string out(st.size, '\0');
        zip_file_t* f = zip_fopen(z, name, 0);
        zip_fread(f, out.data(), out.size());
        zip_fclose(f);
        return out;
    };
    std::string strings = read("xl/sharedStrings.xml"), sheet = read("xl/worksheets/sheet1.xml");
    // Both parts are already in their own strings, so the archive can go before parsing; discard
    // closes it without trying to write anything.
    zip_discard(z);
    std::size_t touched = 0;
    pugi::xml_document sst, doc;
    // In-place parsing modifies the buffer and leaves the nodes pointing into it. The strings are
    // declared before the documents and so are destroyed after them.
    sst.load_buffer_inplace(strings.data(), strings.size());
    for (auto si : sst.document_element().children("si")) touched += std::strlen(si.child("t").text().get());
    doc.load_buffer_inplace(sheet.data(), sheet.size());
    // A shared-string cell holds an index in its v element, so this adds the length of that index,
    // not of the text, which the loop above has counted. The extra 1 counts a cell even when its
    // value is empty.
    for (auto row : doc.document_element().child("sheetData").children("row"))
        for (auto c : row.children("c")) touched += std::strlen(c.child("v").text().get()) + 1;
    return touched;
}

// The same rows the import writes, as plain INSERTs in one transaction (rolled back).
void bare_inserts(sqlite3* db, std::int64_t shop) {
    auto exec = [&](const char* sql) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    };
    auto prep = [&](const char* sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
        return st;
    };
    auto text = [](sqlite3_stmt* st, int i, const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite copy the text at once; many callers pass a temporary that
        // is gone before the statement is stepped.
        sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    };
    // Reset readies the statement for the next row but keeps its bindings, so the loops below bind
    // all parameters again for each row.
    auto run = [&](sqlite3_stmt* st) {
        if (sqlite3_step(st) != SQLITE_DONE) die(sqlite3_errmsg(db));
        sqlite3_reset(st);
    };
    std::string now = now_rfc3339(), dev = "import:journal:bench";
    // Takes the write lock up front instead of at the first insert.
    exec("BEGIN IMMEDIATE");
    sqlite3_stmt* client = prep(
        "INSERT INTO clients (record_uid, updated_utc, revision, device_id, deleted, full_name, phone, source, "
        "created_at, updated_at, shop_id) VALUES (?1, ?2, 1, ?3, 0, ?4, ?5, 'direct', ?2, ?2, ?6)");
    sqlite3_stmt* product = prep(
        "INSERT INTO products (record_uid, updated_utc, revision, device_id, deleted, article, name, base_price, unit, "
        "is_active, created_at, updated_at) VALUES (?1, ?2, 1, ?3, 0, ?4, ?5, 0, 'шт', 1, ?2, ?2)");
    sqlite3_stmt* order = prep(
        "INSERT INTO orders (record_uid, updated_utc, revision, device_id, deleted, created_at, total_amount, status, "
        "status_updated_at, client_id, shop_id, order_number) VALUES (?1, ?2, 1, ?3, 0, ?2, ?4, 'paid', ?2, ?5, ?6, ?7)");
    sqlite3_stmt* history = prep(
        "INSERT INTO order_status_history (record_uid, updated_utc, revision, device_id, deleted, status, changed_at, "
        "comment, order_id) VALUES (?1, ?2, 1, ?3, 0, 'paid', ?2, ?4, ?5)");
    sqlite3_stmt* item = prep(
        "INSERT INTO order_items (record_uid, updated_utc, revision, device_id, deleted, quantity, order_id, "
        "product_id, price) VALUES (?1, ?2, 1, ?3, 0, ?4, ?5, ?6, ?7)");
    // Maps the generator's client and product numbers to row ids; the sizes match the remainders
    // 5,000 and 1,000 used in write_xlsx.
    std::vector<std::int64_t> clients(5000), products(1000);
    for (int i = 0; i < 5000; ++i) {
        text(client, 1, uuid_v4());
        text(client, 2, now);
        text(client, 3, dev);
        text(client, 4, fmt::format("Покупатель {}", i));
        text(client, 5, fmt::format("+7 900 {:07}", i));
        sqlite3_bind_int64(client, 6, shop);
        run(client);
        clients[i] = sqlite3_last_insert_rowid(db);
    }
    for (int i = 0; i < 1000; ++i) {
        text(product, 1, uuid_v4());
        text(product, 2, now);
        text(product, 3, dev);
        text(product, 4, fmt::format("A-{}", i));
        text(product, 5, fmt::format("Товар номер {}", i));
        run(product);
        products[i] = sqlite3_last_insert_rowid(db);
    }
    // One pass per receipt: r = 1 gives Ч-1, r = 3 gives Ч-2, and r = 49,999 gives Ч-25000. The
    // client comes from the receipt's first row.
    for (int r = 1; r <= kJournalRows; r += 2) {
        text(order, 1, uuid_v4());
        text(order, 2, now);
        text(order, 3, dev);
        sqlite3_bind_double(order, 4, 1000);
        sqlite3_bind_int64(order, 5, clients[r % 5000]);
        sqlite3_bind_int64(order, 6, shop);
        text(order, 7, fmt::format("Ч-{}", (r + 1) / 2));
        run(order);
        // Read before the history insert, which would replace the last row id; the history row and
        // both items need the order's.
        std::int64_t id = sqlite3_last_insert_rowid(db);
        text(history, 1, uuid_v4());
        text(history, 2, now);
        text(history, 3, dev);
        text(history, 4, fmt::format("импорт: bench:Ч-{}", (r + 1) / 2));
        sqlite3_bind_int64(history, 5, id);
        run(history);
        for (int k = 0; k < 2; ++k) {
            text(item, 1, uuid_v4());
            text(item, 2, now);
            text(item, 3, dev);
            sqlite3_bind_int64(item, 4, 1);
            sqlite3_bind_int64(item, 5, id);
            // The two lines take the products of rows r and r + 1, wrapping at the end: r = 999
            // gives products 999 and 0.
            sqlite3_bind_int64(item, 6, products[(r + k) % 1000]);
            sqlite3_bind_double(item, 7, 100.5);
            run(item);
        }
    }
    for (auto* st : {client, product, order, history, item}) sqlite3_finalize(st);
    exec("ROLLBACK");
}

}  // namespace

int main(int argc, char** argv) {
    // With this argument the program stops after the preview figure and skips the database part.
    const bool preview_only = argc > 1 && std::string_view(argv[1]) == "preview";
    auto dir = bench::fresh_dir();
    auto big = write_xlsx(dir / "preview.xlsx", 105'000);
    std::printf("preview workbook: %.1f MB\n", static_cast<double>(big.size()) / (1 << 20));

    auto times = bench::best_in_turns(kRounds, {
        bench::timed([&] {
            auto p = exchange::journal_preview(big, "", std::nullopt);
            if (!p) die(p.error().display());
        }),
        bench::timed([&] {
            // Checking the count also puts the pass's result to use.
            if (bare_pass(big) == 0) die("nothing read");
        }),
    });
    bench::ratio_line("journal preview of a 5 MB xlsx", times[0], "bare libzip + pugixml pass", times[1],
                      Target::at_most(2));

    if (preview_only) return bench::any_failed() ? 1 : 0;
    auto journal = write_xlsx(dir / "journal.xlsx", kJournalRows);
    auto db = must(db::open_database((dir / "tarvik.db").string()), "open");
    must(db.execute("INSERT INTO shops (record_uid, updated_utc, device_id, name, created_at, updated_at) "
                    "VALUES ('s', 't', 'd', 'Центр', 't', 't')"),
         "shop");
    // The import and the bare inserts both attach their orders to this shop.
    std::int64_t shop = db.last_insert_rowid();
    exchange::XlsxJournalImportConfig cfg;
    cfg.bytes = journal;
    cfg.preset_slug = "bench";
    cfg.sheet = "Лист1";
    cfg.shop_id = shop;
    cfg.dry_run = true;
    // Prepared once, outside the timing, so the writing figure leaves out reading the workbook;
    // the third measurement below covers that separately.
    auto prepared = must(exchange::prepare_journal(cfg), "prepare");
    std::uint64_t orders = 0;
    auto import_times = bench::best_in_turns(kRounds, {
        [&] {
            auto copy = prepared;  // the prepared rows, copied outside the timing
            return bench::seconds_of([&] {
                // The move consumes the copy, leaving prepared intact for the next round.
                auto r = must(exchange::write_journal(db, std::move(copy)), "import");
                orders = r.orders_created;
            });
        },
        bench::timed([&] { bare_inserts(db.raw(), shop); }),
        bench::timed([&] {
            if (!exchange::prepare_journal(cfg)) die("prepare");
        }),
    });
    // Guards the ratio: an import that skipped or merged receipts would look fast for the wrong
    // reason. The count is that of the last round, 25,000 when all is well.
    if (orders != kJournalRows / 2) die(fmt::format("{} orders written", orders));
    bench::ratio_line("journal import of 50k rows (writing)", import_times[0], "bare inserts in one transaction",
                      import_times[1], Target::at_most(2));
    // Reported without a limit, as there is no bare counterpart to hold it against.
    bench::figure_line("journal import of 50k rows (reading the workbook, grouping)",
                       bench::duration_text(import_times[2]), import_times[2], Target::none());
    return bench::any_failed() ? 1 : 0;
}
