// Companies, the own organisation mark and contacts through their commands: codenames, input
// checks, the uniqueness of the INN, full replacement on update and soft deletion.
#include "clients_app.h"

#include "db/app_meta.h"

using namespace tarvik;
using json::Json;

namespace {

// Runs every test through the application's commands as the superuser that `owner()` signs in; a
// test that needs another user signs in over it. `company()` and `contact()` create a record that
// must succeed and return the reply, while refusals go through `call()` so that the message can be
// compared. Some results are also read straight from the tables with SQL.
class Companies : public test::ClientsApp {
protected:
    void SetUp() override {
        ClientsApp::SetUp();
        owner();  // a superuser, signed in
    }
    // `input` is pasted in as raw JSON, not quoted or escaped, so it must already be a valid JSON
    // value. The doubled braces are fmt's escape for a single one.
    Json company(const std::string& input) { return ok("create_company", fmt::format(R"({{"input":{}}})", input)); }
    Json contact(const std::string& input) { return ok("create_contact", fmt::format(R"({{"input":{}}})", input)); }
};

TEST_F(Companies, EveryCompanyAndContactCommandNeedsItsCodename) {
    // The entry with `!` grants nothing: `create_company` is expected to be refused below.
    user_with("viewer", {"company:view", "contact:view", "!company:create"});
    sign_in("viewer", "pw");
    struct Case {
        const char* command;
        const char* args;
        const char* codename;  // empty: allowed
    };
    // No company or contact exists here, yet the updates and deletions of id 1 must answer with
    // the missing codename and not with "not found": the permission is checked before the record
    // is looked up.
    const Case cases[] = {
        {"list_companies", "{}", ""},
        {"list_contacts", "{}", ""},
        {"create_company", R"({"input":{"name":"x"}})", "company:create"},
        {"update_company", R"({"id":1,"input":{"name":"x"}})", "company:edit"},
        {"delete_company", R"({"id":1})", "company:delete"},
        {"find_company_duplicates", R"({"name":"abc"})", "company:search_duplicates"},
        {"create_contact", R"({"input":{"full_name":"x","company_id":1}})", "contact:create"},
        {"update_contact", R"({"id":1,"input":{"full_name":"x","company_id":1}})", "contact:edit"},
        {"delete_contact", R"({"id":1})", "contact:delete"},
    };
    for (const auto& c : cases) {
        auto r = call(c.command, c.args);
        // A zero first character means an empty string, so success is expected exactly where no
        // codename is named.
        EXPECT_EQ(r.ok, *c.codename == 0) << c.command << " " << r.value.dump();
        if (*c.codename) {
            EXPECT_EQ(r.message(), fmt::format("доступ запрещён: {}", c.codename));
        }
    }
    ok("logout");
    EXPECT_EQ(call("list_companies").message(), "требуется авторизация: требуется вход в систему");
    EXPECT_EQ(call("list_contacts").message(), "требуется авторизация: требуется вход в систему");
    // Counts cannot be negative, so a zero sum proves both tables empty: no refused creation left
    // a row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM companies") + count("SELECT COUNT(*) FROM contacts"), 0);
}

TEST_F(Companies, NamesAndTheUniquenessOfTheInn) {
    struct Case {
        const char* input;
        const char* message;  // empty: accepted
    };
    // The rows share one database, so their order matters: an INN clashes only after an earlier
    // row has stored it. INNs are compared as given, so a trailing space makes a different one. A
    // missing or null INN may repeat, but an empty string counts as a value and is refused the
    // second time. An array fills the fields by position and may stop early.
    const Case cases[] = {
        {R"({})", "название компании обязательно"},
        {R"({"name":"   "})", "название компании обязательно"},
        {R"({"name":"  ООО Ромашка","inn":"7701234567"})", ""},
        {R"({"name":"Другая","inn":"7701234567"})", "компания с таким ИНН уже существует"},
        {R"({"name":"С пробелом","inn":"7701234567 "})", ""},
        {R"({"name":"Без ИНН 1"})", ""},
        {R"({"name":"Без ИНН 2","inn":null})", ""},
        {R"({"name":"Пустой 1","inn":""})", ""},
        {R"({"name":"Пустой 2","inn":""})", "компания с таким ИНН уже существует"},
        {R"(["Массивом", "+7 1", null, "500"])", ""},
    };
    for (const auto& c : cases) {
        auto r = call("create_company", fmt::format(R"({{"input":{}}})", c.input));
        EXPECT_EQ(r.ok, *c.message == 0) << c.input << " " << r.value.dump();
        if (*c.message) {
            EXPECT_EQ(r.message(), c.message) << c.input;
        }
    }
    Json list = ok("list_companies");
    // Six of the ten inputs are accepted: the first with the INN, the one with a trailing space,
    // two without an INN, the first empty one and the array.
    EXPECT_EQ(list.size(), 6u);
    EXPECT_EQ(list[0]["name"], "  ООО Ромашка");  // byte order puts the leading spaces first
    // The INN of a deleted company stays taken.
    std::int64_t first = list[0]["id"];
    ok("delete_company", fmt::format(R"({{"id":{}}})", first));
    EXPECT_EQ(call("create_company", R"({"input":{"name":"Снова","inn":"7701234567"}})").message(),
              "компания с таким ИНН уже существует");
    // These fail while the input is being read, before the check for a name: `{"shop_id":"1"}` has
    // no name either, but the wrong type is what gets reported.
    for (const char* bad : {R"({"name":null})", R"({"shop_id":"1"})", R"("text")"})
        EXPECT_NE(call("create_company", fmt::format(R"({{"input":{}}})", bad)).message().find("invalid"),
                  std::string::npos)
            << bad;
}

TEST_F(Companies, UpdateReplacesEveryColumnAndDeleteIsSoft) {
    Json made = company(R"({"name":"Альфа","phone":"+7 1","email":"a@b","inn":"1","kpp":"2","ogrn":"3",)"
                        R"("legal_address":"Юр","actual_address":"Факт","website":"w","note":"n","shop_id":5})");
    EXPECT_EQ(made["revision"], 1);
    // Pins the number of fields in the reply, so a column added to it or lost from it fails here.
    EXPECT_EQ(made.size(), 19u);
    std::int64_t id = made["id"];
    // Leaves out everything but the name and INN, to show what becomes of omitted fields. Used
    // again after the deletion.
    std::string args = fmt::format(R"({{"id":{},"input":{{"name":"Альфа","inn":"1"}}}})", id);
    Json changed = ok("update_company", args);  // keeping its own INN is no clash
    EXPECT_EQ(changed["revision"], 2);
    EXPECT_EQ(changed["created_at"], made["created_at"]);
    EXPECT_EQ(changed["record_uid"], made["record_uid"]);
    // Omitted fields are not kept from the old row: these turn null, while the legal address turns
    // into an empty string.
    for (const char* k : {"phone", "email", "kpp", "ogrn", "website", "shop_id"})
        EXPECT_TRUE(changed[k].is_null()) << k;
    EXPECT_EQ(changed["legal_address"], "");
    company(R"({"name":"Бета","inn":"2"})");
    EXPECT_EQ(call("update_company", fmt::format(R"({{"id":{},"input":{{"name":"Альфа","inn":"2"}}}})", id)).message(),
              "компания с таким ИНН уже существует");
    EXPECT_EQ(call("update_company", R"({"id":999,"input":{"name":"x"}})").message(),
              "не найдено: компания не найдена: 999");

    ok("delete_company", fmt::format(R"({{"id":{}}})", id));
    // A row already marked deleted counts as not found for a second deletion.
    EXPECT_EQ(call("delete_company", fmt::format(R"({{"id":{}}})", id)).message(),
              fmt::format("не найдено: запись в companies не найдена: {}", id));
    EXPECT_EQ(names(ok("list_companies"), "name"), "Бета");
    // An update still reaches a deleted row and writes it, but leaves it deleted.
    Json revived = ok("update_company", args);
    EXPECT_EQ(revived["deleted"], true);
    // Creation gave 1, the first update 2, the deletion 3 and this update 4; the refused update
    // and the refused second deletion added nothing.
    EXPECT_EQ(revived["revision"], 4);
}

TEST_F(Companies, TheOwnOrganisationMark) {
    EXPECT_TRUE(ok("get_org_company").is_null());
    // Clearing when nothing is marked succeeds as well.
    EXPECT_TRUE(ok("clear_org_company").is_null());
    std::int64_t a = company(R"({"name":"Моя"})")["id"];
    std::int64_t b = company(R"({"name":"Другая"})")["id"];
    EXPECT_EQ(ok("set_org_company", fmt::format(R"({{"companyId":{}}})", a))["name"], "Моя");
    EXPECT_EQ(ok("set_org_company", fmt::format(R"({{"companyId":{}}})", b))["name"], "Другая");
    EXPECT_EQ(call("set_org_company", R"({"companyId":999})").message(), "не найдено: компания не найдена: 999");
    // The refused 999 left the earlier mark in place.
    EXPECT_EQ(ok("get_org_company")["id"], b);
    // A deleted company stays marked and is answered with deleted true.
    ok("delete_company", fmt::format(R"({{"id":{}}})", b));
    EXPECT_EQ(ok("get_org_company")["deleted"], true);

    struct Stored {
        std::string value;
        bool names_a;
    };
    // Written past the command, to try texts it would not store. Blanks around the number and a
    // single plus are accepted; a double sign, a word, an empty text and a number too large for 64
    // bits give no id.
    const Stored stored[] = {
        {fmt::format("  {} ", a), true}, {fmt::format("+{}", a), true},  {"моя", false}, {"", false},
        {fmt::format("+-{}", a), false}, {"99999999999999999999", false}};
    for (const auto& s : stored) {
        // Taken anew on each pass, so it is released before the command after the loop runs.
        auto db = lock_db(state());
        ASSERT_TRUE(set_app_meta(*db, meta_keys::kOrgCompanyId, s.value));
        auto id = clients::read_org_company_id(*db);
        // An unreadable value is not an error: the read succeeds and the optional inside is empty.
        ASSERT_TRUE(id);
        EXPECT_EQ(id->has_value(), s.names_a) << s.value;
    }
    ok("clear_org_company");
    // Clearing removes the row itself, even when its last value was unreadable.
    EXPECT_EQ(count("SELECT COUNT(*) FROM app_meta WHERE key = 'org_company_id'"), 0);
}

TEST_F(Companies, ContactsOfCompanies) {
    struct Case {
        const char* input;
        const char* message;
    };
    // The first two rows lack both fields and get the message about the name, so the name is
    // checked before the company.
    const Case refusals[] = {
        {R"({})", "имя контакта обязательно"},
        {R"({"full_name":"  ","company_id":null})", "имя контакта обязательно"},
        {R"({"full_name":"Иван"})", "company_id обязателен"},
        {R"({"full_name":"Иван","company_id":null})", "company_id обязателен"},
    };
    for (const auto& c : refusals)
        EXPECT_EQ(call("create_contact", fmt::format(R"({{"input":{}}})", c.input)).message(), c.message) << c.input;

    Json bare = contact(R"({"full_name":" Иван ","company_id":0})");  // no company is looked up
    EXPECT_EQ(bare.size(), 15u);
    EXPECT_EQ(bare["full_name"], " Иван ");
    EXPECT_EQ(bare["position"], "");
    EXPECT_TRUE(bare["email"].is_null());
    EXPECT_EQ(bare["is_main"], false);
    contact(R"({"full_name":"Мария","company_id":7,"is_main":true,"email":""})");
    // By position: the name comes first and the company last, which puts this contact in the list
    // of company 7.
    contact(R"(["Анна", "директор", "+7", null, true, "", 7])");
    Json of7 = ok("list_contacts", R"({"companyId":7})");
    EXPECT_EQ(of7.size(), 2u);
    // Анна was added after Мария but is listed first, so the order is not that of creation.
    EXPECT_EQ(of7[0]["full_name"], "Анна");  // both may be main
    EXPECT_EQ(of7[1]["email"], "");
    // A null company lists the contacts of all companies: Иван, Мария and Анна.
    EXPECT_EQ(ok("list_contacts", R"({"companyId":null})").size(), 3u);
    EXPECT_EQ(ok("list_contacts", R"({"companyId":8})").dump(), "[]");

    std::int64_t id = bare["id"];
    // Moves the contact from company 0 to 7; sent again after the deletion.
    std::string args = fmt::format(R"({{"id":{},"input":{{"full_name":"Иван","company_id":7}}}})", id);
    Json changed = ok("update_contact", args);
    EXPECT_EQ(changed["revision"], 2);
    EXPECT_EQ(changed["created_at"], bare["created_at"]);
    EXPECT_EQ(call("update_contact", R"({"id":999,"input":{"full_name":"x","company_id":1}})").message(),
              "не найдено: контакт не найден: 999");
    ok("delete_contact", fmt::format(R"({{"id":{}}})", id));
    std::string updated_at = text(fmt::format("SELECT updated_at FROM contacts WHERE id = {}", id));
    EXPECT_EQ(updated_at, changed["updated_at"].get<std::string>());  // a deletion keeps updated_at
    EXPECT_EQ(call("delete_contact", fmt::format(R"({{"id":{}}})", id)).message(),
              fmt::format("не найдено: запись в contacts не найдена: {}", id));
    // As with companies, updating a deleted contact succeeds and leaves it deleted.
    EXPECT_EQ(ok("update_contact", args)["deleted"], true);
    // An explicit null name is a type error, unlike a missing one, which gets the message that a
    // name is required.
    EXPECT_NE(call("create_contact", R"({"input":{"full_name":null,"company_id":1}})").message().find("invalid type"),
              std::string::npos);
}

}  // namespace
