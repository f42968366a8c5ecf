// Workbooks of every format read into the same rows of text; the archive and cell limits.
#include <gtest/gtest.h>
#include <zip.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "exchange/journal.h"
#include "exchange/workbook.h"
#include "exchange/workbook_fixture.h"

using namespace tarvik;
using namespace tarvik::exchange;

namespace {

// The sample shared by the tests of all formats, the preview and the cut files. Its first sheet
// has a title in one cell, an empty row, the header in the third row and two data rows. It mixes
// kinds of cell on purpose: a phone as a number and as text, a date with and without a time, a
// boolean and a fraction. Changing a cell here changes what those tests expect.
const char* kJournal = R"({"sheets":[
 {"name":"Лист1","merge":["A1:C1"],"rows":[
  ["Журнал продаж за март"],
  [],
  ["Дата","№ чека","Покупатель","Телефон","Товар","Кол-во","Цена"],
  [{"date":"2024-03-05"},"Ч-15","Иванов",89001234567,"Стул",2,12.5],
  [{"date":"2024-03-05 10:30:00"},{"inline":"Ч-16"},"Петров","+7 900",true,-3,0.1]]},
 {"name":"Второй","rows":[[null,"x"]]}]})";

}  // namespace

// The same spec is written in four formats and must read as one set of rows. Only two differences
// are allowed for, the date separator of ods and the booleans of xls; any other must fail.
TEST(Workbook, EveryFormatReadsTheSameRows) {
    for (std::string format : {"xlsx", "xlsb", "ods", "xls"}) {
        SCOPED_TRACE(format);
        auto bytes = test::make_workbook(format, kJournal);
        auto wb = open_journal_workbook(bytes);
        ASSERT_TRUE(wb) << wb.error().display();
        EXPECT_EQ((*wb)->sheet_names(), (std::vector<std::string>{"Лист1", "Второй"}));
        auto rows = read_journal_sheet(bytes, "Лист1");
        ASSERT_TRUE(rows) << rows.error().display();
        ASSERT_EQ(rows->size(), 5u);
        // Rows are padded to the width of the used range, so the title row, with one value of its
        // own, and the empty row have 7 cells like the header.
        for (const auto& r : *rows) EXPECT_EQ(r.size(), 7u);
        EXPECT_EQ(rows->width(), 7u);
        EXPECT_EQ((*rows)[0][0], "Журнал продаж за март");
        EXPECT_EQ((*rows)[0][1], "");  // the merged neighbours stay empty
        EXPECT_EQ((*rows)[1], std::vector<std::string>(7));
        // The ods fixture gives its dates as ISO texts with a T, while the other formats give them
        // with a space. A day without a time still reads with midnight written out.
        std::string day = format == "ods" ? "2024-03-05T00:00:00" : "2024-03-05 00:00:00";
        std::string when = format == "ods" ? "2024-03-05T10:30:00" : "2024-03-05 10:30:00";
        // The texts follow the value and not its type in the file: the phone stored as a number
        // comes without exponent or fraction, and 12.5 gets a decimal comma.
        EXPECT_EQ((*rows)[3], (std::vector<std::string>{day, "Ч-15", "Иванов", "89001234567", "Стул", "2", "12,5"}));
        EXPECT_EQ((*rows)[4][0], when);
        // The fixture's xls writes booleans as numbers.
        EXPECT_EQ((*rows)[4][4], format == "xls" ? "1" : "да");
        EXPECT_EQ((*rows)[4][1], "Ч-16");
        EXPECT_EQ((*rows)[4][5], "-3");
        EXPECT_EQ((*rows)[4][6], "0,1");
        // The used range starts at the first used column, not at A.
        auto second = read_journal_sheet(bytes, "Второй");
        ASSERT_TRUE(second);
        EXPECT_EQ(*second, (SheetRows{{"x"}}));
        // Sheet names are matched with their case: "лист1" must not find "Лист1". The error opens
        // with the name as it was asked for.
        auto missing = read_journal_sheet(bytes, "лист1");
        ASSERT_FALSE(missing);
        EXPECT_TRUE(missing.error().display().starts_with("лист «лист1»: ")) << missing.error().display();
    }
}

// In the 1900 system serial 1 is 1 January 1900 and 59 is 28 February. Serial 60 stands for a 29
// February that never was and repeats the 28th, so 61 lands on 1 March. The fraction is the part
// of the day: 45292.5 is noon, 0.25 is 06:00. The 1904 system starts at serial 0, and a serial far
// out of range gives an empty text.
TEST(Workbook, DatesBySerialIn1900And1904) {
    struct Case {
        double serial;
        bool date1904;
        const char* text;
    };
    const Case cases[] = {
        {1, false, "1900-01-01 00:00:00"},   {59, false, "1900-02-28 00:00:00"}, {60, false, "1900-02-28 00:00:00"},
        {61, false, "1900-03-01 00:00:00"},  {45292.5, false, "2024-01-01 12:00:00"},
        {0.25, false, "1899-12-31 06:00:00"}, {0, true, "1904-01-01 00:00:00"},   {1e12, false, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(serial_date_text(c.serial, c.date1904), c.text) << c.serial;
    // The flag has to travel from the workbook to the conversion of the cell. The two systems
    // start 1462 days apart, so a date read by the wrong one would be off by four years and a day.
    auto bytes = test::make_workbook("xlsx", R"({"date1904":true,"sheets":[{"name":"S","rows":[[{"date":"2024-03-05"}]]}]})");
    auto rows = read_journal_sheet(bytes, "S");
    ASSERT_TRUE(rows) << rows.error().display();
    EXPECT_EQ((*rows)[0][0], "2024-03-05 00:00:00");
}

TEST(Workbook, NumbersAndFormats) {
    // Eleven digits exceed a 32-bit integer, and 1e20 exceeds a 64-bit one, yet both must come out
    // in full digits, since an exponent would spoil phones and codes.
    EXPECT_EQ(number_text(89001234567.0), "89001234567");
    EXPECT_EQ(number_text(-3.0), "-3");
    EXPECT_EQ(number_text(1e20), "100000000000000000000");
    EXPECT_EQ(number_text(0.000001), "0,000001");
    // A lone letter decides nothing. "[$-419]" before a date pattern must not hide it, and "[h]"
    // counts as hours.
    for (auto code : {"dd.mm.yyyy", "[$-419]d mmm yy", "h:mm", "[h]:mm:ss", "yyyy\\-mm"}) EXPECT_TRUE(is_date_format_code(code)) << code;
    // "[Red]" holds a d but is a colour, and the quoted word is literal text, so neither makes a
    // number format a date.
    for (auto code : {"0.00", "#,##0 \"дней\"", "[Red]0.0", "General", "0.00E+00"}) EXPECT_FALSE(is_date_format_code(code)) << code;
}

namespace {

// Builds a zip archive in memory from pairs of part name and content, so a test can make workbooks
// the script would not write. The archive is written into a libzip buffer source, which is then
// read back as bytes. A repeated name replaces the earlier part.
std::vector<std::uint8_t> zip_of(const std::vector<std::pair<std::string, std::string>>& parts) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
    // zip_close gives up the archive's reference to the source. This extra one keeps the source
    // alive for reading the result; without it src would be freed before its size is asked.
    zip_source_keep(src);
    zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &err);
    for (const auto& [name, data] : parts) {
        // The last argument of zip_source_buffer hands the buffer to libzip, which releases it
        // with free. It therefore has to come from malloc, not from new or from the string itself.
        auto* copy = static_cast<char*>(malloc(data.size()));
        memcpy(copy, data.data(), data.size());
        zip_file_add(z, name.c_str(), zip_source_buffer(z, copy, data.size(), 1), ZIP_FL_OVERWRITE);
    }
    // Parts are packed and written only here, so the source holds the finished archive from this
    // call on, and not before.
    zip_close(z);
    zip_source_open(src);
    // The size is found by seeking to the end and asking the position; the source must then go
    // back to the start, or the read would yield nothing.
    zip_source_seek(src, 0, SEEK_END);
    auto size = zip_source_tell(src);
    zip_source_seek(src, 0, SEEK_SET);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
    zip_source_read(src, out.data(), out.size());
    zip_source_close(src);
    // Releases the reference taken by zip_source_keep.
    zip_source_free(src);
    return out;
}

}  // namespace

// Each case trips one limit and checks the words of the refusal, so that a file refused for some
// other reason does not pass for it.
TEST(Workbook, OversizedInputsAreRefusedWithAClearText) {
    // The smallest chain from a sheet's name to its cells: the name S carries rId1, and the
    // relationships part maps rId1 to the sheet part. Both parts are used again by the later
    // cases.
    std::string workbook =
        R"(<workbook xmlns:r="r"><sheets><sheet name="S" r:id="rId1"/></sheets></workbook>)";
    std::string rels =
        R"(<Relationships><Relationship Id="rId1" Type="t/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)";
    // A sheet part that unpacks from a few kilobytes to 64 MiB of spaces.
    std::string bomb = "<worksheet><sheetData>" + std::string(64u << 20, ' ') + "</sheetData></worksheet>";
    auto bytes = zip_of({{"xl/workbook.xml", workbook}, {"xl/_rels/workbook.xml.rels", rels}, {"xl/worksheets/sheet1.xml", bomb}});
    // Under 1 MiB packed against more than 64 MiB unpacked is a ratio above 64 to 1. The file
    // itself is small, so only its unpacking can give it away.
    EXPECT_LT(bytes.size(), 1u << 20);
    auto r = read_journal_sheet(bytes, "S");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("zip-бомбу"), std::string::npos) << r.error().display();

    WorkbookLimits small;
    small.part_bytes = 1u << 20;
    // The ratio limit is raised out of reach, because the same archive would otherwise be refused
    // as a bomb before the size limit of a part, 1 MiB here, had its say.
    small.packing_ratio = 1u << 30;
    r = read_journal_sheet(bytes, "S", small);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("распаковывается больше чем в 1 МБ"), std::string::npos) << r.error().display();

    std::vector<std::pair<std::string, std::string>> many;
    // Thirty parts against a limit of twenty. None of them belongs to a workbook, yet the refusal
    // must name the count and not a missing part.
    for (int i = 0; i < 30; ++i) many.emplace_back("part" + std::to_string(i), "x");
    WorkbookLimits few;
    few.archive_entries = 20;
    auto opened = open_journal_workbook(zip_of(many), few);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().display(), "не удалось открыть книгу .xlsx: в архиве больше 20 частей — это не книга журнала");

    WorkbookLimits tiny;
    tiny.input_bytes = 100;
    opened = open_journal_workbook(bytes, tiny);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().display().find("файл больше"), std::string::npos);

    // Cells: two far corners, and an ods value repeated past the limit.
    std::string corners = R"(<worksheet><sheetData><row r="1"><c r="A1" t="str"><v>a</v></c></row>)"
                          R"(<row r="1000000"><c r="XFD1000000" t="str"><v>b</v></c></row></sheetData></worksheet>)";
    // The corners A1 and XFD1000000 span 16,384 columns by 1,000,000 rows, about 16 billion cells,
    // while only two are stored. The limit therefore has to look at the range and not at the
    // number of cells in the file.
    r = read_journal_sheet(zip_of({{"xl/workbook.xml", workbook}, {"xl/_rels/workbook.xml.rels", rels},
                                   {"xl/worksheets/sheet1.xml", corners}}),
                           "S");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("ячеек"), std::string::npos) << r.error().display();
    std::string content =
        R"(<office:document-content xmlns:office="o" xmlns:table="t" xmlns:text="x"><office:body><office:spreadsheet>)"
        R"(<table:table table:name="S"><table:table-row table:number-rows-repeated="100000">)"
        R"(<table:table-cell table:number-columns-repeated="1000" office:value-type="string"><text:p>x</text:p>)"
        R"(</table:table-cell></table:table-row></table:table></office:spreadsheet></office:body></office:document-content>)";
    // One stored cell repeated 1,000 times across and 100,000 times down makes 100 million, so the
    // repeat counts must be weighed before the cells are laid out.
    r = read_journal_sheet(zip_of({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", content}}), "S");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("ячеек"), std::string::npos) << r.error().display();
}

TEST(Workbook, XlsxNumbersReadAsTheirValues) {
    // Texts the file writes in the shortest form are taken as they are; every other one reads
    // through a double, and both give number_text of the value.
    const char* raws[] = {"1000.5", "1000.50", "007", "-0", "0", "-0.25", "0.1", "123456789012345",
                          "1234567890123456", "12345678901234567890", "0.30000000000000004", "0.10000000000000001", "9007199254740993",
                          "1E3", "2.5e-3", "0.00000000001", "0.000000000001234", "1.", ".5", "+1",
                          "12abc", " 7", "89001234567", "-999999999999999", "0.999999999999999"};
    std::string sheet = "<worksheet><sheetData>";
    std::vector<std::string> want;
    for (std::size_t i = 0; i < std::size(raws); ++i) {
        // The x in column B gives every row a filled cell, also where the number in A reads as
        // empty.
        sheet += fmt::format(R"(<row r="{0}"><c r="A{0}"><v>{1}</v></c><c r="B{0}" t="str"><v>x</v></c></row>)", i + 1, raws[i]);
        std::string_view raw = raws[i];
        double x = 0;
        // from_chars sets the expected value: it reads the longest numeric start and skips neither
        // a space nor a plus. So "12abc" gives 12, " 7" and "+1" give an empty text, and
        // 9007199254740993 becomes the nearest double, 9007199254740992.
        want.push_back(std::from_chars(raw.data(), raw.data() + raw.size(), x).ec == std::errc() ? number_text(x) : "");
    }
    sheet += "</sheetData></worksheet>";
    auto rows = read_journal_sheet(
        zip_of({{"xl/workbook.xml", R"(<workbook xmlns:r="r"><sheets><sheet name="S" r:id="rId1"/></sheets></workbook>)"},
                {"xl/_rels/workbook.xml.rels",
                 R"(<Relationships><Relationship Id="rId1" Type="t/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"},
                {"xl/worksheets/sheet1.xml", sheet}}),
        "S");
    ASSERT_TRUE(rows) << rows.error().display();
    ASSERT_EQ(rows->size(), std::size(raws));
    for (std::size_t i = 0; i < std::size(raws); ++i) EXPECT_EQ((*rows)[i][0], want[i]) << raws[i];
    // The loop compares with number_text itself, so a change there would move both sides together.
    // This literal pins the decimal comma independently.
    EXPECT_EQ((*rows)[0][0], "1000,5");
}

TEST(Workbook, NotAWorkbook) {
    std::vector<std::uint8_t> junk = {'h', 'e', 'l', 'l', 'o'};
    auto r = open_journal_workbook(junk);
    ASSERT_FALSE(r);
    // The refusal names .xlsx whatever the bytes are; the cut xls and ods files further down
    // expect the same opening.
    EXPECT_TRUE(r.error().display().starts_with("не удалось открыть книгу .xlsx: ")) << r.error().display();
    std::vector<std::uint8_t> cfb = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 0, 0, 0};
    r = open_journal_workbook(cfb);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("не удалось открыть книгу .xlsx: ")) << r.error().display();
}

TEST(JournalSheet, HeaderRowAndColumns) {
    // Headers are compared without case, spaces and punctuation, so "Ф.И.О." and "фио" are one. A
    // header of signs alone becomes empty.
    EXPECT_EQ(normalize_header(" Тел. клиента "), "телклиента");
    EXPECT_EQ(normalize_header("Цена, руб."), "ценаруб");
    EXPECT_EQ(normalize_header("Ф.И.О."), "фио");
    EXPECT_EQ(normalize_header(" «—» "), "");
    SheetRows rows = {{"Журнал продаж за март", ""}, {"", ""}, {"Дата", "№ чека"}};
    // The title row has one filled cell and the next has none, so the row with two is taken as the
    // header. Where no row has two, the first row with text serves, and a sheet of blanks has no
    // header.
    EXPECT_EQ(find_header_row(rows), 2u);
    EXPECT_EQ(find_header_row(SheetRows{{"a"}, {"b"}}), 0u);
    EXPECT_EQ(find_header_row(SheetRows{{" "}}), std::nullopt);
    // The result is indexed by field and holds the column. "Телефон" in column 2 wins the phone
    // field over the later "Телефон покупателя", and "№ чека" does not fill field 6, the document
    // number.
    auto d = detect_journal_columns({"Дата", "Покупатель", "Телефон", "Товар", "Кол-во", "Цена", "№ чека", "Телефон покупателя"});
    EXPECT_EQ(d[7], 0u);  // date
    EXPECT_EQ(d[1], 1u);  // client_name
    EXPECT_EQ(d[0], 2u);  // client_phone
    EXPECT_EQ(d[3], 3u);
    EXPECT_EQ(d[5], 4u);
    EXPECT_EQ(d[4], 5u);
    EXPECT_FALSE(d[6]);
    EXPECT_FALSE(d[2]);
    // A bare "Name" goes to the client and not to field 3, which "Товар" took above.
    auto name = detect_journal_columns({"Name"});
    EXPECT_EQ(name[1], 0u);
    EXPECT_FALSE(name[3]);
}

TEST(JournalSheet, PreviewOfAWorkbook) {
    auto bytes = test::make_workbook("xlsx", kJournal);
    // The spaces around the asked sheet name are trimmed before the lookup, and active_sheet
    // returns the clean name.
    auto p = journal_preview(bytes, "kirvala", std::string("  Лист1 "));
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ((*p)["preset_slug"], "kirvala");
    EXPECT_EQ((*p)["sheets"], json::Json::parse(R"(["Лист1","Второй"])"));
    EXPECT_EQ((*p)["active_sheet"], "Лист1");
    EXPECT_EQ((*p)["columns"][1], "№ чека");
    EXPECT_EQ((*p)["rows_sample"].size(), 2u);
    const auto& det = (*p)["detected"];
    // There is an entry for each field, found or not, in a fixed order, so the index tells the
    // field. A field without a column has null and "missing".
    ASSERT_EQ(det.size(), 10u);
    EXPECT_EQ(det[0]["field"], "client_phone");
    EXPECT_EQ(det[0]["column"], 3);
    EXPECT_EQ(det[0]["confidence"], "auto");
    EXPECT_EQ(det[0]["samples"], json::Json::parse(R"(["89001234567","+7 900"])"));
    EXPECT_EQ(det[6]["field"], "doc_no");
    EXPECT_TRUE(det[6]["column"].is_null());
    EXPECT_EQ(det[6]["confidence"], "missing");
    // A name of spaces alone counts as no name, and the first sheet is shown instead of an error.
    auto first = journal_preview(bytes, "", std::string("  "));
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["active_sheet"], "Лист1");
    auto none = journal_preview(bytes, "", std::string("Нет"));
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().display().starts_with("лист «Нет»: "));
}

TEST(JournalSheet, PreviewOfALongSheetFindsALateHeaderAndTheWholeRange) {
    // 1,100 title-like rows before the header, and one cell far to the right near the end.
    std::string rows;
    // These rows have one filled cell each, so the search has to pass all 1,100 of them to reach
    // the first row with several.
    for (int i = 0; i < 1100; ++i) rows += R"(["заметка"],)";
    rows += R"(["Дата","Телефон","Товар"],["05.03.2024","+7 900","Стул"])";
    for (int i = 0; i < 20; ++i) rows += R"(,["06.03.2024","+7 901","Стол"])";
    rows += R"(,[null,null,null,null,"край"])";
    auto bytes = test::make_workbook("xlsx", R"({"sheets":[{"name":"S","rows":[)" + rows + "]}]}");
    auto p = journal_preview(bytes, "", std::nullopt);
    ASSERT_TRUE(p) << p.error().display();
    // The header fills three cells; the two empty names come from the cell in the fifth column of
    // the last row.
    EXPECT_EQ((*p)["columns"], json::Json::parse(R"(["Дата","Телефон","Товар","",""])"));
    EXPECT_EQ((*p)["rows_sample"].size(), 10u);
    // A header at the top is found from the first rows alone, with the range still the whole sheet's.
    std::string top = R"(["Дата","Телефон","Товар"])";
    for (int i = 0; i < 1500; ++i) top += R"(,["05.03.2024","+7 900","Стул"])";
    top += R"(,[null,null,null,"край"])";
    auto quick = journal_preview(test::make_workbook("xlsx", R"({"sheets":[{"name":"S","rows":[)" + top + "]}]}"), "", std::nullopt);
    ASSERT_TRUE(quick);
    // The fourth column exists only through the last row, over 1,500 rows down, so stopping at the
    // first rows would give three.
    EXPECT_EQ((*quick)["columns"].size(), 4u);
    EXPECT_EQ((*quick)["rows_sample"][0], json::Json::parse(R"(["05.03.2024","+7 900","Стул",""])"));
}

namespace {

// Reads a book kept in the tests folder, not one generated for the run. The path is built from the
// profiles folder, two levels up, so moving that folder breaks the lookup.
std::vector<std::uint8_t> journal_book(const std::string& file) {
    auto path = test::source_profiles_dir().parent_path().parent_path() / "tests/exchange/journal-book" / file;
    std::string bytes = test::read_file(path);
    return {bytes.begin(), bytes.end()};
}

}  // namespace

TEST(Workbook, OneJournalReadsAlikeInXlsxXlsOdsAndExcel95) {
    // Formulas give the values saved with them; the formula's error (#N/A) reads as empty.
    const SheetRows expected = {
        {"Журнал продаж за март", "", "", "", "", "", "", ""},
        {"Дата", "№", "Телефон", "Покупатель", "Товар", "Кол-во", "Цена", "Сумма"},
        {"2024-03-05 00:00:00", "Ч-1", "89001234567", "Иванов", "Стул", "2", "450", "900"},
        {"2024-03-05 00:00:00", "Ч-1", "89001234567", "Иванов", "Стол", "1", "1000,5", "1000,5"},
        {"2024-03-06 00:00:00", "Ч-2", "", "Петров", "Стул", "1", "450", "450"},
        {"Итого", "", "", "", "", "", "", "2350,5"},
    };
    // The Excel 5.0/95 book keeps its Cyrillic texts in Windows-1251.
    for (std::string file : {"journal.xlsx", "journal.xls", "journal.ods", "journal-95.xls"}) {
        SCOPED_TRACE(file);
        auto rows = read_journal_sheet(journal_book(file), "Продажи");
        ASSERT_TRUE(rows) << rows.error().display();
        SheetRows got = *rows;
        // ods keeps its dates as the ISO texts it stores.
        if (file.ends_with(".ods")) {
            // Brings the ods dates to the form of the other formats: "2024-03-05" gets "
            // 00:00:00". Only first cells starting with the year are touched, which leaves the
            // title, the header and the total alone.
            SheetRows dated;
            for (auto r : got) {
                if (r[0].starts_with("2024-")) r[0] += " 00:00:00";
                dated.push_back(r);
            }
            got = dated;
        }
        // The size is checked without stopping the test, and the loop keeps to the shorter of the
        // two, so a missing row still shows which rows differ.
        EXPECT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < std::min(got.size(), expected.size()); ++i) EXPECT_EQ(got[i], expected[i]) << i;
    }
}

TEST(Workbook, HostileSheetsReadOrAreRefused) {
    // Every format: rows in any order, error cells, and the serials around the 1900 leap day,
    // which did not exist (59 and 60 are both 28 February, as the serial conversion counts).
    const char* spec = R"({"sheets":[{"name":"S","reversed":true,"rows":[
        ["a",{"error":"#N/A"},{"serial":59}],[],[null,{"serial":60},{"serial":61}],["b"]]}]})";
    const SheetRows expected = {{"a", "", "1900-02-28 00:00:00"},
                                {"", "", ""},
                                {"", "1900-02-28 00:00:00", "1900-03-01 00:00:00"},
                                {"b", "", ""}};
    for (std::string format : {"xlsx", "xlsb", "xls"}) {
        SCOPED_TRACE(format);
        auto bytes = test::make_workbook(format, spec);
        auto rows = read_journal_sheet(bytes, "S");
        ASSERT_TRUE(rows) << rows.error().display();
        EXPECT_EQ(*rows, expected);
        // The preview reads the first rows only, whatever their order in the file.
        auto p = journal_preview(bytes, "", std::nullopt);
        ASSERT_TRUE(p) << p.error().display();
        EXPECT_EQ((*p)["columns"], json::Json::parse(R"(["a","","1900-02-28 00:00:00"])"));
    }
    auto ods = read_journal_sheet(test::make_workbook("ods", R"({"sheets":[{"name":"S","rows":[["a",{"error":"#N/A"},"c"]]}]})"), "S");
    ASSERT_TRUE(ods) << ods.error().display();
    EXPECT_EQ(*ods, (SheetRows{{"a", "", "c"}}));

    // An xlsx whose row 100 comes before row 1, read for the preview and whole.
    std::string workbook = R"(<workbook xmlns:r="r"><sheets><sheet name="S" r:id="rId1"/></sheets></workbook>)";
    std::string rels =
        R"(<Relationships><Relationship Id="rId1" Type="t/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)";
    // Wraps the given row elements in a minimal workbook with the one sheet S, so each case states
    // only its rows.
    auto xlsx = [&](const std::string& data) {
        return zip_of({{"xl/workbook.xml", workbook}, {"xl/_rels/workbook.xml.rels", rels},
                       {"xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + data + "</sheetData></worksheet>"}});
    };
    auto late_first = xlsx(R"(<row r="1500"><c r="A1500" t="str"><v>z</v></c></row>)"
                           R"(<row r="1"><c r="A1" t="str"><v>Дата</v></c></row><row r="2"><c r="A2" t="str"><v>x</v></c></row>)");
    auto whole = read_journal_sheet(late_first, "S");
    ASSERT_TRUE(whole) << whole.error().display();
    EXPECT_EQ(whole->size(), 1500u);
    EXPECT_EQ((*whole)[1499], std::vector<std::string>{"z"});
    auto p = journal_preview(late_first, "", std::nullopt);
    ASSERT_TRUE(p) << p.error().display();
    // No row has two filled cells, so the first, "Дата", is the header. The sample skips the blank
    // rows between 2 and 1500 and still includes the late row, although the file stores it first.
    EXPECT_EQ((*p)["rows_sample"], json::Json::parse(R"([["x"],["z"]])"));

    // A range of almost ten million cells around three: read, costing only the three.
    auto far = read_journal_sheet(xlsx(R"(<row r="1"><c r="A1" t="str"><v>a</v></c></row>)"
                                       R"(<row r="500000"><c r="T500000" t="str"><v>b</v></c></row>)"
                                       R"(<row r="7"><c r="C7"><v>1</v></c></row>)"),
                                  "S");
    ASSERT_TRUE(far) << far.error().display();
    EXPECT_EQ(far->size(), 500000u);
    EXPECT_EQ(far->width(), 20u);
    EXPECT_EQ((*far)[6][2], "1");

    // Cut files of every format are refused, never read past their end.
    for (std::string format : {"xlsx", "xlsb", "ods", "xls", "xls95"}) {
        SCOPED_TRACE(format);
        const bool saved = format.starts_with("xls") && format != "xlsx" && format != "xlsb";
        auto bytes = format == "xls"     ? journal_book("journal.xls")
                     : format == "xls95" ? journal_book("journal-95.xls")
                                         : test::make_workbook(format, kJournal);
        // Three cuts: half the file, the last 100 bytes gone, which takes the closing directory of
        // the zip formats, and a bare 600 bytes. The books must be longer than 600 bytes for the
        // last cut to be valid.
        for (std::size_t keep : {bytes.size() / 2, bytes.size() - 100, std::size_t{600}}) {
            std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep));
            auto r = read_journal_sheet(cut, saved ? "Продажи" : "Лист1");
            ASSERT_FALSE(r) << keep;
            EXPECT_TRUE(r.error().display().starts_with("не удалось открыть книгу .xlsx: ")) << r.error().display();
        }
    }
    // An xls whose sector chain loops back on itself.
    auto looped = journal_book("journal.xls");
    // The header keeps the number of the first sector of the allocation table at 0x4C, low byte
    // first; its two low bytes are enough for a small book.
    const std::uint32_t first_fat = looped[0x4C] | looped[0x4D] << 8;
    // Sector 0 follows the 512-byte header, so sector n starts at 512 + n * 512. One table sector
    // holds 128 entries of 4 bytes.
    const std::size_t fat = 512 + first_fat * 512u;
    for (std::size_t i = 0; i < 128; ++i) {
        std::uint32_t next;
        std::memcpy(&next, &looped[fat + 4 * i], 4);
        // 0xFFFFFFFE marks the end of a chain. Replacing it with the entry's own index makes that
        // sector its own successor, so a reader that only waits for the end mark would never
        // finish. The first three entries stay as they are.
        if (next == 0xFFFFFFFE && i > 2) {
            std::uint32_t back = static_cast<std::uint32_t>(i);
            std::memcpy(&looped[fat + 4 * i], &back, 4);
        }
    }
    auto loop = read_journal_sheet(looped, "Продажи");
    ASSERT_FALSE(loop);
    EXPECT_NE(loop.error().display().find("повреждена"), std::string::npos) << loop.error().display();
}
