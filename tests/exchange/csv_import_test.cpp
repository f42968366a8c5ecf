// The CSV commands over a real database behind the real dispatcher: every row rule and its
// text, failed rows and a failed commit leaving nothing, the rights, and an export that
// imports again with its formula guards taken off.
#include <filesystem>

#include <fmt/format.h>

#include "catalog/catalog_app.h"
#include "core/base64.h"
#include "exchange/csv_import.h"

using namespace tarvik;
using json::Json;

namespace {

// Runs as the owner with two shops and one category, so that cells naming them can be resolved.
// The helpers go through the commands, and the tests then look at the tables.
class CsvCommands : public test::CatalogApp {
protected:
    void SetUp() override {
        CatalogApp::SetUp();
        owner();
        north_ = make_shop("Север");
        south_ = make_shop("Южная точка");
        exec("INSERT INTO categories (record_uid, updated_utc, device_id, name) VALUES ('c1', 't', 'd', 'Мебель')");
        furniture_ = count("SELECT id FROM categories WHERE name = 'Мебель'");
    }
    // Without a shop the argument is sent as an explicit null, not left out. The reply is returned
    // unchecked, for tests that expect a refusal.
    test::CommandReply import(const std::string& entity, const std::string& text, std::optional<std::int64_t> shop = {}) {
        Json args = {{"entity", entity}, {"text", text}, {"shopId", shop ? Json(*shop) : Json(nullptr)}};
        return call_job("import_csv", args.dump());
    }
    // Expects the command itself to succeed. Rows that failed do not make it fail: they stand in
    // the "errors" of the returned report, which the caller has to look at.
    Json imported(const std::string& entity, const std::string& text, std::optional<std::int64_t> shop = {}) {
        auto r = import(entity, text, shop);
        EXPECT_TRUE(r.ok) << text << ": " << r.value.dump();
        return r.value;
    }
    // Checks the folder and the name of the file, then returns its bytes. On failure the value is
    // an error and not a path, so it leaves before trying to read one.
    std::string exported(const std::string& entity, std::optional<std::int64_t> shop = {}) {
        Json args = {{"entity", entity}, {"shopId", shop ? Json(*shop) : Json(nullptr)}};
        auto r = call("export_csv", args.dump());
        EXPECT_TRUE(r.ok) << r.value.dump();
        if (!r.ok) return {};
        std::filesystem::path path = r.value.get<std::string>();
        EXPECT_EQ(path.parent_path().filename(), "exports");
        EXPECT_TRUE(path.filename().string().starts_with("tarvik_" + entity + "_")) << path;
        EXPECT_EQ(path.extension(), ".csv");
        return test::read_file(path);
    }
    std::int64_t north_ = 0, south_ = 0, furniture_ = 0;
};

// Repeats a piece of text, not a byte. "я" takes two bytes in UTF-8, so a thousand of them are
// 2000 bytes; that they pass a limit of 1000 shows the limit counts characters.
std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// What one data row comes to: its error text, or "" when it was imported.
struct RowCase {
    const char* entity;
    std::string text;  // header and one data row
    // Compared in full, so a change to the wording of a message has to be made here too.
    std::string error;
    // The shop given with the command, for rows that name none themselves.
    std::optional<std::int64_t> shop = std::nullopt;
};

}  // namespace

TEST_F(CsvCommands, EachRowRuleGivesItsText) {
    const std::string id_n = std::to_string(north_);
    // The shop comes from the id column, then from the name column, then from the command. The
    // name matches trimmed and in any case, but an unknown one is an error. An unknown category
    // name is not: the product is stored without one, while an unknown category id is refused.
    std::vector<RowCase> cases = {
        {"clients", "ФИО;Телефон;Точка\n;1;Север", "не заполнено «ФИО»"},
        {"clients", "ФИО;Телефон;Точка\nИван; ;Север", "не заполнен «Телефон»"},
        {"clients", "ФИО;Телефон\nИван;1", "не указана торговая точка (заполните колонку «Точка»)"},
        {"clients", "ФИО;Телефон\nИван;1", "", north_},
        {"clients", "ФИО;Телефон;Точка\nИван;1;  южная ТОЧКА ", ""},
        {"clients", "ФИО;Телефон;Точка\nИван;1;Запад", "торговая точка «Запад» не найдена"},
        {"clients", "ФИО;Телефон;ID точки;Точка\nИван;1;" + id_n + ";Запад", ""},  // the id wins
        {"clients", "ФИО;Телефон;ID точки\nИван;1;1.0", "ID точки: не число «1.0»"},
        {"clients", "ФИО;Телефон;ID точки\nИван;1;999", "торговая точка 999 не найдена"},
        {"clients", "ФИО;Телефон;Точка;ID компании\nИван;1;Север;+", "ID компании: не число «+»"},
        {"clients", "ФИО;Телефон;Точка;ID компании\nИван;1;Север;99999999999999999999",
         "ID компании: не число «99999999999999999999»"},
        {"leads", "ФИО;Телефон;Точка;Бюджет\nИван;1;Север;1 500,50", ""},
        {"leads", "ФИО;Телефон;Точка;Бюджет\nИван;1;Север;1.500,50", "не число: «1.500,50»"},
        {"leads", "ФИО;Телефон\nИван;1", "не указана торговая точка (заполните колонку «Точка»)"},
        {"products", "Артикул;Название\n;Стул", "не заполнен «Артикул»"},
        {"products", "Артикул;Название\nA-1;", "не заполнено «Название»"},
        {"products", "Артикул;Название;Цена\nA-1;Стул;дорого", "не число: «дорого»"},
        {"products", "Артикул;Название;Закупочная цена\nA-1;Стул;1e", "не число: «1e»"},
        {"products", "Артикул;Название;Активен\nA-1;Стул;может быть", "не распознано да/нет: «может быть»"},
        {"products", "Артикул;Название;ID категории\nA-1;Стул;x", "ID категории: не число «x»"},
        {"products", "Артикул;Название;ID категории\nA-1;Стул;424242", "категория 424242 не найдена"},
        {"products", "Артикул;Название;Категория\nA-1;Стул;Нет такой", ""},  // imported without a category
        {"products", "Артикул;Название\nA-1;Стул", "", north_},                 // a shop is allowed, not used
        // The bounds of the commands that create the same records.
        {"clients", "ФИО;Телефон;Точка\n" + repeated("я", 1001) + ";1;Север",
         "поле full_name слишком длинное: нужно не больше 1000 символов"},
        {"clients", "ФИО;Телефон;Точка\n" + repeated("я", 1000) + ";1;Север", ""},
        {"clients", "ФИО;Телефон;Точка;Примечание\nИван;1;Север;" + repeated("ж", 100001),
         "поле note слишком длинное: нужно не больше 100000 символов"},
        {"leads", "ФИО;Телефон;Точка;Бюджет\nИван;1;Север;1e13",
         "поле budget вне допустимых пределов: нужно число не больше 1000000000000 по модулю"},
        {"products", "Артикул;Название\nA-1;" + repeated("ü", 1001),
         "поле name слишком длинное: нужно не больше 1000 символов"},
        {"products", "Артикул;Название;Цена\nA-1;Стул;-1000000000001",
         "поле base_price вне допустимых пределов: нужно число не больше 1000000000000 по модулю"},
    };
    for (const auto& c : cases) {
        // Cases share the article A-1, so a product left by the case before would turn the
        // expected result into "already exists".
        exec("DELETE FROM clients; DELETE FROM leads; DELETE FROM products");
        Json r = imported(c.entity, c.text, c.shop);
        SCOPED_TRACE(c.text);
        EXPECT_EQ(r["entity"], c.entity);
        EXPECT_EQ(r["total"], 1);
        if (c.error.empty()) {
            EXPECT_EQ(r["imported"], 1);
            EXPECT_TRUE(r["errors"].empty()) << r.dump();
        } else {
            EXPECT_EQ(r["imported"], 0);
            ASSERT_EQ(r["errors"].size(), 1u) << r.dump();
            // The header is record 1, so the single data row is number 2, as a spreadsheet would
            // show it.
            EXPECT_EQ(r["errors"][0]["row"], 2);
            EXPECT_EQ(r["errors"][0]["message"], c.error);
            // The entity's name is also the name of its table, which lets one query serve the
            // three kinds.
            EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM {}", c.entity)), 0);
        }
    }
}

TEST_F(CsvCommands, RowsAreStoredAsReadWithTheirDefaults) {
    // The mark, other names for the headers and a comma inside a header at once; seven semicolons
    // outweigh that one comma. In A-1 "1 999,90" becomes 1999.90, the empty unit becomes "шт",
    // "нет" becomes 0, and " мебель " finds the category in spite of its spaces and case.
    Json r = imported("products",
                      "\xEF\xBB\xBF" "Код;Наименование;Цена, руб.;Себестоимость;Ед.;В продаже;Категория;Описание\r\n"
                      "A-1;Стул;1 999,90;700;;нет; мебель ;\"Два\r\nряда; и «кавычки» \"\"x\"\"\"\r\n"
                      "A-2;Стол;;;м;;;\r\n");
    EXPECT_EQ(r["imported"], 2);
    EXPECT_EQ(text("SELECT printf('%s|%.2f|%s|%s|%d|%s', name, base_price, cost_price, unit, is_active, category_id) "
                   "FROM products WHERE article = 'A-1'"),
              fmt::format("Стул|1999.90|700.0|шт|0|{}", furniture_));
    // The quoted cell keeps its CR LF and its semicolon, and a doubled quote comes back as one.
    EXPECT_EQ(text("SELECT description FROM products WHERE article = 'A-1'"), "Два\r\nряда; и «кавычки» \"x\"");
    // What empty cells turn into: price 0, no purchase price, active, no category. The missing
    // cost stays NULL instead of becoming 0, so "unknown" and "free" remain apart.
    EXPECT_EQ(text("SELECT printf('%.1f|%s|%s|%d|%s', base_price, ifnull(cost_price, 'none'), unit, is_active, "
                   "ifnull(category_id, 'none')) FROM products WHERE article = 'A-2'"),
              "0.0|none|м|1|none");

    // English headers separated by commas. The quoted comma belongs to the note, the empty email
    // is stored as NULL, the missing source becomes "direct", and the shop comes from the command.
    Json c = imported("clients", "name,phone,email,comment\nИван,+7 1,,\"a, b\"\n", south_);
    EXPECT_EQ(c["imported"], 1);
    EXPECT_EQ(text("SELECT printf('%s|%s|%s|%s|%s|%d', full_name, phone, ifnull(email, 'none'), source, note, shop_id) "
                   "FROM clients"),
              fmt::format("Иван|+7 1|none|direct|a, b|{}", south_));
    EXPECT_EQ(text("SELECT device_id = (SELECT device_id FROM clients) FROM clients"), "1");
    // Tabs as separators. The status column is there but empty, which gives the same default as a
    // missing column would.
    Json l = imported("leads", "ФИО\tТелефон\tСтатус\tТочка\nПётр\t2\t\tСевер\n");
    EXPECT_EQ(l["imported"], 1);
    EXPECT_EQ(text("SELECT printf('%s|%s|%s', status, source, ifnull(budget, 'none')) FROM leads"), "new|direct|none");
}

TEST_F(CsvCommands, FailedRowsLeaveNothingAndTheRestStays) {
    // Takes the article A-1 before the import, so that the first row of the file runs into a
    // record already stored.
    exec(fmt::format("INSERT INTO products (record_uid, updated_utc, device_id, article, name, created_at, updated_at) "
                     "VALUES ('p0', 't', 'd', 'A-1', 'Был', 't', 't')"));
    Json r = imported("products",
                      "Артикул;Название;Цена\n"
                      "A-1;Повтор;1\n"   // 2: the article is taken
                      ";;\n"              // 3: blank, not counted
                      "B-1;Стол;2\n"     // 4
                      "B-1;Ещё стол;3\n" // 5: taken within the file
                      "\n"
                      "C-1;Шкаф;x\n"     // 6: no number
                      "D-1;Полка;4");    // 7
    // Rows 2, 4, 5, 6 and 7 are counted. Row 3 holds separators alone: it takes a number but is
    // not counted, while the entirely blank line takes no number at all. Rows 4 and 7 are stored
    // and the other three are reported.
    EXPECT_EQ(r["total"], 5);
    EXPECT_EQ(r["imported"], 2);
    // Compared as text, so the order of the keys counts as well. The code and its parameters stand
    // next to the message; for a bad number they carry the field's name in the database and the
    // text as it was read.
    EXPECT_EQ(r["errors"].dump(),
              R"([{"row":2,"message":"товар с таким артикулом уже существует","code":"import.article_exists","params":{}},)"
              R"({"row":5,"message":"товар с таким артикулом уже существует","code":"import.article_exists","params":{}},)"
              R"({"row":6,"message":"не число: «x»","code":"import.not_number","params":{"column":"base_price","value":"x"}}])");
    EXPECT_EQ(text("SELECT group_concat(article, ',') FROM (SELECT article FROM products ORDER BY article)"), "A-1,B-1,D-1");

    // A header alone: nothing to do, nothing wrong.
    Json empty = imported("clients", "ФИО;Телефон\r\n");
    // A file without data rows is a success with zero counts. Text sent as text is reported as
    // UTF-8.
    EXPECT_EQ(empty.dump(), R"({"entity":"clients","total":0,"imported":0,"errors":[],"encoding":"UTF-8","dry_run":false})");
    // The same client twice is two clients: nothing looks for duplicates.
    EXPECT_EQ(imported("clients", "ФИО;Телефон\nИван;1\nИван;1", north_)["imported"], 2);
}

TEST_F(CsvCommands, WholeImportFailuresWriteNothing) {
    // Failures of the import as a whole, where no report comes back. The entity is matched by
    // case, so "Clients" is unknown. A shop that does not exist is refused for products too,
    // though they do not store one.
    struct Case { const char* entity; std::string text; std::optional<std::int64_t> shop; std::string message; } cases[] = {
        {"orders", "a", std::nullopt, "импорт заказов из CSV не поддерживается: используйте импорт журнала (XLSX)"},
        {"Clients", "a", std::nullopt, "неизвестная сущность: Clients (ожидается clients, products, leads или orders)"},
        {"clients", "  \r\n ", std::nullopt, "файл пуст"},
        {"clients", " ; \nИван;1", std::nullopt, "в файле нет заголовка"},
        {"clients", "ФИО;Телефон\nИван;1", 777, "торговая точка 777 не найдена"},
        {"products", "Артикул;Название\nA;B", 777, "торговая точка 777 не найдена"},
    };
    for (const auto& c : cases) {
        auto r = import(c.entity, c.text, c.shop);
        EXPECT_FALSE(r.ok) << c.text;
        EXPECT_EQ(r.message(), c.message);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM clients") + count("SELECT COUNT(*) FROM products"), 0);

    // A commit that fails (a deferred check that only the commit makes) leaves none of the rows
    // that were written before it.
    exec("CREATE TABLE commit_guard (shop INTEGER REFERENCES shops(id) DEFERRABLE INITIALLY DEFERRED);"
         "CREATE TRIGGER fail_at_commit AFTER INSERT ON clients WHEN NEW.full_name = 'Сбой' "
         "BEGIN INSERT INTO commit_guard VALUES (987654); END;");
    // The second of three rows sets it off. Had rows been committed one at a time, the first would
    // still be there afterwards.
    auto failed = import("clients", "ФИО;Телефон\nИван;1\nСбой;2\nПётр;3", north_);
    EXPECT_FALSE(failed.ok) << failed.value.dump();
    EXPECT_NE(failed.message().find("FOREIGN KEY"), std::string::npos) << failed.message();
    EXPECT_EQ(count("SELECT COUNT(*) FROM clients"), 0);
    // The trigger's own row is gone as well, so the whole transaction was rolled back and not just
    // the clients deleted.
    EXPECT_EQ(count("SELECT COUNT(*) FROM commit_guard"), 0);
    // The connection is usable again afterwards.
    EXPECT_EQ(imported("clients", "ФИО;Телефон\nИван;1", north_)["imported"], 1);
}

TEST_F(CsvCommands, FileBytesAreReadInTheirEncodingWhichTheReportNames) {
    // Sends the raw bytes as base64 under "data", so the command has to find the encoding by
    // itself. The shop goes along because the files below have no shop column.
    auto send = [&](const std::string& bytes, bool dry_run = false) {
        Json args = {{"entity", "clients"}, {"data", base64_encode(bytes)}, {"shopId", north_}, {"dryRun", dry_run}};
        return call_job("import_csv", args.dump());
    };
    // "ФИО;Телефон\nGrete Jäger;1\nПётр Щукин;2" as a German and a Russian spreadsheet save it.
    const std::string western = "Name;Phone\r\nGrete J\xE4ger;1\r\nFran\xE7oise Cl\xE9ment;2\r\n";
    // The dry run comes first on purpose: it has to report two rows as imported while the table
    // stays empty, and the same bytes are then imported for real with the same count.
    auto dry = send(western, true);
    ASSERT_TRUE(dry.ok) << dry.value.dump();
    EXPECT_EQ(dry.value["encoding"], "Windows-1252");
    EXPECT_EQ(dry.value["dry_run"], true);
    EXPECT_EQ(dry.value["imported"], 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM clients"), 0);  // a dry run leaves nothing

    auto real = send(western);
    ASSERT_TRUE(real.ok) << real.value.dump();
    EXPECT_EQ(real.value["encoding"], "Windows-1252");
    EXPECT_EQ(real.value["dry_run"], false);
    // The names are compared as UTF-8, which shows that the bytes were converted and not stored as
    // they came.
    EXPECT_EQ(text("SELECT group_concat(full_name, '|') FROM (SELECT full_name FROM clients ORDER BY id)"),
              "Grete Jäger|Françoise Clément");

    // "Unicode text" of a spreadsheet: UTF-16LE with its mark, tabs between the cells.
    const std::u16string unicode = u"\uFEFFФИО\tТелефон\r\nПётр Щукин\t3\r\n";
    // Takes the memory of the string as bytes, two for each char16_t. This gives UTF-16LE on a
    // little-endian machine, where the mark at the start becomes FF FE.
    std::string utf16(reinterpret_cast<const char*>(unicode.data()), unicode.size() * 2);
    auto wide = send(utf16);
    ASSERT_TRUE(wide.ok) << wide.value.dump();
    EXPECT_EQ(wide.value["encoding"], "UTF-16LE");
    EXPECT_EQ(wide.value["imported"], 1) << wide.value.dump();
    EXPECT_EQ(text("SELECT full_name FROM clients WHERE phone = '3'"), "Пётр Щукин");

    // Russian words in KOI8-R read as neither code page: refused by name, nothing stored.
    const std::string koi8 = "\xe6\xe9\xef;\xf4\xc5\xcc\xc5\xc6\xcf\xce\n\xf0\xc5\xd4\xd2 \xf3\xc9\xc4\xcf\xd2\xcf\xd7;4\n";
    auto doubtful = send(koi8);
    // An encoding that cannot be told with confidence is refused as a whole. Guessing would store
    // names of the wrong letters, which no later check would notice. The message gives the nearest
    // candidate and says what to do.
    EXPECT_FALSE(doubtful.ok);
    EXPECT_EQ(doubtful.message(),
              "не удалось надёжно определить кодировку файла (похоже на Windows-1251): сохраните файл в UTF-8 и "
              "повторите импорт");
    EXPECT_EQ(count("SELECT COUNT(*) FROM clients WHERE phone = '4'"), 0);

    // The text road stays, as UTF-8; both roads at once, or neither, are refused.
    EXPECT_EQ(imported("clients", "ФИО;Телефон\nИван;5", north_)["encoding"], "UTF-8");
    // The first has both "text" and "data", the second has neither. The two mistakes share one
    // message, which names the arguments to choose from.
    for (Json args : {Json{{"entity", "clients"}, {"text", "a"}, {"data", "YQ=="}}, Json{{"entity", "clients"}}}) {
        auto r = call_job("import_csv", args.dump());
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message(), "передайте файл одним способом: text или data");
    }
}

TEST_F(CsvCommands, RightsOfEachEntity) {
    // An export shows its rows (the view right of its kind, and its export right where there is
    // one); an import writes new ones. Clients are seen by anyone signed in.
    user_with("clerk", {"order:view"});
    user_with("keeper", {"product:view", "client:create", "order:export"});
    // `refused` is the right the message must name, or nullptr where the command has to succeed.
    struct Case { const char* user; const char* command; const char* entity; const char* refused; } cases[] = {
        {"clerk", "export_csv", "clients", nullptr},         {"clerk", "export_csv", "products", "product:view"},
        {"clerk", "export_csv", "leads", "lead:view"},       {"clerk", "export_csv", "orders", "order:export"},
        {"clerk", "import_csv", "clients", "client:create"}, {"clerk", "import_csv", "products", "product:edit"},
        {"clerk", "import_csv", "leads", "lead:import"},     {"keeper", "export_csv", "products", nullptr},
        {"keeper", "export_csv", "orders", "order:view"},    {"keeper", "import_csv", "clients", nullptr},
    };
    // Counted before the loop, so the check at the end is about the rows added by these cases
    // alone.
    const std::int64_t clients = count("SELECT COUNT(*) FROM clients");
    for (const auto& c : cases) {
        sign_in(c.user, "pw");
        // A shop is given every time, so that the permitted import does not fail for the lack of
        // one and a refusal can be put down to rights.
        Json args = {{"entity", c.entity}, {"shopId", north_}};
        // The header is that of clients for each entity. For products and leads it would not fit,
        // but the expected message is about the right, so it has to be checked before the text is
        // judged.
        if (std::string_view(c.command) == "import_csv") args["text"] = "ФИО;Телефон\nИван;1";
        auto r = call_job(c.command, args.dump());
        EXPECT_EQ(r.ok, c.refused == nullptr) << c.user << " " << c.command << " " << c.entity << ": " << r.value.dump();
        if (c.refused) {
            EXPECT_EQ(r.message(), std::string("доступ запрещён: ") + c.refused);
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 0);
    // One import in the table is permitted, and its file has one row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM clients"), clients + 1) << "only the keeper's import";
    ok("logout");
    EXPECT_FALSE(call("export_csv_template", R"({"entity":"clients"})").ok);  // signed in only
}

TEST_F(CsvCommands, TemplatesImportAsTheyAre) {
    // A header and one example row, each ending in CR LF. The shop cell of the example is empty,
    // since no name would suit every database.
    EXPECT_EQ(ok("export_csv_template", R"({"entity":"clients"})"),
              "ФИО;Телефон;Email;Адрес доставки;Источник;Примечание;Точка\r\n"
              "Иванов Иван;+7 900 000-00-00;;;direct;Пример примечания;\r\n");
    auto orders = call("export_csv_template", R"({"entity":"orders"})");
    EXPECT_FALSE(orders.ok);
    EXPECT_EQ(orders.message(), "шаблон для заказов не предусмотрен: используйте импорт журнала (XLSX)");
    for (const char* entity : {"clients", "products", "leads"}) {
        // The shop is passed with the command because the template leaves it blank. The example
        // row has to pass the same rules as a user's row, so a new required column needs a value
        // in the template.
        std::string tpl = ok("export_csv_template", Json{{"entity", entity}}.dump()).get<std::string>();
        Json r = imported(entity, tpl, north_);
        EXPECT_EQ(r["imported"], 1) << entity << ": " << r.dump();
    }
    EXPECT_EQ(text("SELECT printf('%s|%s|%.0f', status, comment, budget) FROM leads"), "new|Пример комментария|50000");
}

TEST_F(CsvCommands, ExportThenImportGivesTheSameRows) {
    // Writes the client directly, not through an import, so the rows to compare with do not depend
    // on the code being tested. The lock is released on return, before the next command needs the
    // database. The address has a semicolon in it, so it has to be quoted in the file.
    auto add_client = [&](const std::string& name, const std::string& phone, const std::string& note,
                          std::int64_t shop, std::optional<std::string> email = {}) {
        auto db = lock_db(state());
        clients::ClientInput in;
        in.full_name = name;
        in.phone = phone;
        in.note = note;
        in.email = email;
        in.delivery_address = "ул. Ленина, 5; кв. 3";
        in.shop_id = shop;
        ASSERT_TRUE(clients::insert_client(*db, "dev", in));
    };
    // The three clients cover what may go wrong on the way: quotes in a name, a formula in a note,
    // a lone "-" as the phone, a line break within a cell, a name starting with "@" and a note
    // starting with a tab.
    add_client("ООО \"Ромашка\"", "+7 900 111-22-33", "=HYPERLINK(\"http://evil\",\"x\")", north_, "a@b.c");
    add_client("Анна", "-", "две\r\nстроки; и точка с запятой", south_);
    add_client("@Борис", "+7 900 000-00-00", "\tс табуляцией", north_);

    const std::string csv = exported("clients");
    EXPECT_TRUE(csv.starts_with("ФИО;Телефон;Email;Адрес доставки;Источник;Примечание;Точка\r\n")) << csv;
    // The apostrophe is put on first and the quoting comes after it: the cell opens with a quote,
    // then the guard, and the quotes inside are doubled.
    EXPECT_NE(csv.find(";\"'=HYPERLINK(\"\"http"), std::string::npos) << csv;  // guarded
    // The name is guarded, while the phone starting with "+" in the same row is left as it is.
    EXPECT_NE(csv.find("'@Борис;+7 900 000-00-00;"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\"две\r\nстроки; и точка с запятой\""), std::string::npos) << csv;
    EXPECT_TRUE(csv.ends_with("\r\n"));
    // Only one trade point's clients when it is given.
    EXPECT_EQ(exported("clients", south_).find("Ромашка"), std::string::npos);

    // Puts the rows into one string for comparison. Ordered by name and without the id, because
    // imported rows get new ids. The shop's id is included: the file has its name alone, so an
    // equal id shows the name was resolved to the same shop.
    const std::string before = text(
        "SELECT group_concat(row, '#') FROM (SELECT full_name || '|' || phone || '|' || ifnull(email, '') || '|' || "
        "delivery_address || '|' || source || '|' || note || '|' || shop_id AS row FROM clients ORDER BY full_name)");
    // Emptied so that whatever is found afterwards came out of the file. No shop is passed to the
    // import, so each row depends on its shop column.
    exec("DELETE FROM clients");
    Json r = imported("clients", csv);
    EXPECT_EQ(r["imported"], 3) << r.dump();
    const std::string after = text(
        "SELECT group_concat(row, '#') FROM (SELECT full_name || '|' || phone || '|' || ifnull(email, '') || '|' || "
        "delivery_address || '|' || source || '|' || note || '|' || shop_id AS row FROM clients ORDER BY full_name)");
    // The phone "-" is guarded as it would be typed into a sheet, the rest comes back whole;
    // leading tabs are trimmed on import, as every cell is.
    EXPECT_EQ(after, before.substr(0, before.find("\tс")) + before.substr(before.find("\tс") + 1));

    // Products and leads come back the same way.
    exec(fmt::format("INSERT INTO products (record_uid, updated_utc, device_id, article, name, base_price, cost_price, "
                     "unit, description, is_active, category_id, created_at, updated_at) VALUES "
                     "('p1', 't', 'd', '+A1', 'Стул', 1999.9, NULL, 'шт', 'x;y', 0, {}, 't', 't')",
                     furniture_));
    const std::string products = exported("products");
    // The article is guarded, the missing cost is an empty cell and not 0, the flag is a word, and
    // the category is written by its name.
    EXPECT_NE(products.find("'+A1;Стул;1999,9;;шт;\"x;y\";нет;Мебель\r\n"), std::string::npos) << products;
    exec("DELETE FROM products");
    EXPECT_EQ(imported("products", products)["imported"], 1);
    // The apostrophe is gone from the article, the cost is NULL again, the product is still
    // inactive, and the category's name has led back to the same id.
    EXPECT_EQ(text("SELECT printf('%s|%.1f|%s|%d|%d', article, base_price, ifnull(cost_price, 'none'), is_active, "
                   "category_id) FROM products"),
              fmt::format("+A1|1999.9|none|0|{}", furniture_));
}

TEST_F(CsvCommands, OrdersExportWithLabelsAndMaskedPhones) {
    const std::int64_t client = card("Покупатель", "+7 900 123-45-67", std::nullopt, north_);
    // The first order has been paid beyond its total, so the balance is 1000 - 1500.5 = -500.5.
    // The second has a status without a label, a client that does not exist and no shop.
    exec(fmt::format("INSERT INTO orders (record_uid, updated_utc, device_id, status, created_at, status_updated_at, "
                     "total_amount, prepayment, client_id, shop_id) VALUES "
                     "('o1', '2025-01-01T00:00:00+00:00', 'd', 'in_progress', '2025-01-01', 't', 1000, 1500.5, {}, {}),"
                     "('o2', '2025-01-02T00:00:00+00:00', 'd', 'odd_code', '2025-01-02', 't', 0, 0, 99999, NULL)",
                     client, north_));
    const std::string csv = exported("orders");
    // The status is written as its label and the amounts with a decimal comma. The balance is
    // negative and not cut to zero. For the owner, signed in by SetUp, the phone stands in full.
    EXPECT_NE(csv.find(";2025-01-01;Покупатель;+7 900 123-45-67;Север;В работе;1000;1500,5;-500,5;0;0;0;0;0;;;"),
              std::string::npos)
        << csv;
    // The order is exported even though its client cannot be found: name, phone and shop are empty
    // cells, and the unknown status appears as its code.
    EXPECT_NE(csv.find(";2025-01-02;;;;odd_code;0;"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\r\n#"), std::string::npos) << csv;  // no number: "#" and the id
}

// Imported rows number their changes themselves rather than through the per-row triggers: each
// takes a number of its own above every earlier one, in the file's order, and a row that fails
// inside a run written by one statement leaves nothing while the rest of the run stays.
TEST_F(CsvCommands, ImportedRowsTakeNewChangeNumbersInFileOrder) {
    exec("INSERT INTO products (record_uid, updated_utc, device_id, article, name, created_at, updated_at) "
         "VALUES ('p0', 't', 'd', 'P-5', 'Был', 't', 't')");
    // The number reached so far. The next line confirms that the plain INSERT above was given it,
    // so the counter and the table agree before the import starts.
    const std::int64_t before = count("SELECT value FROM sync_change_counter");
    EXPECT_EQ(count("SELECT MAX(sync_seq) FROM products"), before);
    std::string csv = "Артикул;Название\n";
    // Row 42 (the 41st data row, inside the first run of rows) takes an article already held.
    for (int i = 0; i < 150; ++i) csv += fmt::format("{};Товар {}\n", i == 40 ? "P-5" : fmt::format("N-{:03}", i), i);
    Json r = imported("products", csv);
    EXPECT_EQ(r["imported"], 149);
    EXPECT_EQ(r["errors"].dump(), R"([{"row":42,"message":"товар с таким артикулом уже существует","code":"import.article_exists","params":{}}])");
    // The held article belongs to the older record, and that one must not have been given the name
    // from the file.
    EXPECT_EQ(count("SELECT COUNT(*) FROM products WHERE name = 'Товар 40'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM products WHERE record_uid <> 'p0'"), 149);

    // Numbers above the earlier ones, one per row, rising in the file's (and the ids') order.
    const std::int64_t after = count("SELECT value FROM sync_change_counter");
    // Distinct and above the old counter: 149 means no number was used twice and none was taken
    // from the range before the import.
    EXPECT_EQ(count("SELECT COUNT(DISTINCT sync_seq) FROM products WHERE record_uid <> 'p0' AND sync_seq > " +
                    std::to_string(before)),
              149);
    // Looks for pairs where the later id has a number that is not higher. One such pair would mean
    // that ids and change numbers run in different orders.
    EXPECT_EQ(count("SELECT COUNT(*) FROM products a JOIN products b ON b.id > a.id WHERE b.sync_seq <= a.sync_seq"), 0);
    EXPECT_EQ(text("SELECT group_concat(article, ',') FROM (SELECT article FROM products WHERE record_uid <> 'p0' "
                   "ORDER BY sync_seq LIMIT 3)"),
              "N-000,N-001,N-002");
    // The 150 accepted rows took the next 150 numbers; the failed one leaves its number unused.
    EXPECT_EQ(after, before + 150);
    EXPECT_EQ(count("SELECT MIN(sync_seq) FROM products WHERE record_uid <> 'p0'"), before + 1);
    EXPECT_LE(count("SELECT MAX(sync_seq) FROM products"), after);
    // Fresh identities of the usual form, each its own.
    EXPECT_EQ(count("SELECT COUNT(DISTINCT record_uid) FROM products WHERE length(record_uid) = 36 AND "
                    "substr(record_uid, 15, 1) = '4'"),
              149);

    // The triggers number the writes after the import again.
    exec("UPDATE products SET name = 'Стул' WHERE article = 'N-000'");
    EXPECT_EQ(count("SELECT sync_seq FROM products WHERE article = 'N-000'"), after + 1);
    exec(fmt::format("INSERT INTO clients (record_uid, updated_utc, device_id, full_name, phone, shop_id, created_at, "
                     "updated_at) VALUES ('c-after', 't', 'd', 'Иван', '1', {}, 't', 't')",
                     north_));
    EXPECT_EQ(count("SELECT sync_seq FROM clients WHERE record_uid = 'c-after'"), after + 2);

    // Another trigger on the table keeps every trigger on: they number the rows themselves.
    exec("CREATE TABLE seen (n INTEGER); CREATE TRIGGER count_clients AFTER INSERT ON clients "
         "BEGIN INSERT INTO seen VALUES (NEW.id); END;");
    Json c = imported("clients", "ФИО;Телефон\nАнна;1\nБорис;2\nВера;3", north_);
    EXPECT_EQ(c["imported"], 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM seen"), 3);
    // Three different numbers above the last one: the rows were numbered once each, also on this
    // slower way.
    EXPECT_EQ(count(fmt::format("SELECT COUNT(DISTINCT sync_seq) FROM clients WHERE sync_seq > {}", after + 2)), 3);
    // The highest number in the table is the counter's value, so nothing was counted twice by the
    // triggers and the import together.
    EXPECT_EQ(count("SELECT MAX(sync_seq) FROM clients"), count("SELECT value FROM sync_change_counter"));
}

TEST(CsvParts, ALargeFileReadInPartsGivesTheRecordsOfOneReading) {
    // Quoted line breaks and quotes, both line ends, blank lines and rows of separators only,
    // repeated past the size from which the text is read a part per thread.
    const std::string piece =
        "Пётр;\"ул. Ленина, 5\nкв. 7\";1\r\n"
        "Анна;\"он сказал \"\"да\"\"\";2\n"
        "\n"
        ";;\r\n"
        "Вера;\"\"\"\";\"a;b\"\n";
    std::string text = "ФИО;Адрес;Телефон\n";
    while (text.size() < (5 << 20)) text += piece;
    auto parsed = exchange::parse_csv_import(exchange::CsvEntity::Clients, text);
    ASSERT_TRUE(parsed) << parsed.error().display();
    // One pass over the whole text serves as the reference. It returns every record, so the header
    // and the blank rows are taken out below to match what an import keeps.
    auto whole = exchange::parse_csv_records(text, ';');
    std::vector<exchange::CsvRecord> expected;
    // Starts at 1 to pass over the header. A row whose cells are all empty is dropped, but its
    // number is not given to another: the first piece yields 2, 3 and 5, with 4 missing.
    for (std::size_t i = 1; i < whole.size(); ++i) {
        bool blank = true;
        for (const auto& c : whole[i].cells) blank = blank && c.empty();
        if (!blank) expected.push_back(whole[i]);
    }
    ASSERT_EQ(parsed->rows.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Stops at the first difference. One wrong boundary would shift every row after it and
        // bury the cause under thousands of messages.
        ASSERT_EQ(parsed->rows[i].number, expected[i].number) << i;
        ASSERT_EQ(parsed->rows[i].cells, expected[i].cells) << i;
    }
}

// A job that asks to stop once the writing has passed `stop_at` rows.
struct StoppingJob : JobControl {
    // The default is out of reach, so a job stops nothing until a test sets the limit.
    std::uint64_t stop_at = UINT64_MAX;
    std::uint64_t written = 0;
    bool cancelled() const override { return written >= stop_at; }
    // Progress of other stages is ignored. Counting it would let the cancel strike before any row
    // was written, and the test would no longer show that written rows are taken back.
    void progress(std::uint64_t done, std::uint64_t, std::string stage) override {
        if (stage == "writing") written = done;
    }
};

TEST_F(CsvCommands, AFileReadAsItsRowsAreWrittenGivesWhatOneReadingGives) {
    // Well past one part of text: quoted line breaks and quotes, both line ends, a stretch of
    // lone CR line ends, blank lines, rows of separators only, and failing rows here and there.
    std::string csv = "ФИО;Телефон;Точка;Примечание\r\n";
    // Grows to 3 MiB. Every 997th row, the very first included, has no phone, and every 1499th
    // names an unknown shop, so errors are spread over the parts and their row numbers can be
    // compared.
    for (int i = 0; csv.size() < (3 << 20); ++i) {
        // Every third row ends in CR LF. The others end in LF, except in stretches of 2000 rows,
        // such as 4000 to 5999, where they end in a lone CR.
        const std::string end = i % 3 == 0 ? "\r\n" : (i / 2000) % 5 == 2 ? "\r" : "\n";
        if (i % 997 == 0)
            csv += fmt::format("Без телефона {};;Север;x{}", i, end);
        else if (i % 1499 == 0)
            csv += fmt::format("Клиент {};+7 900 {:07};Нет такой;{}", i, i, end);
        else
            csv += fmt::format("Клиент {};+7 900 {:07};{};\"строка 1\nстрока \"\"{}\"\"\"{}", i, i,
                                i % 2 ? "Север" : "Южная точка", i, end);
        // Puts in a record of separators alone, which takes a number without being counted. A
        // reader that loses track of it at the start of a part would report later errors under
        // wrong row numbers.
        if (i % 500 == 0) csv += "\n;;;\r\n\n";
    }
    // Imports the same text in one of two ways and returns the report. It holds the database lock
    // until it returns, so the queries of the tables come after the call.
    auto import_with = [&](bool by_parts, JobControl* job) {
        auto db = lock_db(state());
        const std::int64_t counter = *db->scalar_int("SELECT value FROM sync_change_counter");
        // Starts as an error so that the variable can be declared ahead of the two branches; one
        // of them replaces it.
        Result<exchange::CsvImportReport> r = std::unexpected(AppError{});
        if (by_parts) {
            auto file = exchange::open_csv_import(exchange::CsvEntity::Clients, csv);
            EXPECT_TRUE(file) << file.error().display();
            // Makes sure the file really falls into many parts; with a single one, the comparison
            // would prove nothing about joining them.
            EXPECT_GT(file->starts.size(), 8u);
            r = exchange::import_csv_file(*db, "dev", exchange::CsvEntity::Clients, "clients", *file, {}, false, job);
        } else {
            auto parsed = exchange::parse_csv_import(exchange::CsvEntity::Clients, csv);
            EXPECT_TRUE(parsed) << parsed.error().display();
            r = exchange::import_csv_rows(*db, "dev", exchange::CsvEntity::Clients, "clients", *parsed, {}, false, job);
        }
        // Each written row took one change number, and no more were kept.
        const std::int64_t taken = *db->scalar_int("SELECT value FROM sync_change_counter") - counter;
        // The failing rows here are found out by their cells before they are written, so they use
        // up no number, unlike a row turned away by the table itself. After an error or a cancel
        // the counter must stand where it was.
        EXPECT_EQ(taken, r ? r->imported : 0);
        return r;
    };
    // The stored rows as one string in the order of their ids, which also tells whether they were
    // written in the order of the file. The ids themselves are left out, as they may differ
    // between two imports.
    auto rows = [&] {
        return text("SELECT group_concat(full_name || '|' || phone || '|' || shop_id || '|' || note, '#') "
                       "FROM (SELECT * FROM clients ORDER BY id)");
    };

    // The single reading goes first and gives the reference. The table is emptied before the
    // second way, so its rows are not mixed with these.
    auto whole = import_with(false, nullptr);
    ASSERT_TRUE(whole) << whole.error().display();
    const std::string stored = rows();
    exec("DELETE FROM clients");
    auto parts = import_with(true, nullptr);
    ASSERT_TRUE(parts) << parts.error().display();
    // Guards the test itself: the text must be long enough for the cancel at 20000 rows below to
    // come in the middle of the writing.
    EXPECT_GT(parts->imported, 30000);
    EXPECT_EQ(parts->total, whole->total);
    EXPECT_EQ(parts->imported, whole->imported);
    // Takes the row, the message and the code of each error in the order reported, so errors
    // gathered from later parts must also come out in the order of the file.
    auto listed = [](const exchange::CsvImportReport& r) {
        std::string out;
        for (const auto& e : r.errors) out += fmt::format("{} {} {}\n", e.row, e.message, e.code.value_or(""));
        return out;
    };
    EXPECT_EQ(listed(*parts), listed(*whole));
    EXPECT_GT(parts->errors.size(), 40u);
    EXPECT_EQ(rows(), stored);

    // A cancel while later parts are still being read leaves nothing, numbers included.
    exec("DELETE FROM clients");
    StoppingJob job;
    // Well below the more than 30000 rows the file yields, so many rows have been written, and
    // more are to come, when the job asks to stop.
    job.stop_at = 20000;
    auto stopped = import_with(true, &job);
    ASSERT_FALSE(stopped);
    // The rows written before the cancel are gone. That the change counter went back as well was
    // checked inside import_with, which expects no number taken when the result is an error.
    EXPECT_EQ(count("SELECT COUNT(*) FROM clients"), 0);
}
