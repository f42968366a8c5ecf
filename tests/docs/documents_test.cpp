// Order documents end to end: the data an order loads (masked phones), the render context,
// the template lookup and its refusals, and every built-in template printed by real chromium
// and read back with pdftotext and pdfinfo.
#include <gtest/gtest.h>

#include <ctime>
#include <future>
#include <map>
#include <optional>
#include <set>

#include "docs/document_order.h"
#include "docs/helpers.h"
#include "docs/order_document.h"
#include "docs/printing.h"
#include "docs/template.h"
#include "docs/templates.h"
#include "docs_app.h"

namespace fs = std::filesystem;
using namespace tarvik;
using json::Json;

namespace {

// Adds to the shop and client of DocsApp a data directory of its own, where tests place templates,
// profiles and QR files to be found by the lookup.
class Documents : public test::DocsApp {
protected:
    // Takes the database lock for itself and releases it on return. With no viewer given the phone
    // is masked, which is what most tests here rely on.
    Result<docs::PreparedDocument> prepare(std::int64_t order, const std::string& profile,
                                                              const std::string& type,
                                                              std::optional<std::int64_t> viewer = std::nullopt) {
        auto db = lock_db(state());
        docs::DocumentRequest req{order, profile, type, data_.path(), std::nullopt, viewer};
        return docs::prepare_order_document(state(), *db, req);
    }
    void print_family(std::string_view family);
    // Starts out empty, so built-in templates are used until a test puts a file in.
    test::TempDir data_;
};

// Goes from a template family back to a profile that leads to it. The franchise is the odd one,
// since its family is the second part of the profile id.
const char* profile_of(std::string_view family) {
    if (family == "services") return "services/autoservice";
    if (family == "beauty") return "beauty/salon";
    if (family == "korfa") return "furniture_franchise/korfa";
    return "retail/shop";
}

}  // namespace

TEST_F(Documents, TheOrderLoadsFlatWithItsLinesAndAMaskedPhone) {
    const std::int64_t id = make_order(2);
    const std::int64_t stranger = make_user("stranger");
    const std::int64_t boss = owner();
    auto db = lock_db(state());
    auto masked = docs::load_order_document(*db, id, std::nullopt);
    ASSERT_TRUE(masked) << masked.error();
    // Only the last two digits of +7 900 123-45-67 remain readable.
    EXPECT_EQ(masked->client_phone, "+7 (***) ***-**-67");
    // The text equals the stored UTC time only where the local zone is UTC. The same kind of stamp
    // moves by three hours in the Moscow test below.
    EXPECT_EQ(masked->created_at, "2024-05-01 10:20:00");
    // A number that already begins with its prefix is not given it twice.
    EXPECT_EQ(masked->label, "МЦ1-15");
    ASSERT_EQ(masked->items.size(), 2u);
    // The line also carries the custom name "Стул 0", but the name of its product wins.
    EXPECT_EQ(masked->items[0].name, "Шкаф-купе «Венеция»");
    EXPECT_EQ(masked->items[0].sku, "ШК-200");
    // Without a product the line's own name is used, with its attributes in brackets.
    EXPECT_EQ(masked->items[1].name, "Стул 1 (белый)");
    auto open = docs::load_order_document(*db, id, boss);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->client_phone, "+7 900 123-45-67");
    // This form takes the prefix off the number МЦ1-15 and joins the two with a slash, unlike the
    // stored label above.
    EXPECT_EQ(docs::order_label(*open), "МЦ1/15");

    auto hidden = docs::load_order_document(*db, id, stranger);
    // A signed-in user without a right to this client still gets the order, only with the phone
    // masked.
    ASSERT_TRUE(hidden);
    EXPECT_EQ(hidden->client_phone, "+7 (***) ***-**-67");
    EXPECT_EQ(docs::load_order_document(*db, 999, std::nullopt).error().message, "Заказ №999 не найден");
    // A row marked deleted must read exactly like one that never existed.
    ASSERT_TRUE(db->execute("UPDATE orders SET deleted = 1 WHERE id = ?1", id));
    EXPECT_EQ(docs::load_order_document(*db, id, std::nullopt).error().message, fmt::format("Заказ №{} не найден", id));
}

// An order made just after Moscow's midnight (UTC+3) is of the new day on its documents and in
// the journal, as in the reports; a stamp of any offset and a bare day read alike.
TEST_F(Documents, DocumentsAndTheJournalShowTheLocalDateAndTime) {
    struct Zone {
        // An optional, so the destructor can end the setting in its body. A plain member would be
        // restored only after the body had run.
        std::optional<test::ScopedEnv> env;
        // The variable alone changes nothing in the C library's state until tzset() reads it.
        Zone() {
            env.emplace("TZ", "Europe/Moscow");
            tzset();
        }
        // The order matters: the variable goes back first and tzset() reads it second, or later
        // tests would stay on Moscow time.
        ~Zone() {
            env.reset();
            tzset();
        }
    };
    const std::int64_t id = make_order(1);
    struct Case {
        const char* stored;
        const char* shown;  // what the journal and the franchise lists read
        const char* date;   // the order's date on its documents
    };
    // At UTC+3, 22:30 becomes 01:30 of the next day, and a fraction of a second is cut, not
    // rounded up. A time without an offset is taken as UTC, so 01:30 shows as 04:30. A bare day is
    // not shifted, and text that is no date is passed through.
    const Case cases[] = {
        {"2026-12-16T22:30:00+00:00", "2026-12-17 01:30:00", "17.12.2026"},
        {"2026-12-16T20:59:59.999999999+00:00", "2026-12-16 23:59:59", "16.12.2026"},
        {"2026-12-16T21:00:00Z", "2026-12-17 00:00:00", "17.12.2026"},
        {"2026-12-17T01:30:00+03:00", "2026-12-17 01:30:00", "17.12.2026"},
        {"2026-12-17 01:30", "2026-12-17 04:30:00", "17.12.2026"},
        {"2026-12-17", "2026-12-17", "17.12.2026"},
        {"вчера", "вчера", "вчера"},
    };
    Zone moscow;
    for (const auto& c : cases) {
        exec(fmt::format("UPDATE orders SET created_at = '{}' WHERE id = {}", c.stored, id));
        auto p = prepare(id, "retail/shop", "order_blank");
        ASSERT_TRUE(p) << p.error();
        EXPECT_EQ(p->context["order"]["date"], c.date) << c.stored;
        // Taken only after prepare() has returned, since that locks the database itself, and
        // released at the end of each round.
        auto db = lock_db(state());
        docs::DocumentOrderLoader loader(*db);
        auto o = loader.load(id);
        ASSERT_TRUE(o) << o.error();
        EXPECT_EQ(o->created_at, c.shown) << c.stored;
    }
}

// Every document path reads orders through one loader: one order or a trade point's list
// gives the same record, a section column is read where the shops table has one, and a stored
// value of the wrong type is a plain refusal naming the order.
TEST_F(Documents, OneLoaderServesEveryDocumentAndRefusesAWrongValue) {
    const std::int64_t id = make_order(2);
    // The column is added by the test itself, before the loaders are made, so that the section has
    // somewhere to be read from.
    exec("ALTER TABLE shops ADD COLUMN section TEXT");
    exec(fmt::format("UPDATE shops SET section = 'Секция А' WHERE id = {}", shop_));
    auto db = lock_db(state());
    docs::DocumentOrderLoader loader(*db);
    auto one = loader.load(id);
    ASSERT_TRUE(one) << one.error();
    auto all = docs::DocumentOrderLoader(*db).load_all(shop_);
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->size(), 1u);
    // Both results are bound by reference so that one loop can hold the single order and the
    // listed one to the same expectations.
    const docs::DocumentOrder& alone = *one;
    const docs::DocumentOrder& listed = all->front();
    EXPECT_EQ(one->section, "Секция А");
    EXPECT_EQ(one->created_by, "owner");
    for (const docs::DocumentOrder* o : {&alone, &listed}) {
        EXPECT_EQ(o->section, one->section);
        EXPECT_EQ(o->label, "МЦ1-15");
        EXPECT_EQ(o->client_owner_id, owner());
        EXPECT_EQ(o->delivery_cost, 300);
        ASSERT_EQ(o->items.size(), 2u);
        EXPECT_EQ(o->items[1].name, "Стул 1 (белый)");
    }

    // SQLite keeps a value it cannot convert, so a numeric column can really hold the word and an
    // integer column 1.5.
    struct Wrong {
        const char* set;
        const char* restore;
        std::string text;
    } wrongs[] = {
        {"UPDATE orders SET prepayment = 'много'", "UPDATE orders SET prepayment = 500",
         fmt::format("Не удалось загрузить заказ №{}: база данных: столбец prepayment не число", id)},
        {"UPDATE order_items SET quantity = 1.5", "UPDATE order_items SET quantity = 1",
         fmt::format("Не удалось прочитать позицию заказа №{}: база данных: столбец quantity не целое число", id)},
    };
    for (const auto& w : wrongs) {
        SCOPED_TRACE(w.set);
        ASSERT_TRUE(db->execute(w.set));
        auto refused_alone = loader.load(id);
        // No shop is given, so all orders are listed. A single bad value refuses the whole list
        // instead of leaving that order out.
        auto in_list = docs::DocumentOrderLoader(*db).load_all(std::nullopt);
        ASSERT_FALSE(refused_alone);
        ASSERT_FALSE(in_list);
        // Both ways of reading must give the same kind and the same text, naming the order that is
        // at fault.
        for (const AppError* e : {&refused_alone.error(), &in_list.error()}) {
            EXPECT_EQ(e->kind, ErrorKind::Other);
            EXPECT_EQ(e->message, w.text);
        }
        // Undone before the next case, so that each refusal has one cause. A quantity of 1 on both
        // lines is enough for reading again.
        ASSERT_TRUE(db->execute(w.restore));
    }
}

TEST_F(Documents, TheContextCarriesEveryKey) {
    const std::int64_t id = make_order(5);
    exec(fmt::format("UPDATE products SET unit = 'компл.' WHERE id = {}", product_));
    // The profile is padded on purpose: the lookup ignores the blanks, while meta.profile below
    // keeps them as given.
    auto p = prepare(id, " retail/shop ", "order_blank");
    ASSERT_TRUE(p) << p.error();
    const Json& c = p->context;
    // Amounts in the documents' money form, grouped by no-break spaces.
    auto money = [](std::string t) {
        // Each space turns into a two-byte no-break space that holds no plain space, so searching
        // again from the same place moves on and the loop ends.
        for (auto at = t.find(' '); at != std::string::npos; at = t.find(' ', at)) t.replace(at, 1, "\u00A0");
        return t;
    };
    EXPECT_EQ(c["order"]["prefix"], "МЦ1");
    // The stored number is МЦ1-15. The prefix has its own key and is cut off here.
    EXPECT_EQ(c["order"]["number"], "15");
    EXPECT_EQ(c["order"]["date"], "01.05.2024");
    EXPECT_EQ(c["order"]["warehouse_arrival_date"], "10 мая");
    // The sums come from the lines, as the order row stores a total of 0: 2 × 15 000,50 and 4 × 1
    // 200 make 34 801. Delivery of 300 gives 35 101, and the prepayment of 500 leaves 34 601.
    EXPECT_EQ(c["order"]["items_sum"], money("34 801,00"));
    EXPECT_EQ(c["order"]["total"], money("35 101,00"));
    EXPECT_EQ(c["order"]["remaining"], money("34 601,00"));
    EXPECT_EQ(c["order"]["delivery_cost"], "300,00");
    // An amount that was never set is printed as nothing, not as 0,00.
    EXPECT_EQ(c["order"]["lifting_cost"], "");
    EXPECT_EQ(c["order"]["discount_amount"], "");
    EXPECT_EQ(c["order"]["services_total"], "300,00");
    EXPECT_EQ(c["order"]["status_label"], "Выполнен");
    EXPECT_EQ(c["order"]["item_count"], 5);
    // Seats add up the quantities, 2 + 1 + 1 + 1 + 1, while item_count above counts the lines.
    EXPECT_EQ(c["order"]["seats"], 6);
    // The first two lines are named and the remaining three only counted.
    EXPECT_EQ(c["order"]["label_model"], "Шкаф-купе «Венеция» · Стул 1 (белый) и ещё 3");
    EXPECT_EQ(c["items"][0]["price"], money("15 000,50"));
    EXPECT_EQ(c["items"][0]["sum"], money("30 001,00"));
    EXPECT_EQ(c["items"][0]["unit"], "компл.");
    // A line without a product has no unit of its own and falls back to pieces.
    EXPECT_EQ(c["items"][1]["unit"], "шт");
    EXPECT_EQ(c["company"]["other_name"], "");
    EXPECT_EQ(c["client"]["phone"], "+7 (***) ***-**-67");
    // Five lines are already enough to turn the order blank on its side; print_family expects two
    // lines to stay upright.
    EXPECT_EQ(c["landscape"], true);
    EXPECT_EQ(c["meta"]["orientation"], "landscape");
    EXPECT_EQ(c["meta"]["profile"], " retail/shop ");
    EXPECT_EQ(c["meta"]["cluster"], "retail");
    EXPECT_FALSE(c["meta"]["profile_name"].get<std::string>().empty());
    EXPECT_EQ(c["helpers"]["total_in_words"], "Тридцать пять тысяч сто один рубль 00 копеек");
    // Keys of other trades are present but empty, so a template can name them for any profile.
    EXPECT_EQ(c["vehicle"]["make"], "");
    EXPECT_EQ(c["labels"], Json::array());
    EXPECT_EQ(c["common_css"], std::string(docs::document_css()));
}

TEST_F(Documents, TemplatesAreFoundByFamilyAndRefusedByName) {
    EXPECT_EQ(docs::template_family("furniture_franchise/korfa"), "korfa");
    EXPECT_EQ(docs::template_family("korfa/x"), "korfa");
    EXPECT_EQ(docs::template_family("  beauty/salon "), "beauty");
    // A family must match a whole part of the id. One that merely begins with a known name falls
    // back to retail, as an empty id does.
    EXPECT_EQ(docs::template_family("beautyx/salon"), "retail");
    EXPECT_EQ(docs::template_family(""), "retail");
    EXPECT_EQ(docs::builtin_templates().size(), 23u);

    const std::int64_t id = make_order(1);
    EXPECT_EQ(prepare(id, "retail/shop", "invoice").error().message, "Шаблон invoice для профиля retail/shop не найден");
    // The template exists, but under services. A family does not borrow from another one.
    EXPECT_EQ(prepare(id, "retail/shop", "work_order").error().message, "Шаблон work_order для профиля retail/shop не найден");
    EXPECT_TRUE(prepare(id, "services/autoservice", "work_order"));
    // Names with a slash, a dot or a capital, and the empty name, find nothing.
    for (const char* bad : {"../x", "Order", "a/b", "", "a.b"})
        EXPECT_EQ(docs::find_template("retail", bad, data_.path(), std::nullopt), std::nullopt) << bad;

    test::TempDir resources;
    test::put_file(resources.path() / "templates" / "retail" / "invoice.html", "resource {{order.label}}");
    EXPECT_EQ(docs::find_template("retail/shop", "invoice", data_.path(), resources.path()), "resource {{order.label}}");
    // With the same file in both places, the one in the data directory wins over the one in the
    // resources.
    test::put_file(data_.path() / "templates" / "retail" / "invoice.html", "data {{order.label}}");
    EXPECT_EQ(docs::find_template("retail/shop", "invoice", data_.path(), resources.path()), "data {{order.label}}");
    // A built-in receipt exists as well, and the file in the data directory takes its place.
    test::put_file(data_.path() / "templates" / "retail" / "receipt.html", "mine");
    EXPECT_EQ(docs::find_template("retail", "receipt", data_.path(), std::nullopt), "mine");
    // The very request refused at the start of the test now succeeds, because the lookup sees the
    // file added since.
    EXPECT_TRUE(prepare(id, "retail/shop", "invoice"));
}

TEST_F(Documents, TheSellerAndTheLinesAreChecked) {
    const std::int64_t id = make_order(0);
    EXPECT_EQ(prepare(id, "retail/shop", "order_blank").error().message, fmt::format("У заказа №{} нет позиций", id));
    // A warranty card can do without lines, so the refusals below come from the seller's details
    // alone.
    EXPECT_TRUE(prepare(id, "services/autoservice", "warranty"));
    exec(fmt::format("UPDATE shops SET name = '' WHERE id = {}", shop_));
    EXPECT_EQ(prepare(id, "services/autoservice", "warranty").error().message,
              "Не заполнены реквизиты торговой точки или организации (Настройки → Мои реквизиты)");
    // An id that is not a number counts as no organisation at all, so the message stays the same.
    exec("INSERT INTO app_meta (key, value) VALUES ('org_company_id', 'abc')");
    EXPECT_EQ(prepare(id, "services/autoservice", "warranty").error().message,
              "Не заполнены реквизиты торговой точки или организации (Настройки → Мои реквизиты)");
    // A proper number that names no company is another matter: it is reported as not found, with
    // the id.
    exec("UPDATE app_meta SET value = '17' WHERE key = 'org_company_id'");
    EXPECT_EQ(prepare(id, "services/autoservice", "warranty").error().display(), "не найдено: компания не найдена: 17");
}

TEST_F(Documents, ProfileNamesComeFromFilesThenPresets) {
    EXPECT_EQ(docs::profile_display_name("x/y", data_.path(), std::nullopt), "x/y");
    // A name of blanks only counts as missing, and the id stands in for it, trimmed.
    test::put_file(data_.path() / "profiles" / "x" / "y.json", R"({"name": "  "})");
    EXPECT_EQ(docs::profile_display_name(" x/y ", data_.path(), std::nullopt), "x/y");
    test::put_file(data_.path() / "profiles" / "x" / "y.json", R"({"name": " Моя "})");
    EXPECT_EQ(docs::profile_display_name("x/y", data_.path(), std::nullopt), "Моя");
    // No file exists for this one, so its name can come only from the presets.
    EXPECT_NE(docs::profile_display_name("retail/shop", data_.path(), std::nullopt), "retail/shop");
    EXPECT_EQ(docs::profile_display_name("../../etc", data_.path(), std::nullopt), "../../etc");
}

// Every built-in template of a family through chromium: its title, the masked phone, its pages.
void Documents::print_family(std::string_view family) {
    const std::int64_t small = make_order(2);
    const std::int64_t large = make_order(20);
    // Read with at() below, which throws for an unknown key, so each printed template needs an
    // entry. An empty title is found in any text and checks nothing.
    const std::map<std::string, std::string> titles = {
        {"retail/order_blank", "БЛАНК ЗАКАЗА"}, {"retail/delivery_note", "НАКЛАДНАЯ"},
        {"retail/receipt", "ТОВАРНЫЙ ЧЕК"}, {"retail/return_form", "ЗАЯВЛЕНИЕ НА ВОЗВРАТ"},
        {"retail/price_list", "ПРАЙС-ЛИСТ"}, {"services/work_order", "ЗАКАЗ-НАРЯД"},
        {"services/work_act", "АКТ ВЫПОЛНЕННЫХ РАБОТ"}, {"services/acceptance_act", "АКТ ПРИЁМКИ-ПЕРЕДАЧИ"},
        {"services/warranty", "ГАРАНТИЙНЫЙ ТАЛОН"}, {"services/route_list", "МАРШРУТНЫЙ ЛИСТ"},
        {"beauty/visit_card", "КАРТА ВИЗИТА"}, {"beauty/appointment", "ТАЛОН ЗАПИСИ НА ПРИЁМ"},
        {"beauty/consent_pd", "СОГЛАСИЕ"}, {"beauty/consent_medical", "ИНФОРМИРОВАННОЕ ДОБРОВОЛЬНОЕ СОГЛАСИЕ"},
        {"beauty/gift_certificate", "ПОДАРОЧНЫЙ СЕРТИФИКАТ"}, {"korfa/order_blank", "БЛАНК ЗАКАЗА"},
        {"korfa/delivery_note", "НАРЯД НА ДОСТАВКУ"}, {"korfa/return_form", "ЗАЯВЛЕНИЕ НА ВОЗВРАТ"},
        {"korfa/label", "Заказ №"}, {"korfa/label_sheet", ""}, {"korfa/delivery_sheet", ""},
        {"korfa/driver_list", "СПИСОК ВОДИТЕЛЯ"}, {"korfa/packer_list", "СПИСОК СБОРЩИКА"},
    };
    // Documents whose page follows the number of lines, and the fixed landscape lists.
    const std::set<std::string> by_lines = {"retail/order_blank", "retail/delivery_note", "retail/return_form",
                                            "services/work_order", "services/work_act", "services/acceptance_act",
                                            "services/warranty", "services/route_list", "beauty/appointment",
                                            "korfa/return_form", "korfa/order_blank"};
    // For templates not listed here the masked phone need not appear. The ban on the open digits
    // holds for every document.
    const std::set<std::string> phone_shown = {"retail/order_blank", "retail/delivery_note", "retail/return_form",
                                               "services/work_order", "services/work_act", "beauty/visit_card",
                                               "beauty/consent_pd", "korfa/order_blank", "korfa/delivery_note",
                                               "korfa/label"};
    // Printed with 20 lines as well: the franchise form stays on one page, the others turn.
    const std::set<std::string> grows = {"korfa/order_blank", "retail/order_blank", "services/work_order"};
    struct Job {
        std::string key;
        std::int64_t order;
        docs::PreparedDocument doc;
    };
    // Filled completely before any printing starts, because the tasks refer to its elements and a
    // growing vector would move them.
    std::vector<Job> jobs;
    for (const auto& t : docs::builtin_templates()) {
        if (t.family != family) continue;
        const std::string key = fmt::format("{}/{}", t.family, t.name);
        for (std::int64_t order : {small, large}) {
            // Each template is printed with two lines, and only those listed in grows with twenty
            // as well.
            if (order == large && !grows.contains(key)) continue;
            auto p = prepare(order, profile_of(t.family), std::string(t.name));
            ASSERT_TRUE(p) << key << ": " << p.error();
            jobs.push_back({key, order, std::move(*p)});
        }
    }
    // Two browsers at a time, as a shop printing a batch would. The families print one after
    // the other across the test processes, and a loaded machine gets a long time limit: the
    // test is about what the documents hold, not how fast a crowded machine prints them.
    test::HostLock one_family_at_a_time("tarvik-docs-print");
    const docs::PrintLimits patient{std::chrono::minutes(4), std::chrono::minutes(1)};
    std::vector<std::future<Result<std::string>>> running;
    std::vector<Result<std::string>> pdfs;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        // The index is captured by value, since the loop moves on while the task runs. The async
        // policy forces a thread of its own; a deferred task would only start at get().
        running.push_back(std::async(std::launch::async, [&, i] {
            return docs::render_html_to_pdf(state(), jobs[i].doc.template_text, jobs[i].doc.context, jobs[i].doc.name,
                                            patient);
        }));
        // Waits when two are running or the jobs have run out. Five jobs would go as two, two and
        // one.
        if (running.size() == 2 || i + 1 == jobs.size()) {
            // Results are taken in starting order, not as they finish, so pdfs[i] belongs to
            // jobs[i].
            for (auto& f : running) pdfs.push_back(f.get());
            running.clear();
        }
    }
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const Job& j = jobs[i];
        const std::string what = fmt::format("{} with {} lines", j.key, j.order == large ? 20 : 2);
        ASSERT_TRUE(pdfs[i]) << what << ": " << pdfs[i].error();
        auto f = test::pdf_facts(*pdfs[i], data_.path(), fmt::format("doc{}", i));
        EXPECT_GE(f.pages, 1) << what;
        EXPECT_NE(f.text.find(titles.at(j.key)), std::string::npos) << what << ":\n" << f.text;
        // These are the middle digits of the client's number, which the mask must have removed
        // everywhere.
        EXPECT_EQ(f.text.find("123-45"), std::string::npos) << what;
        if (phone_shown.contains(j.key)) {
            EXPECT_NE(f.text.find("***-**-67"), std::string::npos) << what << ":\n" << f.text;
        }
        // The franchise driver and packer lists are always landscape. Any other document is so
        // only when it follows the number of lines and was printed with twenty.
        const bool wide = j.key.ends_with("_list") && j.key.starts_with("korfa/")
                              ? true
                              : (by_lines.contains(j.key) && j.order == large);
        // The width comes first, in points. The long side of A4, 297 mm, is about 841.89, so a
        // width like that means landscape.
        EXPECT_EQ(f.page_size.starts_with("841.") || f.page_size.starts_with("842"), wide) << what << ": " << f.page_size;
        // For the franchise order blank this covers the twenty-line print too, which must still
        // fit on one page.
        if (j.key == "korfa/order_blank" || j.key == "korfa/label" || j.key == "korfa/delivery_note") {
            EXPECT_EQ(f.pages, 1) << what;
        }
        if (j.key == "retail/order_blank") {
            EXPECT_NE(f.text.find("МЦ1/15"), std::string::npos) << f.text;
        }
        if (j.key == "retail/delivery_note") {
            // Only the stem is sought, because the ending of the word changes with the amount.
            EXPECT_NE(f.text.find("рубл"), std::string::npos) << f.text;
        }
    }
}

TEST_F(Documents, RetailTemplatesPrintInChromium) {
    // Without a browser the test is reported as skipped, not failed. The check comes first, as
    // print_family has no such way out.
    if (!docs::find_browser()) GTEST_SKIP() << "no chromium";
    print_family("retail");
}
TEST_F(Documents, ServicesTemplatesPrintInChromium) {
    if (!docs::find_browser()) GTEST_SKIP() << "no chromium";
    print_family("services");
}
TEST_F(Documents, BeautyTemplatesPrintInChromium) {
    if (!docs::find_browser()) GTEST_SKIP() << "no chromium";
    print_family("beauty");
}
TEST_F(Documents, FranchiseTemplatesPrintInChromium) {
    if (!docs::find_browser()) GTEST_SKIP() << "no chromium";
    print_family("korfa");
}

TEST_F(Documents, TheDeliveryNoteShowsTheQrImageWhenTheMapHasOne) {
    if (!docs::find_browser()) GTEST_SKIP() << "no chromium";
    const std::int64_t id = make_order(1);
    auto without = prepare(id, "furniture_franchise/korfa", "delivery_note");
    ASSERT_TRUE(without);
    // With no map in the data directory the key is there but empty, so the template has something
    // to test.
    EXPECT_EQ(without->context["order"]["qr_svg"], "");
    // The eight signature bytes of a PNG, with no picture after them. They are enough to see the
    // data carried over, and printing must still succeed.
    const std::string png = "\x89PNG\r\n\x1a\n";
    // The key differs from the prefix МЦ1 in case and by a final dot, and must match all the same.
    // The second entry points outside the folder and belongs to another prefix.
    test::put_file(data_.path() / "qr" / "qr_map.json", R"({"мц1.": "shop.png", "X": "../secret.png"})");
    test::put_file(data_.path() / "qr" / "shop.png", png);
    // Prepared anew, since the first document's context was filled before the files existed.
    auto with = prepare(id, "furniture_franchise/korfa", "delivery_note");
    ASSERT_TRUE(with);
    // The text after the comma is the base64 form of the eight bytes written above.
    EXPECT_TRUE(with->context["order"]["qr_svg"].get<std::string>().starts_with("data:image/png;base64,iVBORw0KGgo"));
    auto html = docs::render_template(with->template_text, with->context, "delivery_note");
    ASSERT_TRUE(html);
    EXPECT_NE(html->find("<img src=\"data:image/png;base64,"), std::string::npos);
    auto pdf = docs::render_html_to_pdf(state(), with->template_text, with->context, "delivery_note");
    ASSERT_TRUE(pdf) << pdf.error();
}

// The smaller texts of the forms, as the templates fill them: the organisation named once for
// an order without a trade point, the call-out cost only when there is one, the status by name.
TEST_F(Documents, TheFormsNameTheSellerOnceTheCallOutWhenThereIsOneAndTheStatus) {
    exec("INSERT INTO companies (record_uid, updated_utc, device_id, name, inn, legal_address, created_at, updated_at) "
         "VALUES ('org', 't', 'd', 'ООО «Мебельный Двор»', '7700000000', 'ул. Садовая, 2', 't', 't')");
    // The setting holds the company's local id, looked up by its record_uid because the insert
    // assigned the number.
    exec("INSERT INTO app_meta (key, value) VALUES ('org_company_id', (SELECT id FROM companies WHERE record_uid = 'org'))");
    const std::int64_t id = make_order(1);
    auto html = [&](const std::string& profile, const std::string& type) {
        auto p = prepare(id, profile, type);
        EXPECT_TRUE(p) << type << ": " << (p ? "" : p.error().message);
        // A failed preparation gives an empty page, so the checks that follow fail cleanly instead
        // of reading a missing value.
        return p ? *docs::render_template(p->template_text, p->context, p->name) : std::string();
    };
    // Counts occurrences, because finding the name once would not show whether it is printed a
    // second time.
    auto count = [](const std::string& text, std::string_view needle) {
        int n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    };
    // With a trade point both are named; without one, the organisation once.
    EXPECT_NE(html("retail/shop", "delivery_note").find("Центральный (ООО «Мебельный Двор»)"), std::string::npos);
    // With no trade point the organisation is the only seller left, and its name must not be
    // repeated in brackets after itself.
    exec(fmt::format("UPDATE orders SET shop_id = NULL WHERE id = {}", id));
    EXPECT_EQ(count(html("retail/shop", "delivery_note"), "ООО «Мебельный Двор»"), 1);

    const struct {
        double delivery;
        const char* shown;  // "" for no call-out line
    } callouts[] = {{0, ""}, {1500, "Выезд: 1\u00A0500,00 руб."}};
    for (const auto& c : callouts) {
        exec(fmt::format("UPDATE orders SET delivery_cost = {} WHERE id = {}", c.delivery, id));
        const std::string route = html("services/autoservice", "route_list");
        // Looks at the first character: an empty expectation means that the word itself must be
        // absent, not just the amount.
        if (*c.shown) {
            EXPECT_NE(route.find(c.shown), std::string::npos) << route;
        } else {
            EXPECT_EQ(route.find("Выезд"), std::string::npos) << route;
        }
    }
    // The first status is a known code and is shown by its name. The second is not, and appears
    // exactly as stored.
    for (const char* status : {"in_progress", "своё"}) {
        exec(fmt::format("UPDATE orders SET status = '{}' WHERE id = {}", status, id));
        const std::string shown = std::string(status) == "своё" ? "своё" : "В работе";
        // The label and the value are sought as one piece of markup, so the same word elsewhere on
        // the form cannot satisfy the check.
        EXPECT_NE(html("retail/shop", "order_blank").find("Статус:</span><span class=\"v\">" + shown + "</span>"),
                  std::string::npos)
            << status;
    }
}
