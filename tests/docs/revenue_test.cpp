// The revenue report drawn by the program: the rows it sums (completed orders and paid sales of
// the period's local days, deleted trade points kept and marked, orders without one in a row of
// their own, deleted orders skipped) and their order, the file checked by qpdf and read back by
// pdftotext as Cyrillic, emoji and Chinese, its widths, pages and structure.
#include <gtest/gtest.h>

#include <regex>

#include "docs/revenue_pdf.h"
#include "docs_app.h"

using namespace tarvik;

namespace {

class Revenue : public test::DocsApp {
protected:
    void order(std::optional<std::int64_t> shop, const std::string& created, double total,
               const std::string& status = "completed", bool deleted = false) {
        exec(fmt::format("INSERT INTO orders (record_uid, updated_utc, device_id, deleted, status, created_at, "
                         "status_updated_at, total_amount, client_id, shop_id) VALUES ('r{}', 't', 'd', {}, '{}', '{}', "
                         "'t', {}, 1, {})",
                         ++n_, deleted ? 1 : 0, status, created, total, shop ? std::to_string(*shop) : "NULL"));
    }
    std::int64_t closed_shop(const std::string& name) {
        const std::int64_t id = make_shop(name);
        exec(fmt::format("UPDATE shops SET deleted = 1 WHERE id = {}", id));
        return id;
    }
    std::vector<docs::RevenueRow> rows(std::optional<std::string> from, std::optional<std::string> to) {
        auto db = lock_db(state());
        auto r = docs::query_revenue(*db, from, to);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : std::vector<docs::RevenueRow>{};
    }
    int n_ = 0;
};

std::string joined(const std::vector<docs::RevenueRow>& rows) {
    std::string out;
    for (const auto& r : rows) out += fmt::format("{}{}={:.2f};", r.shop, r.deleted ? "*" : "", r.revenue);
    return out;
}

}  // namespace

TEST_F(Revenue, RowsSumTheRevenueOfThePeriodWithDeletedTradePointsMarked) {
    const std::int64_t south = make_shop("Юг");
    const std::int64_t gone = closed_shop("Закрытая");
    for (const char* name : {"№20", "№2", "№19"}) make_shop(name);
    order(shop_, "2024-05-01T08:00:00+00:00", 300);
    order(shop_, "2024-05-31T23:59:59+00:00", 100);  // the end day counts whole
    order(shop_, "2024-06-01T00:00:00+00:00", 1000);
    order(shop_, "2024-05-10T00:00:00+00:00", 1000, "pending");
    order(shop_, "2024-05-10T00:00:00+00:00", 1000, "completed", true);
    order(south, "2024-05-02T00:00:00+00:00", 250.5);
    order(south, "2024-05-02T10:00:00+00:00", 49.5, "paid");  // an imported sale
    order(gone, "2024-05-02T00:00:00+00:00", 77);
    order(std::nullopt, "2024-05-20T00:00:00+00:00", 5);
    order(999, "2024-05-20T00:00:00+00:00", 3);  // its trade point is gone from the table
    const std::string zeros = "№2=0.00;№19=0.00;№20=0.00;";
    const struct {
        std::optional<std::string> from, to;
        std::string rows;
    } cases[] = {
        {"2024-05-01", "2024-05-31", "Центральный=400.00;Юг=300.00;Закрытая*=77.00;(без точки)=8.00;" + zeros},
        {std::nullopt, std::nullopt, "Центральный=1400.00;Юг=300.00;Закрытая*=77.00;(без точки)=8.00;" + zeros},
        {"", "  ", "Центральный=1400.00;Юг=300.00;Закрытая*=77.00;(без точки)=8.00;" + zeros},  // blank ends are open
        {"2024-05-01", "2024-05-31T12:00:00+00:00", "Центральный=300.00;Юг=300.00;Закрытая*=77.00;(без точки)=8.00;" + zeros},
        {std::nullopt, "2024-05-02", "Центральный=300.00;Юг=300.00;Закрытая*=77.00;" + zeros},
        {"2024-07-01", std::nullopt, "Закрытая*=0.00;Центральный=0.00;Юг=0.00;" + zeros},
    };
    for (const auto& c : cases)
        EXPECT_EQ(joined(rows(c.from, c.to)), c.rows) << c.from.value_or("-") << " .. " << c.to.value_or("-");
    // The dialog's table (`revenue_report`) names the same rows that have revenue, the deleted
    // trade point under its name and marked.
    std::string table;
    for (const auto& r : ok("revenue_report", R"({"dateFrom":"2024-05-01","dateTo":"2024-05-31"})"))
        table += fmt::format("{}{}={:.2f};", r["shop__name"].get<std::string>(), r.contains("shop__deleted") ? "*" : "",
                             r["total"].get<double>());
    EXPECT_EQ(table, "Центральный=400.00;Юг=300.00;Закрытая*=77.00;(без точки)=8.00;");
    // The days are the installation's: 00:30 in Moscow on 1 June is June's, whatever UTC says.
    {
        test::ScopedEnv zone("TZ", "Europe/Moscow");
        tzset();
        EXPECT_EQ(joined(rows("2024-06-01", "2024-06-01")), "Центральный=1100.00;Закрытая*=0.00;Юг=0.00;" + zeros);
    }
    tzset();
}

TEST_F(Revenue, TheFileIsAValidPdfThatCopiesAsCyrillic) {
    order(shop_, "2024-05-01T08:00:00+00:00", 1234.5);
    for (int i = 0; i < 120; ++i) make_shop(fmt::format("Точка продаж с длинным названием номер {} у вокзала", i));
    std::string pdf;
    {
        auto db = lock_db(state());
        auto r = docs::build_revenue_pdf(*db, "2024-05-01", std::nullopt);
        ASSERT_TRUE(r) << r.error();
        pdf = *r;
    }
    EXPECT_TRUE(pdf.starts_with("%PDF-1.4\n"));
    EXPECT_TRUE(pdf.ends_with("%%EOF\n"));
    EXPECT_NE(pdf.find("/W ["), std::string::npos);
    test::TempDir dir;
    const auto file = dir.path() / "revenue.pdf";
    test::put_file(file, pdf);
    const std::string check = test::run_tool("qpdf --check '" + file.string() + "' 2>&1; echo rc=$?");
    EXPECT_NE(check.find("No syntax or stream encoding errors"), std::string::npos) << check;
    EXPECT_NE(check.find("rc=0"), std::string::npos) << check;
    auto facts = test::pdf_facts(pdf, dir.path(), "again");
    EXPECT_GT(facts.pages, 1);
    for (const char* want : {"Отчёт по выручке", "Период: с 01.05.2024", "Точка продаж", "Выручка, руб.", "Центральный",
                             "1234.50", "ИТОГО", "Сформировано:", "номер 119"})
        EXPECT_NE(facts.text.find(want), std::string::npos) << want << "\n" << facts.text.substr(0, 2000);
    // The words of a wrapped name come out with their spaces, not run together.
    EXPECT_NE(facts.text.find("с длинным"), std::string::npos);
}

TEST_F(Revenue, AnEmptyReportHasTheHeaderAndTheTotal) {
    exec(fmt::format("DELETE FROM shops WHERE id = {}", shop_));
    docs::PdfFont font = *docs::load_system_font();
    const std::string pdf = docs::write_revenue_pdf(font, {}, std::nullopt, std::nullopt);
    test::TempDir dir;
    auto facts = test::pdf_facts(pdf, dir.path(), "empty");
    EXPECT_EQ(facts.pages, 1);
    EXPECT_NE(facts.text.find("Период: все даты"), std::string::npos) << facts.text;
    EXPECT_NE(facts.text.find("ИТОГО"), std::string::npos);
    EXPECT_NE(facts.text.find("0.00"), std::string::npos);
    // Every offset in the cross-reference table points at its object.
    const auto xref = pdf.rfind("xref\n");
    std::size_t at = pdf.find('\n', pdf.find('\n', xref + 5) + 1) + 1;  // past "0 N" and the free entry
    for (int n = 1; at + 20 <= pdf.size() && pdf.compare(at, 7, "trailer") != 0; ++n, at += 20)
        EXPECT_EQ(pdf.compare(std::stoul(pdf.substr(at, 10)), fmt::format("{} 0 obj", n).size(), fmt::format("{} 0 obj", n)), 0) << n;
}

// A deleted trade point keeps its revenue in the total; the period, the time of making and the
// names outside the system font (emoji, Chinese) read back as written; nothing is drawn as the
// font's empty box.
TEST_F(Revenue, TheReportKeepsDeletedTradePointsAndDrawsEveryName) {
    order(shop_, "2026-12-01T10:00:00+00:00", 24002);
    order(closed_shop("Старый склад"), "2026-12-02T10:00:00+00:00", 1000.5);
    for (const char* name : {"№20", "№2", "№19", "Кафе 😀 у моря", "東京店", "Сердце ❤️", "Новинка 🫠"}) make_shop(name);
    std::string pdf;
    {
        auto db = lock_db(state());
        auto r = docs::build_revenue_pdf(*db, std::nullopt, "");
        ASSERT_TRUE(r) << r.error();
        pdf = *r;
    }
    test::TempDir dir;
    test::put_file(dir.path() / "report.pdf", pdf);
    const std::string check = test::run_tool("qpdf --check '" + (dir.path() / "report.pdf").string() + "' 2>&1; echo rc=$?");
    EXPECT_NE(check.find("rc=0"), std::string::npos) << check;
    const auto facts = test::pdf_facts(pdf, dir.path(), "text");
    for (const char* want : {"Период: все даты", "Центральный", "24002.00", "Старый склад (удалена)", "1000.50", "ИТОГО",
                             "25002.50", "Кафе 😀 у моря", "東京店", "Сердце ❤", "Новинка ?"})
        EXPECT_NE(facts.text.find(want), std::string::npos) << want << "\n" << facts.text;
    EXPECT_TRUE(std::regex_search(facts.text, std::regex("Сформировано: \\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d\\n")))
        << facts.text;
    // Equal revenues by name, the numbers in names as numbers.
    const auto at = [&](const char* name) { return facts.text.find(std::string(name) + "  "); };
    EXPECT_LT(at("№2"), at("№19"));
    EXPECT_LT(at("№19"), at("№20"));
    // Every glyph drawn is one of a font's: none is glyph 0.
    const std::regex shown("<([0-9A-F]*)> Tj");
    int runs = 0;
    for (auto it = std::sregex_iterator(pdf.begin(), pdf.end(), shown); it != std::sregex_iterator(); ++it, ++runs) {
        const std::string hex = (*it)[1];
        for (std::size_t i = 0; i + 4 <= hex.size(); i += 4) EXPECT_NE(hex.substr(i, 4), "0000") << hex;
    }
    EXPECT_GT(runs, 10);
    // The fonts for emoji and Chinese are embedded beside the system font.
    EXPECT_NE(pdf.find("/F2 "), std::string::npos);
    EXPECT_NE(pdf.find("/F3 "), std::string::npos);
}
