// The sales journal as a spreadsheet program reads it back: sheets, their names, which one is
// hidden and which active, the cells with their formats, the merged number cells, dates as
// day numbers, texts that stay texts, and phones as the exporting user may see them.
#include <gtest/gtest.h>

#include "docs/exports_app.h"
#include "core/time.h"
#include "docs/journal.h"

namespace tarvik::test {
namespace {

using Json = json::Json;

// Prints one JSON object for the whole workbook. A cell with neither value nor style is left out,
// so a missing key means the cell was not written. Dates come out as ISO text, and "t" is
// openpyxl's type letter, "s" for text and "f" for a formula. The merged ranges are sorted so that
// they can be compared as a list.
constexpr const char* kReader = R"py(
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
out = {"sheets": [ws.title for ws in wb.worksheets], "states": [ws.sheet_state for ws in wb.worksheets],
       "active": wb.index(wb.active), "data": {}}
for ws in wb.worksheets:
    cells = {}
    for row in ws.iter_rows():
        for c in row:
            if c.value is None and not c.has_style:
                continue
            v = c.value.isoformat() if hasattr(c.value, "isoformat") else c.value
            cells[c.coordinate] = {"v": v, "t": c.data_type, "fmt": c.number_format, "font": c.font.name,
                                   "size": c.font.sz, "bold": bool(c.font.b), "wrap": bool(c.alignment.wrap_text),
                                   "h": c.alignment.horizontal, "color": c.font.color.rgb if c.font.color is not None and c.font.color.type == "rgb" else None,
                                   "fill": c.fill.fgColor.rgb if c.fill.fill_type == "solid" else None,
                                   "border": [c.border.bottom.style, c.border.top.style, c.border.left.style, c.border.right.style]}
    out["data"][ws.title] = {"cells": cells, "merged": sorted(str(r) for r in ws.merged_cells.ranges),
                             "widths": {k: round(v.width, 2) for k, v in ws.column_dimensions.items() if v.width},
                             "heights": {str(k): v.height for k, v in ws.row_dimensions.items() if v.height}}
print(json.dumps(out, default=str, ensure_ascii=False))
)py";

class JournalTest : public ExportsApp {
protected:
    // A failed run or unreadable output is recorded as a test failure and gives an empty object,
    // so the caller still gets something it can index.
    Json read_back(const std::string& path) {
        write_file(tmp_.path() / "read.py", kReader);
        // The Debian interpreter, which carries python3-openpyxl.
        auto out = run(fmt::format("/usr/bin/python3 '{}' '{}'", (tmp_.path() / "read.py").string(), path));
        EXPECT_TRUE(out) << "openpyxl could not read " << path;
        // The fallback "{}" parses cleanly, so a failed run is reported once and not a second time
        // as bad JSON.
        auto j = json::parse_strict(out.value_or("{}"));
        EXPECT_TRUE(j);
        return j ? *j : Json::object();
    }
    // Null means the reader left the cell out. A cell that is empty but styled still gives an
    // object, with a null "v".
    static Json cell(const Json& book, const std::string& sheet, const std::string& ref) {
        const Json& cells = book["data"][sheet]["cells"];
        return cells.contains(ref) ? cells[ref] : Json();
    }
};

TEST_F(JournalTest, TwoSheetsInTheFranchiseLayoutWithPhonesMaskedForAViewerWithoutAccess) {
    // Both cards belong to this user, so the one who exports does not own the clients whose phones
    // are checked.
    std::int64_t other = make_user("seller", "pw");
    // The leading spaces and the second word are there for the sheet name, which takes only
    // "ЦЕНТР".
    std::int64_t shop = shop_row("  Центр Север", "Ц");
    std::int64_t ivanov = card("Иванов Иван", "+7 (900) 123-45-67", other, shop);
    std::int64_t formula = card("=1+2", "89001112233", other, shop);
    set_address(ivanov, "ул. Ленина, 1");
    // This order carries the edge cases of the first data row: a prepayment above the total, a
    // payment date that does not exist, an arrival date without a shipment date, and a discount
    // given both as money and as a percentage.
    order_row({.created_at = "2025-02-10T09:00:00+00:00", .client = ivanov, .shop = shop, .number = "Ц/1",
               .payment_method = "QR", .payment_date = "30.02.2025", .warehouse_arrival = "2025-03-01",
               .total = 1000, .prepayment = 1500, .discount_amount = 50, .discount_percent = 5,
               .lines = {{"Шкаф", "A1", 1}, {"Стол", "", 3}}});
    // The counterpart: no lines, a receipt beside the payment method, a payment date written with
    // slashes and a shipment date.
    order_row({.created_at = "2025-03-07T10:00:00+00:00", .client = formula, .shop = shop, .number = "Ц/2",
               .receipt = "R-7", .payment_method = "QR", .payment_date = "2025/03/09", .shipment = "2025-03-20",
               .total = 2500.5, .prepayment = 500});
    order_row({.created_at = "2025-03-08T10:00:00+00:00", .client = ivanov, .shop = shop, .number = "Ц/3",
               .deleted = true});

    // A colleague without the right to see contacts, who owns none of the cards.
    std::int64_t viewer = user_with("viewer", {"order:view", "order:export"});
    (void)viewer;
    // The phones are masked for whoever is signed in, so this has to come before the job is
    // called.
    sign_in("viewer", "pw");
    auto r = call_job("export_korfa_sales_journal", fmt::format(R"({{"shopId":{}}})", shop));
    ASSERT_TRUE(r.ok) << r.value.dump();
    const std::string path = r.value.get<std::string>();
    EXPECT_TRUE(path.find("/exports/tarvik_journal_") != std::string::npos) << path;
    EXPECT_TRUE(path.ends_with(".xlsx"));
    // Equality over the whole mask means exactly 0600: the file holds client data, and any bit for
    // group or others fails the check.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    Json book = read_back(path);
    // The orders date from February and March, and both names take March, the month of the later
    // one. The check is an ASSERT because the cells below are looked up by these names.
    ASSERT_EQ(book["sheets"], (Json{"март2025", "МАРТ ЦЕНТР 2025 Корфа-1"}));
    EXPECT_EQ(book["states"], (Json{"hidden", "visible"}));
    // The index counts from zero, so the workbook opens on the second sheet, the visible one.
    EXPECT_EQ(book["active"], 1);

    const std::string s1 = "март2025", s2 = "МАРТ ЦЕНТР 2025 Корфа-1";
    // Headers as the franchise writes them, spaces included.
    EXPECT_EQ(cell(book, s1, "B1")["v"], "дата ");
    EXPECT_EQ(cell(book, s1, "E1")["v"], "№ заказа");
    EXPECT_EQ(cell(book, s1, "G1")["v"], "наименование");
    EXPECT_EQ(cell(book, s1, "H1")["v"], "общая  сумма");
    EXPECT_EQ(cell(book, s1, "M1")["v"], "дата допл");
    EXPECT_EQ(cell(book, s1, "A1")["bold"], true);
    // The order is the reader's: bottom, top, left, right.
    EXPECT_EQ(cell(book, s1, "A1")["border"], (Json{"medium", "medium", "dotted", "dotted"}));
    EXPECT_EQ(cell(book, s1, "M1")["size"], 8);
    EXPECT_EQ(cell(book, s1, "M1")["fmt"], "d/m;@");
    EXPECT_EQ(cell(book, s1, "M1")["h"], "left");
    // E and F are merged in the header and in each order's row, with the value in E. Three ranges
    // mean two orders; a listed deleted order would add a fourth.
    EXPECT_EQ(book["data"][s1]["merged"], (Json{"E1:F1", "E2:F2", "E3:F3"}));
    EXPECT_EQ(book["data"][s1]["heights"]["1"], 26.25);
    EXPECT_EQ(book["data"][s2]["heights"]["2"], 60.75);

    // Row 2: the older order.
    EXPECT_EQ(cell(book, s1, "A2")["v"], 1);
    EXPECT_EQ(cell(book, s1, "A2")["fmt"], "#,##0");
    // openpyxl turns a number with a date format into a date, so midnight here means a whole day
    // number, without the 09:00 of the order.
    EXPECT_EQ(cell(book, s1, "B2")["v"], "2025-02-10T00:00:00");
    EXPECT_EQ(cell(book, s1, "B2")["fmt"], "d/m;@");
    EXPECT_EQ(cell(book, s1, "C2")["v"], "Иванов Иван");
    EXPECT_EQ(cell(book, s1, "C2")["fill"], "FFFFFFFF");
    EXPECT_EQ(cell(book, s1, "C2")["font"], "Arial");
    EXPECT_EQ(cell(book, s1, "C2")["wrap"], true);
    EXPECT_EQ(cell(book, s1, "D2")["v"], "QR");
    EXPECT_EQ(cell(book, s1, "E2")["v"], "Ц/1");
    // Lines are parted by a line break inside one cell, and the count is added only to the line
    // with more than one piece.
    EXPECT_EQ(cell(book, s1, "G2")["v"], "Шкаф\nСтол (3 шт.)");
    // This sheet shows the percentage, 5, and not the stored amount of 50.
    EXPECT_EQ(cell(book, s1, "I2")["v"], 5);
    EXPECT_EQ(cell(book, s1, "K2")["v"], 0);  // paid more than the total: nothing left, never below 0
    EXPECT_EQ(cell(book, s1, "L2")["v"], "2025-03-01T00:00:00");
    // An impossible date stays the text it was typed as.
    EXPECT_EQ(cell(book, s1, "M2")["v"], "30.02.2025");
    EXPECT_EQ(cell(book, s1, "M2")["t"], "s");

    // Row 3: a name that looks like a formula stays text; no lines leave G unwritten.
    EXPECT_EQ(cell(book, s1, "C3")["v"], "=1+2");
    // openpyxl gives "=1+2" as the value of a real formula too, so only the type tells the two
    // apart.
    EXPECT_EQ(cell(book, s1, "C3")["t"], "s");
    // The receipt wins over the payment method, which is also set here; D2 shows "QR" because the
    // first order has no receipt.
    EXPECT_EQ(cell(book, s1, "D3")["v"], "R-7");
    EXPECT_TRUE(cell(book, s1, "G3").is_null());
    // 2500.5 - 500 paid in advance.
    EXPECT_EQ(cell(book, s1, "K3")["v"], 2000.5);
    EXPECT_EQ(cell(book, s1, "M3")["v"], "2025-03-09T00:00:00");
    EXPECT_TRUE(cell(book, s1, "A4").is_null());  // the deleted order is not listed

    // Sheet 2: phones as the viewer may see them, the shop layout's formats.
    EXPECT_EQ(cell(book, s2, "C1")["v"], "Телефон клиента");
    EXPECT_EQ(cell(book, s2, "L1")["v"], "Адрес доставки ");
    // The leading digit and the last two survive the mask. The second number was typed as bare
    // digits starting with 8 and still comes out in the same shape, with "+8".
    EXPECT_EQ(cell(book, s2, "C2")["v"], "+7 (***) ***-**-67");
    EXPECT_EQ(cell(book, s2, "C3")["v"], "+8 (***) ***-**-33");
    EXPECT_EQ(cell(book, s2, "C2")["wrap"], true);
    EXPECT_EQ(cell(book, s2, "H2")["v"], 50);  // the discount in money here
    EXPECT_EQ(cell(book, s2, "J3")["v"], 2000.5);
    EXPECT_EQ(cell(book, s2, "J3")["color"], "FFFF0000");
    EXPECT_EQ(cell(book, s2, "J3")["fmt"], "#,##0.00[$₽-419];-#,##0.00[$₽-419]");
    EXPECT_EQ(cell(book, s2, "K2")["v"], "2025-03-01T00:00:00");  // no shipment date: the arrival date
    EXPECT_EQ(cell(book, s2, "K3")["v"], "2025-03-20T00:00:00");
    EXPECT_EQ(cell(book, s2, "L2")["v"], "ул. Ленина, 1");
    EXPECT_TRUE(cell(book, s2, "L3").is_null());
    EXPECT_EQ(cell(book, s2, "A1")["size"], 11);
    EXPECT_EQ(cell(book, s2, "A1")["border"], (Json{"thin", "thin", "thin", "thin"}));
}

TEST_F(JournalTest, TheOwnerSeesThePhonesAndAnEmptyJournalIsNamedByTheCurrentMonth) {
    std::int64_t shop = shop_row("Юг", "Ю");
    std::int64_t c = card("Петров", "+7 900 000-00-01", std::nullopt, shop);
    // An hour before the year ends in UTC, where a shift to a later zone would move the order into
    // January 2025. Both sheet names are expected to say December 2024.
    order_row({.created_at = "2024-12-31T23:00:00+00:00", .client = c, .shop = shop, .number = "Ю/1"});
    // Without a shop in the request the sheet is still named after one, that of the only order
    // created here.
    auto r = call_job("export_korfa_sales_journal", "{}");
    ASSERT_TRUE(r.ok) << r.value.dump();
    Json book = read_back(r.value.get<std::string>());
    ASSERT_EQ(book["sheets"], (Json{"декабрь2024", "ДЕКАБРЬ ЮГ 2024 Корфа-1"}));
    EXPECT_EQ(cell(book, "ДЕКАБРЬ ЮГ 2024 Корфа-1", "C2")["v"], "+7 900 000-00-01");

    // A shop without orders: only the headers, the current month, the shop's own word.
    std::int64_t empty = shop_row("Новая точка");
    r = call_job("export_korfa_sales_journal", fmt::format(R"({{"shopId":{}}})", empty));
    ASSERT_TRUE(r.ok) << r.value.dump();
    book = read_back(r.value.get<std::string>());
    const std::string now = local_now_text();
    static const char* kUpper[] = {"ЯНВАРЬ", "ФЕВРАЛЬ", "МАРТ",     "АПРЕЛЬ",  "МАЙ",    "ИЮНЬ",
                                   "ИЮЛЬ",   "АВГУСТ",  "СЕНТЯБРЬ", "ОКТЯБРЬ", "НОЯБРЬ", "ДЕКАБРЬ"};
    // The local time text starts with the year and month, so "2025-03..." gives 3 and, less one,
    // the index of "МАРТ".
    const int month = std::stoi(now.substr(5, 2));
    EXPECT_EQ(book["sheets"][1], fmt::format("{} НОВАЯ {} Корфа-1", kUpper[month - 1], now.substr(0, 4)));
    EXPECT_TRUE(cell(book, book["sheets"][1], "A2").is_null());
}

TEST(JournalSheetName, CleanedTrimmedAndCutToThirtyOneCharacters) {
    // Forbidden characters are removed, not replaced, and a name with nothing left becomes "Лист".
    // The limit counts characters and not bytes, since a Cyrillic letter takes two bytes. The last
    // case keeps its 31st character, a space, so the cut comes after the trimming.
    const std::pair<std::string, std::string> cases[] = {
        {"МАРТ ЦЕНТР 2025 Корфа-1", "МАРТ ЦЕНТР 2025 Корфа-1"},
        {" a*b/c:d?e[f\\g]h ", "abcdefgh"},
        {"*?/", "Лист"},
        {"МАРТ ОЧЕНЬДЛИННОЕНАЗВАНИЕТОЧКИ 2025 Корфа-1", "МАРТ ОЧЕНЬДЛИННОЕНАЗВАНИЕТОЧКИ "},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(docs::journal_sheet_name(in), want) << in;
}

}  // namespace
}  // namespace tarvik::test
