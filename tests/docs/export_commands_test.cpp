// The export commands as the page calls them: refused names and arguments, the printing
// browser's state and choice, the print offer's lists, and the franchise group exports through
// a fake browser (the real one prints in the e2e tests) with their refusals and file names.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <tuple>
#include <vector>

#include "db/app_meta.h"
#include "docs/engine.h"
#include "docs/exports_app.h"
#include "docs/printing.h"
#include "docs/print_offer.h"

namespace tarvik::test {
namespace {

using Json = json::Json;

// The fixture adds two ways to look past a command's reply: the value stored under an app_meta
// key, and the number of files in the exports folder beside the database. With them a test can
// tell a refusal that left nothing behind from one that came too late.
class ExportCommandsTest : public ExportsApp {
protected:
    std::string meta(std::string_view key) {
        auto db = lock_db(state());
        auto v = get_app_meta(*db, key);
        return v && *v ? **v : "<none>";
    }
    // A missing exports folder counts as zero files, so a test may ask before any export has run.
    // Subfolders are not searched; each would count as one entry.
    std::size_t exported_files() {
        std::error_code ec;
        auto dir = tmp_dir_of_db() / "exports";
        if (!std::filesystem::exists(dir, ec)) return 0;
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
    }
    std::filesystem::path tmp_dir_of_db() { return state().db_path.parent_path(); }
};

TEST_F(ExportCommandsTest, DocumentTypesOutsideTheNamePatternAndBadLabelCopiesAreRefused) {
    owner();
    // Path steps, a capital letter, an empty name, a hyphen, 65 characters and a space are each
    // refused. The order id is of no concern here, since the message must speak of the type.
    for (const std::string& type : std::vector<std::string>{"../order_blank", "Order", "", "a-b", std::string(65, 'a'), "a b"}) {
        auto r = call("export_document", Json{{"documentType", type}, {"orderId", 1}}.dump());
        ASSERT_FALSE(r.ok) << type;
        EXPECT_TRUE(r.message().starts_with("недопустимый тип документа")) << type << ": " << r.message();
    }
    // The values go into the JSON as raw text, so "\"2\"" arrives as a string and not a number.
    // 4294967296 is 2^32, one more than an unsigned 32-bit integer can hold.
    for (const char* copies : {"-1", "2.5", "\"2\"", "4294967296"}) {
        auto r = call("export_korfa_label", fmt::format(R"({{"orderId":1,"copies":{}}})", copies));
        ASSERT_FALSE(r.ok) << copies;
        EXPECT_NE(r.message().find("copies"), std::string::npos) << copies << ": " << r.message();
    }
    EXPECT_EQ(exported_files(), 0u);
}

TEST_F(ExportCommandsTest, TheBrowserChoiceIsCheckedStoredResetAndNeedsTheSettingsRight) {
    ScopedEnv no_env("TARVIK_CHROME_PATH", nullptr);
    const std::string browser = fake_browser();
    const std::string bin = std::filesystem::path(browser).parent_path().string();
    // PATH holds nothing but the fake browser's folder, so a real browser installed on the test
    // machine cannot be found in its place.
    ScopedEnv path("PATH", bin.c_str());
    owner();

    // Found on PATH: reported as found automatically and stored as found, not as a choice.
    EXPECT_EQ(ok("pdf_engine_status"), (Json{{"available", true}, {"path", browser}, {"source", "auto"}}));
    EXPECT_EQ(meta("pdf_browser_path"), browser);
    EXPECT_EQ(meta("pdf_browser_found"), "1");
    // By the second call the path is already stored, yet the source must still read "auto": the
    // pdf_browser_found mark keeps a stored find from being taken for the user's choice.
    EXPECT_EQ(ok("pdf_engine_status")["source"], "auto");

    // Only an executable file named like a browser may be chosen.
    write_file(tmp_.path() / "notes", "#!/bin/sh\n");
    ::chmod((tmp_.path() / "notes").c_str(), 0755);
    write_file(tmp_.path() / "plain" / "google-chrome", "text");
    // Each path breaks one condition: a folder, a file that does not exist, an executable with the
    // wrong name, and a file with the right name that is not executable.
    for (const std::string& bad : std::vector<std::string>{tmp_.path().string(), (tmp_.path() / "missing" / "chromium").string(),
                                  (tmp_.path() / "notes").string(), (tmp_.path() / "plain" / "google-chrome").string()}) {
        auto r = call("set_pdf_browser_path", Json{{"path", bad}}.dump());
        EXPECT_FALSE(r.ok) << bad;
    }
    // A refused choice must leave the earlier stored path as it was.
    EXPECT_EQ(meta("pdf_browser_path"), browser);

    // Spaces around the path are cut off before it is checked and stored, so the reply shows the
    // bare path.
    auto chosen = ok("set_pdf_browser_path", Json{{"path", "  " + browser + "  "}}.dump());
    EXPECT_EQ(chosen, (Json{{"available", true}, {"path", browser}, {"source", "chosen"}}));
    EXPECT_EQ(meta("pdf_browser_path"), browser);
    // The same path is stored as before, but the mark is now blank, and that alone turns "found"
    // into "chosen".
    EXPECT_EQ(meta("pdf_browser_found"), "");

    // Null, an empty string, blanks and a missing key all mean the same reset. The reply already
    // reports the browser from PATH, while the stored path stays empty.
    for (const char* reset : {R"({"path":null})", R"({"path":""})", R"({"path":"   "})", "{}"}) {
        EXPECT_EQ(ok("set_pdf_browser_path", reset)["source"], "auto") << reset;
        EXPECT_EQ(meta("pdf_browser_path"), "");
    }

    // Without any browser the state says so.
    {
        // This empty PATH lasts only to the end of the block. The last check of the test needs the
        // fake browser to be found again.
        ScopedEnv empty_path("PATH", "");
        EXPECT_EQ(ok("set_pdf_browser_path", "{}"), (Json{{"available", false}, {"path", nullptr}, {"source", "none"}}));
    }

    // The clerk is given no rights here: changing the browser is refused with the missing right
    // named in the message, while reading the state stays open.
    make_user("clerk", "pw");
    sign_in("clerk", "pw");
    auto refused = call("set_pdf_browser_path", Json{{"path", browser}}.dump());
    ASSERT_FALSE(refused.ok);
    EXPECT_TRUE(refused.message().find("admin:settings") != std::string::npos) << refused.message();
    EXPECT_TRUE(ok("pdf_engine_status")["available"]);
}

// A browser named in TARVIK_CHROME_PATH is the default until the user saves a choice, which
// then prints, is reported and is taken up again at the next start; a reset returns to the
// environment, and without it to the search on PATH.
TEST_F(ExportCommandsTest, TheSavedChoiceStandsBeforeTheEnvironment) {
    const std::string browser = fake_browser();
    const std::string bin = std::filesystem::path(browser).parent_path().string();
    ScopedEnv path("PATH", bin.c_str());
    // The file /bin/false is executable but not named like a browser. It is still reported as
    // available, so the name rule for the user's choice does not apply to the environment
    // variable.
    ScopedEnv outside("TARVIK_CHROME_PATH", "/bin/false");
    owner();
    const Json from_env{{"available", true}, {"path", "/bin/false"}, {"source", "env"}};
    const Json saved{{"available", true}, {"path", browser}, {"source", "chosen"}};
    EXPECT_EQ(ok("pdf_engine_status"), from_env);
    EXPECT_EQ(ok("set_pdf_browser_path", Json{{"path", browser}}.dump()), saved);
    EXPECT_EQ(ok("pdf_engine_status"), saved);
    EXPECT_EQ(docs::browser_path(state()), browser);
    // The next start: the stored choice is taken up before anything asks.
    docs::set_chosen_browser(state(), "");
    docs::restore_browser_path(state());
    EXPECT_EQ(docs::browser_path(state()), browser);
    // The fake browser is still on PATH, so this also shows that the environment comes before the
    // search.
    EXPECT_EQ(ok("set_pdf_browser_path", R"({"path":null})"), from_env);
    EXPECT_EQ(meta("pdf_browser_path"), "");
    docs::restore_browser_path(state());  // nothing chosen: a browser found is stored as found
    // The search on PATH is stored even though the environment variable is set. The next check
    // shows that the stored find does not displace the variable.
    EXPECT_EQ(meta("pdf_browser_found"), "1");
    EXPECT_EQ(ok("pdf_engine_status"), from_env);
    // This guard sits on top of the earlier one for the same variable. Guards are destroyed in
    // reverse order, so the outer one puts back the value from before the test last.
    ScopedEnv no_env("TARVIK_CHROME_PATH", nullptr);
    EXPECT_EQ(ok("pdf_engine_status"), (Json{{"available", true}, {"path", browser}, {"source", "auto"}}));
}

TEST_F(ExportCommandsTest, GroupExportsRefuseBeforeAnyPrinting) {
    ScopedEnv no_env("TARVIK_CHROME_PATH", nullptr);
    // With no browser to be found, a request that passes every check on its orders ends in the
    // "print.no_browser" refusal. The other refusals below must therefore come before the browser
    // is looked for.
    ScopedEnv path("PATH", "");
    owner();
    std::int64_t shop = shop_row("Центр", "Ц");
    // The empty shop name is what leads to the missing requisites refusal for the order placed in
    // this shop.
    std::int64_t nameless = shop_row("", "Б");
    std::int64_t c = card("Клиент", "+7 900 000-00-00", std::nullopt, shop);
    std::int64_t full = order_row({.client = c, .shop = shop, .number = "Ц/1", .lines = {{"Шкаф", "", 1}}});
    std::int64_t empty = order_row({.client = c, .shop = shop, .number = "Ц/2"});
    std::int64_t unnamed = order_row({.client = c, .shop = nameless, .prefix = "Б", .number = "Б/1",
                                      .lines = {{"Стул", "", 1}}});
    std::int64_t gone = order_row({.client = c, .shop = shop, .number = "Ц/3", .deleted = true});
    override_franchise_templates();

    const std::pair<const char*, const char*> nouns[] = {{"export_korfa_label_sheet", "наклеек"},
                                                         {"export_korfa_delivery_sheet", "нарядов на доставку"},
                                                         {"export_korfa_driver_list", "списка водителя"},
                                                         {"export_korfa_packer_list", "списка сборщика"}};
    auto with_ids = [](std::vector<std::int64_t> ids) { return Json{{"orderIds", ids}}.dump(); };
    for (const auto& [command, noun] : nouns) {
        // Ids of zero or below are dropped, so [0,-1] is refused in the same words as an empty
        // list.
        for (const char* args : {R"({"orderIds":[]})", R"({"orderIds":[0,-1]})"}) {
            auto r = call_job(command, args);
            ASSERT_FALSE(r.ok);
            EXPECT_EQ(r.message(), fmt::format("Не выбран ни один заказ для печати {}", noun));
        }
        // Each refusal keeps its text and carries the code the page words it by.
        const std::tuple<std::vector<std::int64_t>, std::string, const char*> refusals[] = {
            {{full, gone}, fmt::format("Заказ №{} не найден", gone), "record.not_found"},
            {{full, empty}, "У заказа №Ц/2 нет позиций", "print.no_items"},
            {{unnamed}, "Не заполнены реквизиты торговой точки или организации (Настройки → Мои реквизиты)",
             "print.requisites_missing"},
            {{full, full}, "Для генерации документов требуется Chromium. Установите Google Chrome или Microsoft Edge",
             "print.no_browser"},
        };
        for (const auto& [ids, text, code] : refusals) {
            auto r = call_job(command, with_ids(ids));
            EXPECT_EQ(r.message(), text);
            EXPECT_EQ(r.value.value("code", ""), code) << r.value.dump();
        }
    }
    // Wrong JSON types are refused and not converted: "yes" is not taken as true, nor the string
    // "1" as a list.
    EXPECT_FALSE(call("export_korfa_label_sheet", R"({"orderIds":[1],"small":"yes"})").ok);
    EXPECT_FALSE(call("export_korfa_label_sheet", R"({"orderIds":"1"})").ok);

    // An organisation mark naming no company fails every group export.
    exec("INSERT OR REPLACE INTO app_meta (key, value) VALUES ('org_company_id', '99')");
    // The same order alone would otherwise get as far as the missing browser, so this text shows
    // that the company is looked up first.
    EXPECT_EQ(call_job("export_korfa_driver_list", with_ids({full})).message(), "не найдено: компания не найдена: 99");
    EXPECT_EQ(exported_files(), 0u);
}

TEST_F(ExportCommandsTest, AGroupExportPrintsTheSortedOrdersWithPhonesAsTheUserMaySeeThem) {
    ScopedEnv no_env("TARVIK_CHROME_PATH", nullptr);
    const std::string browser = fake_browser();
    const std::string bin = std::filesystem::path(browser).parent_path().string();
    // This test runs the fake browser and does not just look it up, so the usual system folders
    // stay on PATH behind its own.
    ScopedEnv path("PATH", (bin + ":/usr/bin:/bin").c_str());
    std::int64_t seller = make_user("seller", "pw");
    std::int64_t shop = shop_row("Центр", "Ц", "Тверская 1", "+7 495 000");
    std::int64_t c = card("Иванов", "+7 (900) 123-45-67", seller, shop);
    // Ц/9 is inserted first and also asked for first below, so neither row order nor request order
    // can give the expected sorting by accident.
    std::int64_t late = order_row({.client = c, .shop = shop, .number = "Ц/9", .lines = {{"Шкаф", "A1", 3}}});
    std::int64_t early = order_row({.client = c, .shop = shop, .number = "Ц/10", .lines = {{"Стол", "", 1}}});
    override_franchise_templates();

    user_with("viewer", {"order:view"});
    sign_in("viewer", "pw");
    // The repeated id and the zero are dropped: four ids become two orders, and the 2 in the file
    // name is that count.
    auto r = call_job("export_korfa_label_sheet", Json{{"orderIds", {late, early, late, 0}}}.dump());
    ASSERT_TRUE(r.ok) << r.value.dump();
    const std::string file = std::filesystem::path(r.value.get<std::string>()).filename().string();
    EXPECT_TRUE(file.starts_with("labels_sheet_2_")) << file;
    EXPECT_TRUE(file.ends_with("-00-00.pdf")) << file;
    const std::string printed = read_file(r.value.get<std::string>());
    EXPECT_TRUE(printed.starts_with("%PDF-"));
    // The viewer holds only order:view and the card belongs to the seller, so +7 (900) 123-45-67
    // must print as +7 (***) ***-**-67, keeping just the last two digits.
    EXPECT_EQ(printed.find("123-45-67"), std::string::npos);
    EXPECT_NE(printed.find("+7 (***) ***-**-67"), std::string::npos);
    // Labels sort as text: Ц/10 before Ц/9.
    EXPECT_LT(printed.find("Ц/10"), printed.find("Ц/9"));

    r = call_job("export_korfa_driver_list", Json{{"orderIds", {late}}}.dump());
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_TRUE(std::filesystem::path(r.value.get<std::string>()).filename().string().starts_with("driver_list_1_"));
    // The shop's own phone is printed in full for the same viewer whose client phones are masked.
    EXPECT_NE(read_file(r.value.get<std::string>()).find("МЦ Центр · Тверская 1 · тел.: +7 495 000"), std::string::npos);
}

TEST_F(ExportCommandsTest, OrderDocumentsAreSavedByOrderAndTypeAndTheDeliveryNoteRouteAnswersWithThePdf) {
    ScopedEnv no_env("TARVIK_CHROME_PATH", nullptr);
    const std::string browser = fake_browser();
    const std::string bin = std::filesystem::path(browser).parent_path().string();
    ScopedEnv path("PATH", (bin + ":/usr/bin:/bin").c_str());
    owner();
    std::int64_t shop = shop_row("Центр", "Ц");
    std::int64_t c = card("Иванов", "+7 (900) 123-45-67", std::nullopt, shop);
    std::int64_t id = order_row({.client = c, .shop = shop, .number = "Ц/1", .lines = {{"Шкаф", "A1", 2}}});
    const std::string token = token_for("owner", "owner-secret");
    const std::string route = fmt::format("/api/orders/{}/delivery-note", id);

    // No profile chosen yet.
    EXPECT_EQ(call("export_invoice", fmt::format(R"({{"orderId":{}}})", id)).message(), "не найдено: профиль не выбран");
    // Without a token the route answers 401 before it says anything about the order or profile.
    // With one, the missing profile gives 404.
    EXPECT_EQ(rest("GET", route).status, 401);
    EXPECT_EQ(rest("GET", route, token).status, 404);

    select_profile("retail/shop");
    auto no_template = call("export_invoice", fmt::format(R"({{"orderId":{}}})", id));
    EXPECT_EQ(no_template.message(), "Шаблон invoice для профиля retail/shop не найден");
    // The code and the document parameter let the page word the refusal itself without parsing the
    // message text.
    EXPECT_EQ(no_template.value.value("code", ""), "print.template_missing");
    EXPECT_EQ(no_template.value["params"], (Json{{"document", "invoice"}}));
    EXPECT_EQ(call("export_visit_card", fmt::format(R"({{"orderId":{}}})", id)).message(),
              "Шаблон visit_card для профиля retail/shop не найден");
    put_template("retail", "invoice", "<p>Счёт {{order.label}}</p>");
    auto invoice = call("export_invoice", fmt::format(R"({{"orderId":{}}})", id));
    ASSERT_TRUE(invoice.ok) << invoice.value.dump();
    // The file is named by the row id and not by the order number, which contains a slash: Ц/1
    // could not be part of a file name.
    EXPECT_EQ(std::filesystem::path(invoice.value.get<std::string>()).filename(), fmt::format("order_{}_invoice.pdf", id));
    EXPECT_NE(read_file(invoice.value.get<std::string>()).find("Счёт Ц/1"), std::string::npos);

    // The franchise label is the korfa family's whatever profile is chosen; `copies` changes nothing.
    put_template("korfa", "label", "<p>Наклейка {{order.label}}</p>");
    auto label = call("export_korfa_label", fmt::format(R"({{"orderId":{},"copies":5}})", id));
    ASSERT_TRUE(label.ok) << label.value.dump();
    // The profile in the arguments overrides the chosen retail/shop for this one call. Both calls
    // must return the same path, since the name is made of order and type alone.
    auto same = call("export_document",
                     fmt::format(R"({{"documentType":"label","orderId":{},"profile":"furniture_franchise/korfa"}})", id));
    ASSERT_TRUE(same.ok) << same.value.dump();
    EXPECT_EQ(label.value, same.value);
    EXPECT_EQ(std::filesystem::path(label.value.get<std::string>()).filename(), fmt::format("order_{}_label.pdf", id));

    put_template("retail", "delivery_note", "<p>Накладная {{order.label}}</p>");
    // The commands answer with the path of a saved file, but this route sends the PDF bytes as the
    // body. It failed with 404 earlier, before a profile and this template were in place.
    auto pdf = rest("GET", route, token);
    EXPECT_EQ(pdf.status, 200) << pdf.body;
    ASSERT_TRUE(pdf.header("content-type"));
    EXPECT_EQ(*pdf.header("content-type"), "application/pdf");
    EXPECT_TRUE(pdf.body.starts_with("%PDF-"));

    auto revenue = call("export_revenue_pdf", R"({"dateFrom":null})");
    ASSERT_TRUE(revenue.ok) << revenue.value.dump();
    EXPECT_EQ(std::filesystem::path(revenue.value.get<std::string>()).filename(), "revenue_report.pdf");
    EXPECT_TRUE(read_file(revenue.value.get<std::string>()).starts_with("%PDF-"));
}

TEST_F(ExportCommandsTest, TheDatabaseIsFreeWhileTheBrowserPrints) {
    ScopedEnv no_env("TARVIK_CHROME_PATH", nullptr);
    const std::string browser = fake_browser(2);
    const std::string bin = std::filesystem::path(browser).parent_path().string();
    ScopedEnv path("PATH", (bin + ":/usr/bin:/bin").c_str());
    owner();
    std::int64_t shop = shop_row("Центр", "Ц");
    std::int64_t c = card("Иванов", "+7 900 000-00-00", std::nullopt, shop);
    std::int64_t id = order_row({.client = c, .shop = shop, .number = "Ц/1", .lines = {{"Шкаф", "", 1}}});
    override_franchise_templates();

    CommandReply printed;
    // The thread writes its reply into a local of the test, so that local must outlive it and must
    // not be read before the join.
    std::thread print([&] { printed = call_job("export_korfa_packer_list", Json{{"orderIds", {id}}}.dump()); });
    // The pause lets the export finish reading its orders and reach the browser. A shorter one
    // could measure the lock while the data is still being read.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const auto asked = std::chrono::steady_clock::now();
    { auto db = lock_db(state()); }
    const auto waited = std::chrono::steady_clock::now() - asked;
    // The join comes before any ASSERT, because a failed ASSERT returns from the test at once, and
    // destroying a thread that is still joinable ends the whole program.
    print.join();
    ASSERT_TRUE(printed.ok) << printed.value.dump();
    EXPECT_LT(waited, std::chrono::milliseconds(500));
}

TEST(PrintOffer, TheFamilysDocumentsThatTheProfileLeavesOn) {
    // Turns the offer into one string to compare: key=label pairs in offered order, parted by
    // semicolons, with a plus after a document that is ticked by default.
    auto offered = [](const char* id, const char* cluster, const char* documents) {
        profiles::Profile p;
        p.id = id;
        p.cluster = cluster;
        p.documents = nlohmann::json::parse(documents);
        std::string out;
        for (const auto& d : docs::offered_documents(p))
            out += (out.empty() ? "" : ";") + d.key + "=" + d.label + (d.default_checked ? "+" : "");
        return out;
    };
    // The custom receipt name is trimmed and replaces the standard label, "enabled":false removes
    // the price list, and the invoice is left out although it is on, as it is not among the
    // documents offered for this family.
    EXPECT_EQ(offered("retail/shop", "retail",
                      R"({"order_blank":true,"receipt":{"name":"  Кассовый  "},"price_list":{"enabled":false},"invoice":true})"),
              "order_blank=Бланк заказа+;receipt=Кассовый");
    EXPECT_EQ(offered("retail/shop", "retail", "{}"), "");
    // Only a real false switches a document off, so 0 and "false" leave it on, and a blank name
    // falls back to the standard label. The result keeps the family's order, not the alphabetical
    // order in which the parsed JSON holds its keys.
    EXPECT_EQ(offered("retail/shop", "retail", R"({"receipt":{"enabled":0},"return_form":{"enabled":"false"},"price_list":{"name":"   "}})"),
              "receipt=Чек;return_form=Возврат товара;price_list=Прайс-лист");
    // The cluster is empty, yet the beauty documents are still offered. Null and false both switch
    // a document off, and the number 1 leaves it on.
    EXPECT_EQ(offered("beauty/salon", "", R"({"visit_card":null,"appointment":false,"consent_pd":1})"),
              "consent_pd=Согласие на обработку персональных данных");
    // The id x/y names no known family, so the cluster decides. The receipt is switched on but
    // does not belong to this family, so it is missing from the result.
    EXPECT_EQ(offered("x/y", "furniture_franchise",
                      R"({"order_blank":1,"delivery_note":1,"return_form":1,"label":1,"label_sheet":1,"delivery_sheet":1,"driver_list":1,"packer_list":1,"receipt":1})"),
              "order_blank=Бланк заказа+;delivery_note=Накладная+;return_form=Возврат товара;label=Наклейка;"
              "label_sheet=Лист наклеек;delivery_sheet=Наряды на доставку;driver_list=Список водителя;"
              "packer_list=Список сборщика");
}

TEST_F(ExportCommandsTest, NoProfileMeansNoOfferAndAnUnreadableSettingCountsAsOn) {
    owner();
    EXPECT_EQ(ok("print_documents"), (Json{{"show", false}, {"documents", Json::array()}}));
    // A broken ui.json must not make the command fail. With no profile chosen the answer stays
    // false, whatever the setting counts as.
    write_file(state().config_path.parent_path() / "ui.json", "{not json");
    EXPECT_EQ(ok("print_documents")["show"], false);
}

}  // namespace
}  // namespace tarvik::test
