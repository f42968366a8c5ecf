// The CSV text itself: what spreadsheets save is read (byte-order mark, separators, line ends,
// quoted line breaks and quotes, blank lines), the writer quotes only where it must, numbers
// read back, headers match their aliases, and text cells that would run as formulas are
// guarded on the way out and unguarded on the way in.
#include <gtest/gtest.h>

#include "exchange/csv_format.h"
#include "exchange/csv_import.h"

using namespace tarvik;
using namespace tarvik::exchange;

namespace {

using Cells = std::vector<std::string>;
// The expected form of a record, comparable with what the parser returns. The number counts
// records from 1, not lines of text: blank lines take none, and a line break inside quotes does
// not raise it.
struct Rec {
    std::int64_t number;
    Cells cells;
    bool operator==(const CsvRecord& r) const { return number == r.number && cells == r.cells; }
};

// Writes records as "1:[a][b] 2:[1][2] ", so a failure shows where the cells were split and which
// are empty.
std::string show(const std::vector<CsvRecord>& records) {
    std::string out;
    for (const auto& r : records) {
        out += std::to_string(r.number) + ":";
        for (const auto& c : r.cells) out += "[" + c + "]";
        out += " ";
    }
    return out;
}

}  // namespace

TEST(CsvReading, SpreadsheetFilesAsTheyCome) {
    // The separator is judged by the first line, outside quotes: two tabs beat one semicolon and
    // one comma. An empty first line has nothing to count and falls back to the comma, so "a;b"
    // after it stays one cell. Quotes may open in the middle of a cell: ab"c;d"e reads as abc;de.
    struct Case {
        const char* name;
        std::string text;
        char delimiter;
        std::vector<Rec> records;
    } cases[] = {
        {"semicolons, CR LF", "a;b\r\n1;2\r\n", ';', {{1, {"a", "b"}}, {2, {"1", "2"}}}},
        {"commas, LF, no final line end", "a,b\n1,2", ',', {{1, {"a", "b"}}, {2, {"1", "2"}}}},
        {"tabs", "a\tb\tc\n1\t2\t3\n", '\t', {{1, {"a", "b", "c"}}, {2, {"1", "2", "3"}}}},
        {"CR alone", "a;b\r1;2\r", ';', {{1, {"a", "b"}}, {2, {"1", "2"}}}},
        {"semicolons inside quotes do not count", "\"x;y;z\",b\n1,2\n", ',', {{1, {"x;y;z", "b"}}, {2, {"1", "2"}}}},
        {"quoted line break and separator", "n;note\n1;\"one\r\ntwo; three\"\n2;x\n", ';',
         {{1, {"n", "note"}}, {2, {"1", "one\r\ntwo; three"}}, {3, {"2", "x"}}}},
        {"doubled quotes", "a;b\n\"Ооо \"\"Ромашка\"\"\";2\n", ';', {{1, {"a", "b"}}, {2, {"Ооо \"Ромашка\"", "2"}}}},
        {"quote inside a cell continues it", "a;b\nab\"c;d\"e;f\n", ';', {{1, {"a", "b"}}, {2, {"abc;de", "f"}}}},
        {"blank lines form no record", "a;b\n\n\r\n1;2\n", ';', {{1, {"a", "b"}}, {2, {"1", "2"}}}},
        {"separators or spaces alone form records", "a;b\n;;\n  \n\"\"\n", ';',
         {{1, {"a", "b"}}, {2, {"", "", ""}}, {3, {"  "}}, {4, {""}}}},
        {"a leading line break: nothing counted, comma", "\na;b\n", ',', {{1, {"a;b"}}}},
        {"more tabs than either", "a\tb\tc;d,e\n", '\t', {{1, {"a", "b", "c;d,e"}}}},
        {"records of different lengths", "a;b;c\n1\n", ';', {{1, {"a", "b", "c"}}, {2, {"1"}}}},
        {"a quote left open takes the rest of the file", "a;b\n1;\"x;y\n2;z", ';',
         {{1, {"a", "b"}}, {2, {"1", "x;y\n2;z"}}}},
    };
    for (const auto& c : cases) {
        char d = detect_csv_delimiter(c.text);
        EXPECT_EQ(d, c.delimiter) << c.name;
        auto records = parse_csv_records(c.text, d);
        // Must stop the test on a mismatch, since the loop below indexes both lists by the same
        // number.
        ASSERT_EQ(records.size(), c.records.size()) << c.name << ": " << show(records);
        for (std::size_t i = 0; i < records.size(); ++i) EXPECT_TRUE(c.records[i] == records[i]) << c.name << ": " << show(records);
    }
}

TEST(CsvReading, ByteOrderMarkIsDroppedAndHeadersFindTheirColumns) {
    // The mark stands before the first header: dropped, the first column still found.
    auto parsed = parse_csv_import(CsvEntity::Clients, "\xEF\xBB\xBF" "ФИО;Телефон\r\nИван;1\r\n");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->columns[0], 0u);
    EXPECT_EQ(parsed->columns[1], 1u);

    // `key` is the place of a field in the entity's own list, `column` its place in the file, and
    // nullopt means not found. Headers match trimmed and without regard to case. "Цена,руб." alone
    // has no semicolon, so the comma splits it and "Цена" is found at 0; between semicolons it
    // stays whole and matches as it is.
    struct Case {
        CsvEntity entity;
        const char* header;
        std::size_t key;
        std::optional<std::size_t> column;
    } cases[] = {
        {CsvEntity::Clients, "x; E-MAIL ;y", 2, 1},
        {CsvEntity::Clients, "Эл. почта", 2, 0},
        {CsvEntity::Clients, "full_name;PHONE", 1, 1},
        {CsvEntity::Clients, "Телефон;Телефон", 1, 0},  // the left one
        {CsvEntity::Clients, "Точка", 8, 0},
        {CsvEntity::Products, "Цена,руб.", 2, 0},  // read with the comma: "Цена" alone
        {CsvEntity::Products, "x;Цена,руб.;y", 2, 1},
        {CsvEntity::Products, "x;Цена руб.", 2, std::nullopt},
        {CsvEntity::Products, "x;ЕД. ИЗМ.", 4, 1},
        {CsvEntity::Products, "sku;title", 0, 0},
        {CsvEntity::Leads, "name;tel;Бюджет", 6, 2},
        {CsvEntity::Leads, "Эл. почта", 2, std::nullopt},  // an alias of clients only
    };
    for (const auto& c : cases) {
        auto p = parse_csv_import(c.entity, c.header);
        ASSERT_TRUE(p) << c.header;
        EXPECT_EQ(p->columns[c.key], c.column) << c.header;
    }
    // White space alone, or a mark alone, is an empty file. Separators without any text are a file
    // whose header is missing, which gets another message.
    EXPECT_EQ(parse_csv_import(CsvEntity::Clients, " \r\n\t").error().message, "файл пуст");
    EXPECT_EQ(parse_csv_import(CsvEntity::Clients, ";;\n1;2").error().message, "в файле нет заголовка");
    EXPECT_EQ(parse_csv_import(CsvEntity::Clients, "\xEF\xBB\xBF").error().message, "файл пуст");
}

TEST(CsvWriting, QuotesOnlyWhereNeededAndNumbersReadBack) {
    // The separator, quotes and line breaks call for quoting. A comma, a tab or spaces at the
    // edges do not, because the writer separates with semicolons.
    EXPECT_EQ(csv_line({"a", "b;c", "say \"hi\"", ",", "\t", " x ", ""}), "a;\"b;c\";\"say \"\"hi\"\"\";,;\t; x ;");
    EXPECT_EQ(csv_line({"one\ntwo", "z"}), "\"one\ntwo\";z");
    EXPECT_EQ(build_csv({"A", "B"}, {}), "A;B\r\n");
    EXPECT_EQ(build_csv({"A"}, {{"x\r\ny"}}), "A\r\n\"x\r\ny\"\r\n");
    // Numbers are written with a decimal comma, without grouping and without an exponent: 1e-7
    // becomes 0,0000001. Reading the text back must give the very same double, hence the exact
    // comparison.
    struct Case { double v; const char* want; } numbers[] = {
        {1500.0, "1500"}, {1999.9, "1999,9"}, {1234.5, "1234,5"}, {0.1, "0,1"}, {-250.0, "-250"},
        {0.0, "0"}, {1e-7, "0,0000001"}, {123456789012.5, "123456789012,5"},
    };
    for (const auto& c : numbers) {
        EXPECT_EQ(format_csv_number(c.v), c.want) << c.v;
        auto back = parse_amount(c.want);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, c.v);
    }
    // Spaces around the word and its case do not matter, Cyrillic included. A word that is neither
    // yes nor no gives nullopt rather than false, so the caller can report it.
    EXPECT_EQ(parse_csv_bool(" Да "), true);
    EXPECT_EQ(parse_csv_bool("TRUE"), true);
    EXPECT_EQ(parse_csv_bool("АКТИВЕН"), true);
    EXPECT_EQ(parse_csv_bool("нет"), false);
    EXPECT_EQ(parse_csv_bool("0"), false);
    EXPECT_EQ(parse_csv_bool("может быть"), std::nullopt);
}

TEST(CsvWriting, FormulaLookingCellsAreGuardedAndComeBack) {
    // A leading '=', '+', '-', '@', tab or CR gets an apostrophe in front, except where the cell
    // reads as a phone or a number: "-1500,5" stays, "-2+3+cmd|x" does not.
    struct Case { const char* cell; const char* written; } cases[] = {
        {"=HYPERLINK(\"http://x\")", "'=HYPERLINK(\"http://x\")"},
        {"+cmd|' /C calc'!A0", "'+cmd|' /C calc'!A0"},
        {"-2+3+cmd|x", "'-2+3+cmd|x"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tTAB", "'\tTAB"},
        {"\rCR", "'\rCR"},
        {"+7 900 000-00-00", "+7 900 000-00-00"},  // a phone
        {"+7 (***) ***-**-45", "+7 (***) ***-**-45"},  // a masked phone
        {"-1500,5", "-1500,5"},                     // a number
        {"Иванов", "Иванов"},
        {"'already quoted", "'already quoted"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(guard_csv_cell(c.cell), c.written) << c.cell;
        // The apostrophe is taken off only when what follows would have been guarded. "'already
        // quoted" was not changed on the way out, so it keeps its own on the way in.
        EXPECT_EQ(unguard_csv_cell(c.written), std::string_view(c.cell)) << c.cell;
    }
    EXPECT_EQ(unguard_csv_cell("'"), "'");
    EXPECT_EQ(unguard_csv_cell("'abc"), "'abc");  // an apostrophe the writer did not add stays
}

TEST(CsvReading, WholeNumbersOfIdCells) {
    // The whole text has to be a number with at most one sign. Both ends of the 64-bit range are
    // accepted, and one past the upper end gives nullopt instead of being cut to the limit.
    struct Case { const char* text; std::optional<std::int64_t> want; } cases[] = {
        {"42", 42}, {"+5", 5}, {"-7", -7}, {"007", 7},
        {"-9223372036854775808", INT64_MIN}, {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt}, {"+-1", std::nullopt}, {"-+1", std::nullopt}, {"--1", std::nullopt},
        {"1.0", std::nullopt}, {"1 000", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_whole_number(c.text), c.want) << c.text;
}
