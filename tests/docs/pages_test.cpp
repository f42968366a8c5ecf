// Printed pages that fit and amounts that agree, printed by real chromium and read back with
// pdfinfo and pdftotext: every built-in order document at 1, 5, 20, 45 and 200 lines (one page
// up to 20, then pages at full size with the table head on each, the closing block with the
// last lines, the order's stored total printed), and the franchise sheets and lists (no label
// split across pages, one page per order of the delivery sheet, the lists' signature with
// their last rows).
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "core/text.h"
#include "docs/document_order.h"
#include "docs/franchise.h"
#include "docs/helpers.h"
#include "docs/order_document.h"
#include "docs/printing.h"
#include "docs_app.h"
#include "orders/lines_store.h"
#include "orders/store.h"

namespace fs = std::filesystem;
using namespace tarvik;
using json::Json;

namespace {

constexpr int kLineCounts[] = {1, 5, 20, 45, 200};

// A line's printed name: short, unique, never a prefix of another ("Поз-0002-к", "Поз-0020-к").
std::string line_mark(int i) { return fmt::format("Поз-{:04}-к", i); }

// pdftotext's pages (it ends each with a form feed), no-break spaces read as spaces.
std::vector<std::string> pages_of(std::string text) {
    for (auto at = text.find("\xC2\xA0"); at != std::string::npos; at = text.find("\xC2\xA0", at)) text.replace(at, 2, " ");
    std::vector<std::string> pages;
    std::size_t from = 0;
    for (auto ff = text.find('\f'); ff != std::string::npos; ff = text.find('\f', from)) {
        pages.push_back(text.substr(from, ff - from));
        from = ff + 1;
    }
    if (from < text.size() && text.find_first_not_of(" \n", from) != std::string::npos) pages.push_back(text.substr(from));
    return pages;
}

// The page (from 0) of the last place `needle` is printed, or -1.
int last_page_of(const std::vector<std::string>& pages, const std::string& needle) {
    for (int i = static_cast<int>(pages.size()) - 1; i >= 0; --i)
        if (pages[static_cast<std::size_t>(i)].find(needle) != std::string::npos) return i;
    return -1;
}

std::string money_words(double x) {
    std::string t = docs::document_money(x);
    for (auto at = t.find("\xC2\xA0"); at != std::string::npos; at = t.find("\xC2\xA0", at)) t.replace(at, 2, " ");
    return t;
}

const char* profile_for(std::string_view family) {
    if (family == "services") return "services/autoservice";
    if (family == "beauty") return "beauty/salon";
    if (family == "korfa") return "furniture_franchise/korfa";
    return "retail/shop";
}

// What a template prints, read from its text: the head of its lines' table (its second column),
// the last signature's caption, whether it prints the order's lines and its total.
struct TemplateFacts {
    std::string head;
    std::string signature;
    bool lines = false;
    bool total = false;
};

TemplateFacts facts_of(std::string_view text) {
    TemplateFacts f;
    const std::string t(text);
    std::smatch m;
    static const std::regex th(R"(<th[^>]*>([^<]+)</th>)");
    int n = 0;
    for (auto it = std::sregex_iterator(t.begin(), t.end(), th); it != std::sregex_iterator(); ++it)
        if (++n == 2) f.head = (*it)[1];
    static const std::regex sign(R"(class="sign-row">([^<{]+))");
    for (auto it = std::sregex_iterator(t.begin(), t.end(), sign); it != std::sregex_iterator(); ++it)
        f.signature = trim_white((*it)[1].str());
    const auto each = t.find("{{#each items}}");
    f.lines = each != std::string::npos && t.find("{{item.name}}", each) != std::string::npos;
    f.total = t.find("{{order.total}}") != std::string::npos;
    return f;
}

class Pages : public test::DocsApp {
protected:
    void SetUp() override {
        DocsApp::SetUp();
        auto db = lock_db(state());
        // The first line's product: a 390-character name and an 85-character article, both
        // without a break, to wrap inside their cells.
        std::string long_name = line_mark(1) + " ";
        while (long_name.size() < 390) long_name += "Ш";
        std::string article = "АРТ";
        while (article.size() < 85) article += "7";
        auto p = db->execute("INSERT INTO products (record_uid, updated_utc, device_id, name, article, unit, created_at, "
                             "updated_at) VALUES ('p-long', 't', 'd', ?1, ?2, 'компл.', 't', 't')",
                             long_name, article);
        EXPECT_TRUE(p) << p.error().display();
        long_product_ = db->last_insert_rowid();
    }

    // An order written by the orders' own code: lines, 800 of services, 5 % off and a prepayment,
    // so its stored total is the one the documents must print. A one-line order sells the
    // product with the long name and article.
    std::int64_t priced_order(int lines) {
        auto db = lock_db(state());
        orders::OrderInput in;
        in.client_id = client_;
        in.shop_id = shop_;
        in.status = "in_progress";
        in.prepayment = 1000;
        in.delivery_cost = 500;
        in.lift_cost = 200;
        in.assembly_cost = 100;
        in.discount_percent = 5;
        in.client_shipment_date = "2024-05-12";
        auto o = orders::insert_order(*db, "dev", owner(), in);
        EXPECT_TRUE(o) << o.error().display();
        std::vector<orders::OrderItemInput> items;
        for (int i = 1; i <= lines; ++i) {
            orders::OrderItemInput it;
            it.quantity = 1 + i % 3;
            it.price = 1000 + i * 7.25;
            if (lines == 1) {
                it.product_id = long_product_;
            } else {
                it.custom_name = line_mark(i);
                it.custom_sku = fmt::format("A-{}", i);
            }
            items.push_back(std::move(it));
        }
        auto set = orders::replace_order_items(*db, "dev", o->id, items);
        EXPECT_TRUE(set) << set.error().display();
        return o->id;
    }
    double stored_total(std::int64_t order) {
        return std::stod(text(fmt::format("SELECT total_amount FROM orders WHERE id = {}", order)));
    }

    struct Job {
        std::string what;
        std::string text;  // the template
        Json context;
        std::string name;
        Result<std::string> pdf = std::unexpected(validation_error("not printed"));
    };
    // Prints the jobs three at a time; the families print one after another across the test
    // processes, with a long time limit for a loaded machine.
    void print(std::vector<Job>& jobs) {
        test::HostLock one_family_at_a_time("tarvik-docs-print");
        const docs::PrintLimits patient{std::chrono::minutes(4), std::chrono::minutes(1)};
        for (std::size_t i = 0; i < jobs.size(); i += 3) {
            std::vector<std::future<Result<std::string>>> running;
            for (std::size_t k = i; k < std::min(jobs.size(), i + 3); ++k)
                running.push_back(std::async(std::launch::async, [&, k] {
                    return docs::render_html_to_pdf(state(), jobs[k].text, jobs[k].context, jobs[k].name, patient);
                }));
            for (std::size_t k = 0; k < running.size(); ++k) jobs[i + k].pdf = running[k].get();
        }
    }
    std::vector<std::string> pages(const Job& j, int index) {
        auto f = test::pdf_facts(*j.pdf, data_.path(), fmt::format("p{}", index));
        auto p = pages_of(f.text);
        EXPECT_EQ(static_cast<int>(p.size()), f.pages) << j.what;
        return p;
    }
    void print_family(std::string_view family);

    test::TempDir data_;
    std::int64_t long_product_ = 0;
};

void Pages::print_family(std::string_view family) {
    std::map<int, std::int64_t> orders;
    for (int n : kLineCounts) orders[n] = priced_order(n);
    std::vector<Job> jobs;
    std::vector<std::pair<int, TemplateFacts>> about;
    for (const auto& t : docs::builtin_templates()) {
        // The franchise sheets and lists print several orders (below).
        if (t.family != family || t.name.ends_with("_sheet") || t.name.ends_with("_list")) continue;
        for (int n : kLineCounts) {
            auto db = lock_db(state());
            docs::DocumentRequest req{orders[n], profile_for(family), std::string(t.name), data_.path(), std::nullopt, owner()};
            auto p = docs::prepare_order_document(state(), *db, req);
            ASSERT_TRUE(p) << t.name << ": " << p.error();
            jobs.push_back({fmt::format("{}/{} with {} lines", t.family, t.name, n), p->template_text, p->context, p->name});
            about.emplace_back(n, facts_of(t.text));
        }
    }
    print(jobs);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const Job& j = jobs[i];
        const auto& [n, f] = about[i];
        ASSERT_TRUE(j.pdf) << j.what << ": " << j.pdf.error();
        const auto p = pages(j, static_cast<int>(i));
        const int last = static_cast<int>(p.size()) - 1;
        std::string all;
        for (const auto& page : p) all += page + "\n\f\n";
        if (n <= 20) {
            EXPECT_EQ(p.size(), 1u) << j.what << " fits one page:\n" << all;
        }
        if (!f.signature.empty()) {
            EXPECT_EQ(last_page_of(p, f.signature), last) << j.what << ": «" << f.signature << "»\n" << all;
        }
        if (f.total) {
            const std::string total = money_words(stored_total(orders[n]));
            EXPECT_NE(all.find(total), std::string::npos) << j.what << ": the total " << total << "\n" << all;
        }
        if (!f.lines || n < 2) continue;
        // The last line is printed with the closing block, and every page carries lines and
        // (where there is one) the table's head.
        EXPECT_EQ(last_page_of(p, line_mark(n)), last) << j.what << "\n" << all;
        for (int k = 0; k <= last; ++k) {
            EXPECT_NE(p[static_cast<std::size_t>(k)].find("Поз-"), std::string::npos) << j.what << " page " << k + 1 << "\n" << all;
            if (!f.head.empty()) {
                EXPECT_NE(p[static_cast<std::size_t>(k)].find(f.head), std::string::npos) << j.what << " page " << k + 1;
            }
        }
        // 200 lines do not shrink to one unreadable page.
        if (n == 200) {
            EXPECT_GE(p.size(), 4u) << j.what;
        }
    }
}

}  // namespace

TEST_F(Pages, RetailFormsFitTheirPages) {
    if (!docs::find_browser()) GTEST_SKIP() << "no chromium";
    print_family("retail");
}
TEST_F(Pages, ServicesFormsFitTheirPages) {
    if (!docs::find_browser()) GTEST_SKIP() << "no chromium";
    print_family("services");
}
TEST_F(Pages, BeautyFormsFitTheirPages) {
    if (!docs::find_browser()) GTEST_SKIP() << "no chromium";
    print_family("beauty");
}
TEST_F(Pages, FranchiseFormsFitTheirPages) {
    if (!docs::find_browser()) GTEST_SKIP() << "no chromium";
    print_family("korfa");
}

// Label sheets of 1, 8, 11 and 16 seats in both sizes, the delivery sheet of three orders and
// the lists of many rows: whole labels on every page, one page per order, the signature and the
// date with the last rows.
TEST_F(Pages, FranchiseSheetsAndListsKeepTheirPiecesWhole) {
    if (!docs::find_browser()) GTEST_SKIP() << "no chromium";
    struct Sheet {
        int seats;
        bool small;
        int pages;
    } sheets[] = {{1, true, 1}, {8, true, 1}, {11, true, 2}, {16, true, 2},
                  {1, false, 1}, {8, false, 4}, {11, false, 6}, {16, false, 8}};
    std::map<int, std::int64_t> by_seats;
    {
        auto db = lock_db(state());
        for (int seats : {1, 8, 11, 16}) {
            orders::OrderInput in;
            in.client_id = client_;
            in.shop_id = shop_;
            auto o = orders::insert_order(*db, "dev", owner(), in);
            ASSERT_TRUE(o);
            orders::OrderItemInput long_line;
            long_line.product_id = long_product_;
            long_line.quantity = seats;
            ASSERT_TRUE(orders::replace_order_items(*db, "dev", o->id, {long_line}));
            by_seats[seats] = o->id;
        }
    }
    auto load = [&](std::vector<std::int64_t> ids) {
        auto db = lock_db(state());
        std::vector<docs::DocumentOrder> out;
        for (auto id : ids) {
            auto o = docs::load_document_order(*db, id);
            EXPECT_TRUE(o) << o.error();
            out.push_back(std::move(*o));
        }
        return out;
    };
    auto korfa = [](const char* name) { return *docs::find_template("korfa", name, std::nullopt, std::nullopt); };
    std::vector<Job> jobs;
    for (const auto& s : sheets) {
        auto orders = load({by_seats[s.seats]});
        jobs.push_back({fmt::format("{} labels of {} seats", s.small ? "small" : "large", s.seats), korfa("label_sheet"),
                        docs::build_label_sheet_context(orders, {}, s.small), "label_sheet"});
    }
    // Three orders; then many rows of lines (the packer list's 85-character article among them).
    const auto three = load({by_seats[1], by_seats[8], by_seats[11]});
    jobs.push_back({"the delivery sheet of three orders", korfa("delivery_sheet"),
                    docs::build_delivery_sheet_context(three, {}, std::nullopt), "delivery_sheet"});
    std::vector<std::int64_t> many;
    for (int i = 0; i < 70; ++i) many.push_back(priced_order(2));
    for (int seats : {1, 8, 11, 16}) many.push_back(by_seats[seats]);
    const auto rows = load(many);
    jobs.push_back({"the driver list of 74 orders", korfa("driver_list"),
                    docs::build_korfa_list_context(rows, false, "17.12.2026"), "driver_list"});
    jobs.push_back({"the packer list of 144 rows", korfa("packer_list"),
                    docs::build_korfa_list_context(rows, true, "17.12.2026"), "packer_list"});
    print(jobs);

    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const Job& j = jobs[i];
        ASSERT_TRUE(j.pdf) << j.what << ": " << j.pdf.error();
        const auto p = pages(j, static_cast<int>(i));
        std::string all;
        for (const auto& page : p) all += page + "\n\f\n";
        if (i < std::size(sheets)) {
            const Sheet& s = sheets[i];
            EXPECT_EQ(static_cast<int>(p.size()), s.pages) << j.what << "\n" << all;
            // Every label whole on its page: its head, its client and its footer together.
            int labels = 0;
            for (const auto& page : p) {
                auto count = [&](std::string_view needle) {
                    int c = 0;
                    for (auto at = page.find(needle); at != std::string::npos; at = page.find(needle, at + 1)) ++c;
                    return c;
                };
                const int heads = count("Заказ №");
                EXPECT_EQ(count("Иванов Иван"), heads) << j.what << "\n" << all;
                EXPECT_EQ(count("мест: "), heads) << j.what << "\n" << all;
                EXPECT_LE(heads, s.small ? 8 : 2) << j.what;
                labels += heads;
            }
            EXPECT_EQ(labels, s.seats) << j.what;
            continue;
        }
        if (j.name == "delivery_sheet") {
            ASSERT_EQ(p.size(), 3u) << all;
            for (const auto& page : p) {
                EXPECT_EQ(page.find("линия отреза"), page.rfind("линия отреза")) << all;
                EXPECT_NE(page.find("линия отреза"), std::string::npos) << all;
                EXPECT_NE(page.find("Товар принял"), page.rfind("Товар принял")) << "two copies\n" << all;
            }
            continue;
        }
        // The lists: several pages, each with its head; the date at the top, the signature
        // after the last row.
        const int last = static_cast<int>(p.size()) - 1;
        EXPECT_GE(p.size(), 2u) << j.what;
        EXPECT_NE(p[0].find("на 17.12.2026"), std::string::npos) << j.what << "\n" << all;
        EXPECT_EQ(last_page_of(p, "Список выдал:"), last) << j.what << "\n" << all;
        EXPECT_EQ(last_page_of(p, j.name == "driver_list" ? "Всего: 74 адресов" : "Позиций: 144"), last) << j.what;
        for (const auto& page : p) EXPECT_NE(page.find("Адрес"), std::string::npos) << j.what << ": the head on every page";
    }
}
