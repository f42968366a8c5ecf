// The revenue report drawn by the program: the rows it sums (the whole end day, deleted trade
// points and orders skipped), the file checked by qpdf and read back by pdftotext as Cyrillic,
// its widths, pages and structure.
#include <gtest/gtest.h>

#include "docs/revenue_pdf.h"
#include "docs_app.h"

using namespace tarvik;

namespace {

class Revenue : public test::DocsApp {
protected:
    void order(std::int64_t shop, const std::string& created, double total, const std::string& status = "completed",
               bool deleted = false) {
        exec(fmt::format("INSERT INTO orders (record_uid, updated_utc, device_id, deleted, status, created_at, "
                         "status_updated_at, total_amount, client_id, shop_id) VALUES ('r{}', 't', 'd', {}, '{}', '{}', "
                         "'t', {}, 1, {})",
                         ++n_, deleted ? 1 : 0, status, created, total, shop));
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
    for (const auto& r : rows) out += fmt::format("{}={:.2f};", r.shop, r.revenue);
    return out;
}

}  // namespace

TEST_F(Revenue, RowsSumCompletedOrdersOfTheRange) {
    const std::int64_t south = make_shop("Юг");
    const std::int64_t gone = make_shop("Закрытая");
    exec(fmt::format("UPDATE shops SET deleted = 1 WHERE id = {}", gone));
    order(shop_, "2024-05-01T08:00:00+00:00", 300);
    order(shop_, "2024-05-31T23:59:59+00:00", 100);  // the end day counts whole
    order(shop_, "2024-06-01T00:00:00+00:00", 1000);
    order(shop_, "2024-05-10T00:00:00+00:00", 1000, "pending");
    order(shop_, "2024-05-10T00:00:00+00:00", 1000, "completed", true);
    order(south, "2024-05-02T00:00:00+00:00", 250.5);
    order(gone, "2024-05-02T00:00:00+00:00", 77);
    EXPECT_EQ(joined(rows("2024-05-01", "2024-05-31")), "Центральный=400.00;Юг=250.50;");
    EXPECT_EQ(joined(rows(std::nullopt, std::nullopt)), "Центральный=1400.00;Юг=250.50;");
    EXPECT_EQ(joined(rows("2024-05-01", "2024-05-31T12:00:00+00:00")), "Центральный=300.00;Юг=250.50;");
    EXPECT_EQ(joined(rows(std::nullopt, "")), "Центральный=0.00;Юг=0.00;");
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
    for (const char* want : {"Отчёт по выручке", "Период: с 2024-05-01", "Точка продаж", "Выручка, руб.", "Центральный",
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
    EXPECT_NE(facts.text.find("Период: весь период"), std::string::npos) << facts.text;
    EXPECT_NE(facts.text.find("ИТОГО"), std::string::npos);
    EXPECT_NE(facts.text.find("0.00"), std::string::npos);
    // Every offset in the cross-reference table points at its object.
    const auto xref = pdf.rfind("xref\n");
    std::size_t at = pdf.find('\n', pdf.find('\n', xref + 5) + 1) + 1;  // past "0 N" and the free entry
    for (int n = 1; at + 20 <= pdf.size() && pdf.compare(at, 7, "trailer") != 0; ++n, at += 20)
        EXPECT_EQ(pdf.compare(std::stoul(pdf.substr(at, 10)), fmt::format("{} 0 obj", n).size(), fmt::format("{} 0 obj", n)), 0) << n;
}
