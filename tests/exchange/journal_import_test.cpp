// The journal import through its commands on a real database: rows and groups, dry runs,
// duplicates, time zones, rights, and groups that fail leaving nothing behind.
#include <gtest/gtest.h>

#include <ctime>

#include <nlohmann/json.hpp>

#include "catalog/catalog_app.h"
#include "exchange/journal_rows.h"
#include "exchange/workbook_fixture.h"

using namespace tarvik;
using namespace tarvik::exchange;
using json::Json;

namespace {

struct Zone {
    test::ScopedEnv env;
    // The member env is initialised before this body runs, so tzset() comes after it and makes the
    // C library read TZ anew.
    explicit Zone(const char* tz) : env("TZ", tz) { tzset(); }
    ~Zone() { tzset(); }
};

// Maps field i to column i, which is the cell order row() produces. The parser tests thus depend
// on no header recognition.
DetectedColumns all_in_order() {
    DetectedColumns d{};
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = i;
    return d;
}

// A row in field order: phone, name, article, product, price, qty, doc, date, total, status.
std::vector<std::string> row(std::string qty, std::string price = "", std::string total = "") {
    // Phone, name, article and date stay fixed, so cases built here differ only in quantity, price
    // and total.
    return {"+7 900", "Иван", "A-7", "", price, qty, "", "05.03.2024", total, ""};
}

}  // namespace

TEST(JournalRows, QuantitiesPricesTotalsAndTotalsRows) {
    struct Case {
        std::vector<std::string> cells;
        std::string error;  // empty: parsed
        std::int64_t qty = 1;
        std::optional<double> price = std::nullopt;
    };
    // A row reports one error, the first found: with both "x" as quantity and "bad" as total, only
    // the quantity is named. The limits are inclusive, so 1000000000 passes and 1000000001 does
    // not. An empty quantity counts as 1.
    std::vector<Case> cases = {
        {row(""), "", 1},
        {row("2,0"), "", 2},
        {row("1,5"), "кол-во должно быть целым: «1,5»"},
        {row("0"), "кол-во должно быть больше 0: «0»"},
        {row("-2"), "кол-во должно быть больше 0: «-2»"},
        {row("3 шт"), "кол-во: не число: «3 шт»"},
        {row("1", "1\u00a0200,50"), "", 1, 1200.5},
        {row("1", "1.200,50"), "цена: не число: «1.200,50»"},
        {row("x", "", "bad"), "кол-во: не число: «x»"},
        {row("1", "", "bad"), "сумма: не число: «bad»"},
        // The bounds of the commands, named by the journal's field.
        {row("1000000001"), "поле qty вне допустимых пределов: нужно целое число не больше 1000000000 по модулю"},
        {row("1000000000"), "", 1'000'000'000},
        {row("1", "2e12"), "поле price вне допустимых пределов: нужно число не больше 1000000000000 по модулю"},
        {row("1", "", "-1e13"), "поле total вне допустимых пределов: нужно число не больше 1000000000000 по модулю"},
        {{"+7 900", std::string(1001, 'N'), "A-7", "", "", "1", "", "05.03.2024", "", ""},
         "поле client_name слишком длинное: нужно не больше 1000 символов"},
        {{"+7 900", "Иван", std::string(100001, 'A'), "", "", "1", "", "05.03.2024", "", ""},
         "поле article слишком длинное: нужно не больше 100000 символов"},
    };
    // The header takes index 0, so case i sits at index i + 1 and is reported as sheet row i + 2,
    // counted from 1.
    SheetRows rows = {std::vector<std::string>(10, "h")};
    for (const auto& c : cases) rows.push_back(c.cells);
    // Totals rows are recognised in the name or the product column, whatever the letter case, with
    // surrounding spaces and with or without a colon. Like the blank row after them, they yield
    // neither a row nor an error.
    rows.push_back({"", "  ИТОГО:  ", "", "", "", "", "", "", "", ""});
    rows.push_back({"", "", "", " ВСЕГО ", "", "", "", "", "", ""});
    rows.push_back(std::vector<std::string>(10, " "));
    auto parsed = parse_journal_rows(rows, 0, {}, all_in_order());
    // Refused rows count towards total_rows; the two totals rows and the blank one do not.
    EXPECT_EQ(parsed.total_rows, cases.size());
    // Parsed rows and errors are separate lists, both in sheet order, so two cursors walk them
    // while i walks the cases. An extra or missing entry would shift every later comparison in its
    // list.
    std::size_t ok = 0, bad = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        if (cases[i].error.empty()) {
            ASSERT_LT(ok, parsed.rows.size());
            EXPECT_EQ(parsed.rows[ok].row, i + 2);
            EXPECT_EQ(parsed.rows[ok].qty, cases[i].qty);
            // The price is compared just for the cases that name one; the others leave it
            // unchecked.
            if (cases[i].price) {
                EXPECT_EQ(parsed.rows[ok].price, cases[i].price);
            }
            ++ok;
        } else {
            ASSERT_LT(bad, parsed.errors.size());
            EXPECT_EQ(parsed.errors[bad].row, static_cast<std::int64_t>(i + 2));
            EXPECT_EQ(parsed.errors[bad].message, cases[i].error);
            ++bad;
        }
    }
    // A mapped column the rows do not reach gives no value, not the detected one.
    JournalMapping far;
    // Field 5 is the quantity. Column 40 lies past the ten cells of the row, so the quantity falls
    // back to 1, although the detected column 5 holds "7".
    far.columns[5] = 40;
    auto q = parse_journal_rows(SheetRows{std::vector<std::string>(10, "h"), row("7")}, 0, far, all_in_order());
    ASSERT_EQ(q.rows.size(), 1u);
    EXPECT_EQ(q.rows[0].qty, 1);
}

TEST(JournalRows, TimeStampsReadLocalTimesInTheLocalZone) {
    Zone zone("Europe/Moscow");
    struct Case {
        const char* text;
        std::optional<std::string> stamp;
    };
    // A date alone becomes noon UTC whatever the zone. A date with a time is local, and Moscow is
    // three hours ahead: 10:30 is stored as 07:30, and an explicit midnight lands on the previous
    // day at 21:00. An offset in the text is honoured, and a day that does not exist, such as
    // February 30, gives no stamp.
    const Case cases[] = {
        {"2024-03-05", "2024-03-05T12:00:00+00:00"},
        {"05.03.2024", "2024-03-05T12:00:00+00:00"},
        {"05/03/2024", "2024-03-05T12:00:00+00:00"},
        {"2024-03-05 00:00:00", "2024-03-04T21:00:00+00:00"},
        {"05.03.2024 10:30", "2024-03-05T07:30:00+00:00"},
        {"05.03.2024 10:30:00", "2024-03-05T07:30:00+00:00"},
        {"2024-03-05T10:30:00+03:00", "2024-03-05T07:30:00+00:00"},
        {"2024-03-05T10:30:00", "2024-03-05T07:30:00+00:00"},
        {"2024-02-30 10:00:00", std::nullopt},
        {"вчера", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(journal_timestamp(c.text), c.stamp) << c.text;
}

TEST(JournalRows, GroupingKeysAndFallbacks) {
    auto r = [](std::uint64_t n, std::optional<std::string> doc, std::optional<std::string> date, std::string phone) {
        JournalRow x;
        x.row = n;
        x.doc_no = doc;
        x.date = date;
        x.client_phone = phone;
        x.article = "A";
        return x;
    };
    // Rows 2, 3 and 5 share a document number but have different phones, row 4 has no number, and
    // row 6 differs from the first number only in letter case.
    std::vector<JournalRow> rows = {r(2, "Ч-15", "05.03.2024", "1"), r(3, "Ч-15", {}, "2"), r(4, {}, "05.03.2024", "1"),
                                    r(5, "Ч-15", {}, "3"), r(6, "ч-15", {}, "4")};
    // The document number alone decides the group, case included, so the three phones under "Ч-15"
    // still make one order. Row 4 falls back to a key of its own, and its group comes last
    // although row 4 stands before row 6.
    auto groups = gather_groups(rows, JournalGrouping::ByDoc);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].key, "Ч-15");
    EXPECT_EQ(groups[0].rows.size(), 3u);
    EXPECT_EQ(groups[1].key, "ч-15");
    // The fallback key is built from the row's content, here date, phone and article, and has no
    // row number in it. Just the start of the key is pinned.
    EXPECT_TRUE(groups[2].key.starts_with("row:05.03.2024|1|A|1|")) << groups[2].key;
    // When no row has a document number, grouping by document gives way to date and client; when
    // the date is missing too, each row becomes its own order.
    EXPECT_EQ(applied_grouping(JournalGrouping::ByDoc, {r(2, {}, "d", "1")}), JournalGrouping::ByDateClient);
    EXPECT_EQ(applied_grouping(JournalGrouping::ByDoc, {r(2, {}, {}, "1")}), JournalGrouping::RowPerOrder);
    // The same content twice is two orders, numbered apart.
    auto twice = gather_groups({r(2, {}, "d", "1"), r(3, {}, "d", "1")}, JournalGrouping::RowPerOrder);
    ASSERT_EQ(twice.size(), 2u);
    EXPECT_EQ(twice[1].key, twice[0].key + "#2");
    // Phones are reduced to their digits for the key, but a leading 8 is not turned into 7. The
    // same subscriber written in these two ways therefore makes two groups.
    auto by_day = gather_groups({r(2, {}, "05.03.2024", "+7 900 111-22-33"), r(3, {}, "05.03.2024", "8 (900) 111 22 33")},
                                JournalGrouping::ByDateClient);
    ASSERT_EQ(by_day.size(), 2u);
    EXPECT_EQ(by_day[0].key, "05.03.2024|79001112233");
}

namespace {

// Fixture for the command tests: journal() builds a workbook, run() sends it through the import
// command, and the counts and texts are then read back from the database. SetUp creates the shop
// whose id run() passes by default.
class JournalImport : public test::CatalogApp {
protected:
    void SetUp() override {
        CatalogApp::SetUp();
        owner();
        shop_ = make_shop("Центр");
    }
    // One sheet "Лист1" under the usual header.
    std::vector<std::uint8_t> journal(const std::string& rows) {
        // The rows are spliced into the JSON as text, so they must be arrays separated by commas,
        // without a trailing one, and with cells in the order of this header.
        return test::make_workbook(
            "xlsx", R"({"sheets":[{"name":"Лист1","rows":[["Дата","Чек","Покупатель","Телефон","Артикул","Товар","Кол-во","Цена","Сумма","Статус"],)" +
                        rows + "]}]}");
    }
    // No dry_run is set here, so a test that wants rows written has to pass it as false in extra.
    test::CommandReply run(const std::vector<std::uint8_t>& bytes, Json extra = Json::object()) {
        Json cfg = {{"bytes", bytes}, {"preset_slug", "kirvala"}, {"sheet", "Лист1"}, {"shop_id", shop_}};
        // Keys in extra replace the defaults, which lets a test swap the sheet or the shop as well
        // as add options.
        for (auto& [k, v] : extra.items()) cfg[k] = v;
        return call_job("xlsx_journal_import", Json{{"cfg", cfg}}.dump());
    }
    // SQL cannot bind a table name as a parameter, hence the formatting; pass literals only.
    std::int64_t rows_of(const char* table) { return count(fmt::format("SELECT COUNT(*) FROM {}", table)); }
    std::int64_t shop_ = 0;
};

// The header is sheet row 1, so these are rows 2 to 8. Rows 2 and 3 form one order, 4 is a totals
// row, and 5 is an order without a document number. Row 6 lacks a phone, 7 has an unreadable date,
// and 8 has a quantity that is no number.
const char* kSales = R"(
 ["05.03.2024","Ч-15","Иванов","8 (900) 123-45-67","A-7","Стул",2,500,null,"Оплачено"],
 ["05.03.2024","Ч-15","Иванов","8 (900) 123-45-67","A-7","Стул",1,null,900,null],
 [null,null,null,null,null,"Итого:",null,null,null,null],
 ["06.03.2024",null,"Петрова","+7 911 000-00-00",null,"Стол",1,1000,null,"Не оплачен"],
 ["07.03.2024",null,null,null,"B-2",null,1,10,null,null],
 ["вчера","Ч-16","Сидоров","8 900 555",null,"Шкаф",1,10,null,null],
 ["07.03.2024","Ч-17","Сидоров","8 900 555",null,"Шкаф","abc",10,null,null])";

}  // namespace

TEST_F(JournalImport, DryRunByDefaultThenTheSameImportWritesThenRepeatsAreSkipped) {
    auto bytes = journal(kSales);
    auto dry = run(bytes);
    ASSERT_TRUE(dry.ok) << dry.value.dump();
    EXPECT_EQ(dry.value["mode"], "dry_run");
    // One sum covers the three tables, as counts cannot be negative and so cannot cancel out.
    EXPECT_EQ(rows_of("orders") + rows_of("clients") + rows_of("products"), 0);
    auto expected_errors = Json::parse(R"J([
        {"row":6,"message":"нет телефона клиента (обязательное поле)","code":"journal.no_phone","params":{}},
        {"row":7,"message":"не распознана дата продажи: «вчера»","code":"journal.bad_date","params":{"value":"вчера"}},
        {"row":8,"message":"кол-во: не число: «abc»","code":"import.not_number","params":{"column":"qty","value":"abc"}}])J");
    EXPECT_EQ(dry.value["errors"], expected_errors);
    auto real = run(bytes, {{"dry_run", false}});
    ASSERT_TRUE(real.ok) << real.value.dump();
    EXPECT_EQ(real.value["mode"], "import");
    // The dry run has to predict the real one, so both replies must agree on these counts, the
    // errors and the grouping.
    for (auto key : {"total_rows", "imported_rows", "orders_created", "order_items", "clients_created",
                     "products_created", "products_matched", "errors", "grouping_rule"})
        EXPECT_EQ(real.value[key], dry.value[key]) << key;
    // Seven rows less the totals row make 6; three of them fail, which leaves 3 imported rows in 2
    // orders.
    EXPECT_EQ(real.value["total_rows"], 6);
    EXPECT_EQ(real.value["orders_created"], 2);
    EXPECT_EQ(real.value["order_items"], 3);
    EXPECT_EQ(real.value["imported_rows"], 3);
    // "Стул" is created by row 2 and matched by its article in row 3; "Стол" from row 5 is the
    // second new product.
    EXPECT_EQ(real.value["products_created"], 2);
    EXPECT_EQ(real.value["products_matched"], 1);
    // The first total is 2 × 500 plus 900, that is 1900. The order without a document number gets
    // the generated number ORD/1.
    EXPECT_EQ(text("SELECT group_concat(order_number || ' ' || status || ' ' || total_amount || ' ' || device_id, '; ') "
                   "FROM (SELECT * FROM orders ORDER BY id)"),
              "Ч-15 paid 1900.0 import:journal:kirvala; ORD/1 pending 1000.0 import:journal:kirvala");
    // Row 3 has a total but no price, so its price is derived from the total: 900 for 1 piece is
    // 900.
    EXPECT_EQ(text("SELECT group_concat(price, ',') FROM (SELECT price FROM order_items ORDER BY id)"), "500.0,900.0,1000.0");
    // The status history carries the time of the order itself, not the time of the import. SQLite
    // gives 1 for a comparison that holds.
    EXPECT_EQ(text("SELECT changed_at = (SELECT created_at FROM orders WHERE id = order_id) FROM order_status_history LIMIT 1"), "1");
    EXPECT_EQ(text("SELECT comment FROM order_status_history ORDER BY id LIMIT 1"), "импорт: kirvala:Ч-15");
    // The same file again creates nothing. Both orders are recognised, including the one without a
    // document number.
    auto again = run(bytes, {{"dry_run", false}});
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.value["orders_created"], 0);
    EXPECT_EQ(again.value["skipped_duplicates"], 2);
    EXPECT_EQ(again.value["clients_created"], 0);
    EXPECT_EQ(rows_of("orders"), 2);
}

TEST_F(JournalImport, RowsKeyedByContentAreRecognisedInALongerJournal) {
    std::string first = R"(["06.03.2024",null,"Петрова","+7 911",null,"Стол",1,1000,null,null])";
    auto r1 = run(journal(first), {{"dry_run", false}, {"grouping", "RowPerOrder"}});
    ASSERT_TRUE(r1.ok) << r1.value.dump();
    EXPECT_EQ(r1.value["orders_created"], 1);
    // The row from the first import now stands at sheet row 3 instead of 2. It is still skipped,
    // since its key depends on what it contains and not on where it stands.
    auto r2 = run(journal(R"(["05.03.2024",null,"Иванов","+7 900",null,"Стул",1,5,null,null],)" + first),
                  {{"dry_run", false}, {"grouping", "RowPerOrder"}});
    ASSERT_TRUE(r2.ok) << r2.value.dump();
    EXPECT_EQ(r2.value["orders_created"], 1) << r2.value.dump();
    EXPECT_EQ(r2.value["skipped_duplicates"], 1);
}

TEST_F(JournalImport, AGroupThatFailsLeavesNoClientBehind) {
    // A deleted product still holds its article, so a new product of that article is refused.
    auto gone = made("create_product", R"({"article":"A-9","name":"Другое"})");
    ASSERT_TRUE(remove("delete_product", gone).ok);
    auto r = run(journal(R"(["05.03.2024","Ч-1","Новый","+7 999","A-9","Безымянный",1,1,null,null])"), {{"dry_run", false}});
    // A failed group does not fail the command: the reply is ok and the reasons are listed under
    // errors.
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value["orders_created"], 0);
    EXPECT_EQ(r.value["clients_created"], 0);
    // One group reports twice, first the refusal of the product and then the order left without
    // items.
    ASSERT_EQ(r.value["errors"].size(), 2u);
    EXPECT_EQ(r.value["errors"][0]["message"], "товар с таким артикулом уже существует");
    EXPECT_EQ(r.value["errors"][1]["message"], "не удалось сформировать позиции заказа");
    // The client of this group was new, so the empty table shows that it was undone together with
    // the order.
    EXPECT_EQ(rows_of("clients"), 0);
    EXPECT_EQ(rows_of("orders"), 0);
    // Products without an article get the first free generated one, also in a later import.
    made("create_product", R"({"article":"kirvala-imp-1","name":"Другое"})");
    // The article kirvala-imp-1 is already held by another product, so the generator has to move
    // on to number 2.
    auto named = run(journal(R"(["05.03.2024","Ч-2","Новый","+7 999",null,"Безымянный",1,1,null,null])"), {{"dry_run", false}});
    ASSERT_TRUE(named.ok);
    EXPECT_EQ(named.value["orders_created"], 1) << named.value.dump();
    EXPECT_EQ(text("SELECT article FROM products WHERE name = 'Безымянный'"), "kirvala-imp-2");
}

TEST_F(JournalImport, SaleTimesAreLocalAndStoredInUtc) {
    // The zone has to be in place before run(), because local times are converted during the
    // import. Yekaterinburg is five hours ahead of UTC, so 10:30 is stored as 05:30.
    Zone zone("Asia/Yekaterinburg");
    auto bytes = test::make_workbook("xlsx", R"({"sheets":[{"name":"Лист1","rows":[["Дата","Телефон","Товар"],)"
                                             R"([{"date":"2024-03-05 10:30:00"},"+7 900","Стул"]]}]})");
    auto r = run(bytes, {{"dry_run", false}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(text("SELECT created_at FROM orders"), "2024-03-05T05:30:00+00:00");
}

TEST_F(JournalImport, RefusalsOfTheWholeImport) {
    auto bytes = journal(kSales);
    // A sheet name of spaces counts as no name.
    auto blank = run(bytes, {{"sheet", "   "}});
    EXPECT_EQ(blank.message(), "не указан лист журнала для импорта");
    auto no_shop = run(bytes, {{"shop_id", 0}});
    EXPECT_EQ(no_shop.message(), "торговая точка 0 не найдена");
    // The single row holds one empty cell, so nothing is left to parse below the header.
    auto header_only = run(journal(R"([null])"));
    EXPECT_EQ(header_only.message(), "не удалось разобрать ни одной строки журнала (лист «Лист1», проверьте маппинг)");
    // A column must be a number, not the text "5". Such a config is refused while the arguments
    // are read, and the message names the command.
    auto bad_cfg = call("xlsx_journal_import", R"({"cfg":{"mapping":{"qty":"5"}}})");
    EXPECT_FALSE(bad_cfg.ok);
    EXPECT_NE(bad_cfg.message().find("invalid arguments for command xlsx_journal_import"), std::string::npos);
    // Also refused are a negative or fractional column (even 1.0), a grouping name in the wrong
    // letter case, a null sheet, and a byte value above 255.
    for (auto cfg : {R"({"mapping":{"qty":-1}})", R"({"mapping":{"qty":1.0}})", R"({"grouping":"bydoc"})",
                     R"({"sheet":null})", R"({"bytes":[256]})"})
        EXPECT_FALSE(call("xlsx_journal_import", fmt::format(R"({{"cfg":{}}})", cfg)).ok) << cfg;
    EXPECT_EQ(rows_of("orders"), 0);
}

TEST_F(JournalImport, WritingNeedsTheRightToCreateOrders) {
    // The clerk may view orders but not create them. The dry run passes because it writes nothing;
    // the real import is refused with the missing right in the message.
    user_with("clerk", {"order:view"});
    sign_in("clerk", "pw");
    auto bytes = journal(kSales);
    auto dry = run(bytes);
    EXPECT_TRUE(dry.ok) << dry.value.dump();
    auto real = run(bytes, {{"dry_run", false}});
    EXPECT_FALSE(real.ok);
    EXPECT_NE(real.message().find("order:create"), std::string::npos) << real.message();
    EXPECT_EQ(rows_of("orders"), 0);
}

TEST_F(JournalImport, PresetsAndPreviewCommands) {
    auto presets = ok("xlsx_journal_presets");
    // The reply is compared as text, so the order of the presets and of their fields counts as
    // well as the values.
    EXPECT_EQ(presets.dump(),
              R"J([{"slug":"kirvala","title":"Кирвала","shop_hint":"Мебельный центр «Кирвала»","grouping":"ByDoc"},)J"
              R"J({"slug":"tormika_2","title":"Тормика 2","shop_hint":"«Тормика» (2-я торговая точка)","grouping":"ByDoc"},)J"
              R"J({"slug":"ferlona","title":"Ферлона","shop_hint":"«Ферлона» (ИП Дальвин)","grouping":"ByDoc"}])J");
    // The preview takes its arguments at the top level and spells presetSlug in camel case, while
    // the import expects preset_slug inside cfg.
    auto preview = ok("xlsx_journal_preview", Json{{"bytes", journal(kSales)}, {"presetSlug", "ferlona"}}.dump());
    EXPECT_EQ(preview["active_sheet"], "Лист1");
    // Index 2 is the article in field order, and column 4, counted from 0, is "Артикул" in the
    // header.
    EXPECT_EQ(preview["detected"][2]["column"], 4);
}

TEST_F(JournalImport, EveryWorkbookFormatImports) {
    const char* spec = R"({"sheets":[{"name":"Лист1","rows":[["Дата","Чек","Телефон","Товар","Кол-во"],)"
                       R"([{"date":"2024-03-05 10:30:00"},"Ч-1","+7 900","Стул",2],)"
                       R"([{"date":"2024-03-06"},"Ч-2","+7 901","Стол",1]]}]})";
    for (std::string format : {"xlsx", "xlsb", "ods", "xls"}) {
        SCOPED_TRACE(format);
        // These are dry runs, so each format meets the same empty tables. If they wrote, the
        // orders of the first format would make the later ones duplicates.
        auto r = run(test::make_workbook(format, spec));
        ASSERT_TRUE(r.ok) << r.value.dump();
        EXPECT_EQ(r.value["orders_created"], 2) << r.value.dump();
        EXPECT_EQ(r.value["errors"].size(), 0u) << r.value.dump();
    }
}

TEST_F(JournalImport, OneJournalImportsAlikeInXlsxXlsOdsAndExcel95) {
    // Formula totals, prices and dates count as their saved values; the #N/A phone is empty.
    std::optional<Json> first;
    for (std::string name : {"journal.xlsx", "journal.xls", "journal.ods", "journal-95.xls"}) {
        SCOPED_TRACE(name);
        // The sample books are found from the source tree, two levels above the profiles
        // directory, and not from the working directory.
        auto path = test::source_profiles_dir().parent_path().parent_path() / "tests/exchange/journal-book" / name;
        std::string file = test::read_file(path);
        auto r = run(std::vector<std::uint8_t>(file.begin(), file.end()), Json{{"sheet", "Продажи"}});
        ASSERT_TRUE(r.ok) << r.value.dump();
        EXPECT_EQ(r.value["orders_created"], 1) << r.value.dump();
        EXPECT_EQ(r.value["order_items"], 2);
        EXPECT_EQ(r.value["errors"][0],
                  Json::parse(R"J({"row":5,"message":"нет телефона клиента (обязательное поле)","code":"journal.no_phone",)J"
                              R"J("params":{}})J"));
        // The first reply becomes the yardstick, and the whole reply of each later format must
        // equal it, not only the counts checked above.
        if (!first) first = r.value;
        EXPECT_EQ(r.value, *first);
    }
    EXPECT_EQ(rows_of("orders"), 0);  // dry runs
}
