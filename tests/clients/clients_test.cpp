// Client cards through the store and the commands: the record's JSON form, the input checks,
// the replication stamps, ownership, masking for the desktop user and the masked-phone rule.
#include "clients_app.h"

#include "clients/records.h"

using namespace tarvik;
using json::Json;

namespace {

// create() and update() go through the commands and act for whoever is signed in, so their replies
// are masked for that user. The inherited card() writes through the store instead and can give a
// card any owner. stored_phone() reads the column directly, which lets a test tell what was saved
// from what was shown.
class Clients : public test::ClientsApp {
protected:
    // The keys are kept in the order the object yields them, so comparing with kRowKeys checks
    // their order as well as their presence.
    std::vector<std::string> keys(const Json& obj) {
        std::vector<std::string> out;
        for (const auto& [k, v] : obj.items()) out.push_back(k);
        return out;
    }
    // The input is pasted in as raw JSON text, so a test can send wrong kinds or leave keys out;
    // it has to be a complete object.
    Json create(const std::string& input) { return ok("create_client", fmt::format(R"({{"input":{}}})", input)); }
    Json update(std::int64_t id, const std::string& input) {
        return ok("update_client", fmt::format(R"({{"id":{},"input":{}}})", id, input));
    }
    std::string stored_phone(std::int64_t id) {
        return text(fmt::format("SELECT phone FROM clients WHERE id = {}", id));
    }
};

const std::vector<std::string> kRowKeys = {"id",         "record_uid",   "updated_utc", "revision", "device_id",
                                           "deleted",    "full_name",    "phone",       "email",    "delivery_address",
                                           "source",     "note",         "company_id",  "shop_id",  "created_at",
                                           "updated_at", "created_by_id"};

// The store is called directly, with nobody signed in: the card has no owner, and the reply fields
// that depend on a viewer, such as phone_hidden, are not part of the record.
TEST_F(Clients, ARowStraightFromTheStoreHasSeventeenKeysAndTheInputDefaults) {
    // The unknown key "extra" is ignored, and the absent ones take their defaults: no value for
    // email and company_id, "direct" for source, empty text for the address and the note.
    auto input = json::read_record<clients::ClientInput>(
        *json::parse_strict(R"({"full_name":"  Иван  ","phone":"1","shop_id":2,"extra":[1]})"));
    ASSERT_TRUE(input) << input.error();
    EXPECT_FALSE(input->email);
    EXPECT_FALSE(input->company_id);
    EXPECT_EQ(input->source, "direct");
    EXPECT_EQ(input->delivery_address + input->note, "");

    auto db = lock_db(state());
    auto c = clients::insert_client(*db, "dev-1", *input);
    ASSERT_TRUE(c) << c.error().display();
    Json j = json_of(*c);
    EXPECT_EQ(keys(j), kRowKeys);
    EXPECT_EQ(j["full_name"], "  Иван  ");  // checked trimmed, stored as typed
    EXPECT_TRUE(j["email"].is_null() && j["company_id"].is_null() && j["created_by_id"].is_null());
    EXPECT_EQ(j["revision"], 1);
    EXPECT_EQ(j["deleted"], false);
    EXPECT_EQ(j["device_id"], "dev-1");
    // A new row carries one and the same time in its three stamps. The uid has 36 characters: 32
    // hexadecimal digits and 4 hyphens.
    EXPECT_EQ(j["created_at"], j["updated_at"]);
    EXPECT_EQ(j["created_at"], j["updated_utc"]);
    EXPECT_EQ(j["record_uid"].get<std::string>().size(), 36u);
    auto again = clients::get_client(*db, c->id);
    // Two levels to check: the outer value says whether the query worked, the inner one whether
    // such a card exists.
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(json_of(**again), j);
}

TEST_F(Clients, InputChecksComeInOrderAndStoreNothing) {
    owner();
    struct Case {
        const char* input;
        const char* message;
    };
    // Each check is reached by filling in the field before it. The second row has all three fields
    // wrong and still reports just the name, which shows that the first failure ends the checking.
    const Case cases[] = {
        {R"({})", "имя клиента обязательно"},
        {R"({"full_name":" \t ","phone":"","shop_id":null})", "имя клиента обязательно"},
        {R"({"full_name":"Анна"})", "телефон клиента обязательно"},
        {R"({"full_name":"Анна","phone":"  "})", "телефон клиента обязательно"},
        {R"({"full_name":"Анна","phone":"5"})", "shop_id обязателен"},
        {R"({"full_name":"Анна","phone":"5","shop_id":null})", "shop_id обязателен"},
    };
    for (const auto& c : cases) {
        auto r = call("create_client", fmt::format(R"({{"input":{}}})", c.input));
        EXPECT_FALSE(r.ok) << c.input;
        EXPECT_EQ(r.message(), c.message) << c.input;
    }
    // The reader refuses wrong kinds before the handler runs.
    for (const char* input : {R"({"full_name":null})", R"({"shop_id":"3"})", R"({"source":null})"}) {
        auto r = call("create_client", fmt::format(R"({{"input":{}}})", input));
        EXPECT_FALSE(r.ok) << input;
        EXPECT_NE(r.message().find("invalid type"), std::string::npos) << r.message();
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM clients"), 0);
    EXPECT_EQ(call("update_client", R"({"id":999,"input":{"full_name":"a","phone":"1","shop_id":1}})").message(),
              "не найдено: клиент не найден: 999");
    // The phone is nothing but asterisks, yet the answer is still about the card: its existence is
    // settled before the phone matters.
    EXPECT_EQ(call("update_client", R"({"id":999,"input":{"full_name":"a","phone":"**","shop_id":1}})").message(),
              "не найдено: клиент не найден: 999");
}

TEST_F(Clients, LifecycleOfACardMadeByTheSignedInUser) {
    std::int64_t me = owner();
    Json made = create(R"({"full_name":"Пётр","phone":"+7 (912) 345-67-89","email":"p@x.ru","shop_id":3})");
    EXPECT_EQ(made["created_by_id"], me);
    EXPECT_EQ(made["contact_access"], "owner");
    EXPECT_EQ(made["phone_hidden"], false);
    EXPECT_EQ(made["can_decide_contact"], true);
    EXPECT_EQ(made["owner_name"], "owner");
    EXPECT_EQ(made["phone"], "+7 (912) 345-67-89");
    // The reply is the 17 stored keys followed by 4 that depend on the viewer. With no contact
    // request there is no contact_request_status key at all.
    std::vector<std::string> expected = kRowKeys;
    for (const char* k : {"owner_name", "phone_hidden", "contact_access", "can_decide_contact"}) expected.push_back(k);
    EXPECT_EQ(keys(made), expected);
    std::int64_t id = made["id"];
    EXPECT_EQ(count(fmt::format("SELECT created_by_id FROM clients WHERE id = {}", id)), me);

    Json changed = update(id, R"({"full_name":"Пётр Петров","phone":"8 912 000","shop_id":4})");
    EXPECT_EQ(changed["revision"], 2);
    EXPECT_EQ(changed["created_at"], made["created_at"]);
    EXPECT_EQ(changed["record_uid"], made["record_uid"]);
    EXPECT_EQ(changed["updated_at"], changed["updated_utc"]);
    EXPECT_NE(changed["updated_at"], made["updated_at"]);
    EXPECT_TRUE(changed["email"].is_null());  // a full replacement
    EXPECT_EQ(changed["created_by_id"], me);  // the owner never changes here

    // Deleting only marks the row, which stays readable by SQL below. The second deletion finds no
    // live card and must not count as a change: revision 3 stands for creation, update and one
    // deletion.
    EXPECT_TRUE(ok("delete_client", fmt::format(R"({{"id":{}}})", id)).is_null());
    EXPECT_EQ(call("delete_client", fmt::format(R"({{"id":{}}})", id)).message(),
              fmt::format("не найдено: запись в clients не найдена: {}", id));
    EXPECT_EQ(count(fmt::format("SELECT revision FROM clients WHERE id = {}", id)), 3);
    // A deleted card can still be edited; it stays out of the list.
    Json edited = update(id, R"({"full_name":"x","phone":"1","shop_id":4})");
    EXPECT_EQ(edited["deleted"], true);
    EXPECT_EQ(edited["revision"], 4);
    EXPECT_EQ(ok("list_clients").size(), 0u);
}

TEST_F(Clients, ListsAreInByteOrderOfTheNameAndFilterByShop) {
    owner();
    for (auto [name, shop] :
         std::vector<std::pair<std::string, int>>{{"Борис", 1}, {"anna", 2}, {"Zed", 1}, {"Anna", 2}})
        card(name, "1", std::nullopt, shop);
    // By bytes, capital Latin letters (A is 0x41, Z is 0x5A) come before small ones (a is 0x61),
    // and Cyrillic, whose UTF-8 starts at 0xD0, comes last. A null shopId means the same as none:
    // no filter.
    EXPECT_EQ(names(ok("list_clients")), "Anna,Zed,anna,Борис");
    EXPECT_EQ(names(ok("list_clients", R"({"shopId":null})")), "Anna,Zed,anna,Борис");
    EXPECT_EQ(names(ok("list_clients", R"({"shopId":2})")), "Anna,anna");
    EXPECT_EQ(ok("list_clients", R"({"shopId":9})").dump(), "[]");
}

// The view paints these before the whole list has come, so they must be the rows it would
// show first: names as a Russian collator sorts them (Cyrillic before Latin, case and ё by
// their letter, not by their bytes), each phone as the whole list shows it, and the count of
// the whole list.
TEST_F(Clients, TheFirstRowsAreTheListsFirstByNameAsTheViewSortsThem) {
    std::int64_t boss = owner();
    for (auto [name, shop] : std::vector<std::pair<std::string, int>>{
             {"Ёлкин", 1}, {"Борис", 1}, {"anna", 2}, {"Zed", 1}, {"Anna", 2}, {"елена", 2}, {"Ежов", 1}, {"Яна", 1}})
        card(name, "+7 999 123-45-67", boss, shop);
    // Eight cards were made and one is now marked as deleted, which leaves the total of 7. The
    // deleted card must be missing from the count as well as from the rows.
    exec("UPDATE clients SET deleted = 1 WHERE full_name = 'Яна'");
    Json all = ok("list_clients_first", R"({"shopId":null,"count":null})");
    EXPECT_EQ(all["total"], 7);
    // Е and ё count as one letter here, so the second letter decides: ж in "Ежов" comes before л.
    // "елена" precedes "Ёлкин" by the third letter, е before к. Where just the case differs, the
    // small letter goes first, so anna stands before Anna.
    EXPECT_EQ(names(all["rows"]), "Борис,Ежов,елена,Ёлкин,anna,Anna,Zed");
    struct Case {
        const char* args;
        std::int64_t total;
        const char* names;
    };
    // The total is that of the filtered list, however few rows are asked for: shop 2 has three
    // cards and returns two. A count beyond the end, 1000 for the four cards of shop 1, returns
    // what there is.
    const Case cases[] = {
        {R"({"count":3})", 7, "Борис,Ежов,елена"},
        {R"({"shopId":2,"count":2})", 3, "елена,anna"},
        {R"({"shopId":1,"count":1000})", 4, "Борис,Ежов,Ёлкин,Zed"},
        {R"({"shopId":9})", 0, ""},
    };
    for (const auto& c : cases) {
        Json head = ok("list_clients_first", c.args);
        EXPECT_EQ(head["total"], c.total) << c.args;
        EXPECT_EQ(names(head["rows"]), c.names) << c.args;
    }
    for (const char* bad : {R"({"count":0})", R"({"count":1001})"})
        EXPECT_EQ(call("list_clients_first", bad).message(), "число первых строк должно быть от 1 до 1000") << bad;

    // Masked as in the whole list.
    user_with("plain", {});
    sign_in("plain", "pw");
    Json first = ok("list_clients_first", R"({"count":1})")["rows"].at(0);
    // The whole row is compared as text, so owner name, access and masking must agree with
    // list_clients, not just the phone.
    EXPECT_EQ(first.dump(), by_name(ok("list_clients"), "Борис").dump());
    EXPECT_EQ(first["phone"], "+7 (***) ***-**-67");
    ok("logout");
    EXPECT_EQ(call("list_clients_first").message(), "требуется авторизация: требуется вход в систему");
}

TEST_F(Clients, PhonesAreMaskedForWhoeverMayNotSeeThem) {
    std::int64_t boss = owner();
    std::int64_t anna = user_with("anna", {"client:request_contact"});
    // This must be the first card made, because the contact requests inserted below refer to
    // client 1 by number.
    card("Чужой", "+7 999 123-45-67", boss);
    card("Без цифр", "нет телефона", boss);
    card("Свой", "8 800 555 35 35", anna);
    // Two requests by the same person with the same created_at: the later row, "pending", has to
    // win over "rejected" in the list.
    exec(
        fmt::format("INSERT INTO client_contact_requests (client_id, requester_id, status, created_at) "
                    "VALUES (1, {0}, 'rejected', 't'), (1, {0}, 'pending', 't')",
                    anna));

    card("Короткий", "12345", boss);

    // Nobody signed in is refused, and nothing is written.
    ok("logout");
    EXPECT_EQ(call("list_clients").message(), "требуется авторизация: требуется вход в систему");
    EXPECT_EQ(call("create_client", R"({"input":{"full_name":"Аноним","phone":"12345","shop_id":1}})").message(),
              "требуется авторизация: требуется вход в систему");
    EXPECT_EQ(count("SELECT COUNT(*) FROM clients WHERE full_name = 'Аноним'"), 0);

    // Somebody without any right: every foreign phone with a digit is masked.
    user_with("plain", {});
    sign_in("plain", "pw");
    Json list = ok("list_clients");
    Json foreign = by_name(list, "Чужой");
    EXPECT_EQ(foreign["phone"], "+7 (***) ***-**-67");
    EXPECT_EQ(foreign["phone_hidden"], true);
    EXPECT_EQ(foreign["contact_access"], "none");
    // Without a digit there is nothing to mask, so the text is shown as it is, but phone_hidden
    // still says that this viewer has no access.
    EXPECT_EQ(by_name(list, "Без цифр")["phone"], "нет телефона");
    EXPECT_EQ(by_name(list, "Без цифр")["phone_hidden"], true);
    // The mask keeps the first digit and the last two: "12345" gives 1 and 45, in the same shape
    // as a full number, so its real length does not show.
    EXPECT_EQ(by_name(list, "Короткий")["phone"], "+1 (***) ***-**-45");

    // A user without client:view_contacts sees the own card only, and the latest request status.
    sign_in("anna", "pw");
    list = ok("list_clients");
    foreign = by_name(list, "Чужой");
    EXPECT_EQ(foreign["phone"], "+7 (***) ***-**-67");
    EXPECT_EQ(foreign["contact_request_status"], "pending");
    EXPECT_EQ(foreign["owner_name"], "owner");
    EXPECT_EQ(foreign["can_decide_contact"], false);
    Json own = by_name(list, "Свой");
    EXPECT_EQ(own["phone"], "8 800 555 35 35");
    EXPECT_EQ(own["contact_access"], "owner");
    EXPECT_EQ(own["can_decide_contact"], true);
    EXPECT_FALSE(own.contains("contact_request_status"));

    // The owner (a superuser) sees everything by permission.
    sign_in("owner", test::kOwnerPassword);
    // On a card owned by somebody else the superuser's access is reported as "permission"; on a
    // card of their own it would be "owner", as in the lifecycle test.
    EXPECT_EQ(by_name(ok("list_clients"), "Свой")["contact_access"], "permission");
    EXPECT_EQ(by_name(ok("list_clients"), "Свой")["phone"], "8 800 555 35 35");
}

TEST_F(Clients, AMaskedPhoneKeepsTheNumberOnlyWhenItIsTheMaskThisUserWasShown) {
    std::int64_t boss = owner();
    user_with("anna", {"client:edit"});
    const std::string real = "+7 999 123-45-67";
    struct Case {
        const char* viewer;
        const char* submitted;
        const char* stored;
    };
    // The submitted text is compared with the mask this viewer gets for the stored number. Anna's
    // "…-67" matches and leaves the number alone; "…-68" differs by a digit and is stored
    // literally. The owner was never shown a mask, so the same "…-67" is taken as typed and
    // replaces the number.
    const Case cases[] = {
        {"anna", "+7 (***) ***-**-67", "+7 999 123-45-67"},    // the mask she sees: unchanged
        {"anna", "+7 (***) ***-**-68", "+7 (***) ***-**-68"},  // another mask is a typed number
        {"anna", "*", "*"},
        {"anna", "8 900 000-00-00", "8 900 000-00-00"},
        {"owner", "+7 (***) ***-**-67", "+7 (***) ***-**-67"},  // the owner is shown the number itself
    };
    for (const auto& c : cases) {
        // A new card for each case, so that a number stored by one case does not change the mask
        // in the next, and the revision after one update is 2 each time.
        std::int64_t id = card("Клиент", real, boss);
        sign_in(c.viewer, std::string_view(c.viewer) == "owner" ? test::kOwnerPassword : "pw");
        Json r = update(id, fmt::format(R"({{"full_name":"Клиент","phone":"{}","shop_id":1}})", c.submitted));
        EXPECT_EQ(stored_phone(id), c.stored) << c.viewer << " " << c.submitted;
        EXPECT_EQ(r["revision"], 2);
        EXPECT_EQ(r["phone_hidden"], std::string_view(c.viewer) == "anna");  // the reply is masked as well
    }
}

TEST_F(Clients, AWriteWhoseReplyCannotBeBuiltLeavesNothingBehind) {
    std::int64_t boss = owner();
    user_with("anna", {"client:create", "client:edit"});
    std::int64_t id = card("Клиент", "+7 999 123-45-67", boss);
    sign_in("anna", "pw");
    // The reply names the card's owner; without the column the reply fails, and so must the write.
    // Her rights are still read, so the write itself is let through.
    exec("ALTER TABLE users RENAME COLUMN full_name TO gone");
    // Shows that her permission still works after the rename. The failures below are then database
    // errors, not refusals for lack of rights.
    EXPECT_EQ(ok("check_permission", R"({"codename":"client:create"})"), true);
    auto made = call("create_client", R"({"input":{"full_name":"Новый","phone":"1","shop_id":1}})");
    EXPECT_FALSE(made.ok);
    EXPECT_NE(made.message().find("база данных: "), std::string::npos) << made.message();
    auto changed = call("update_client",
                        fmt::format(R"({{"id":{},"input":{{"full_name":"Другое","phone":"2","shop_id":1}}}})", id));
    EXPECT_FALSE(changed.ok);
    // One card means the created one was rolled back. The old name together with revision 1 shows
    // the same for the update: neither the fields nor the stamp were kept.
    EXPECT_EQ(count("SELECT COUNT(*) FROM clients"), 1);
    EXPECT_EQ(text(fmt::format("SELECT full_name || ' ' || revision FROM clients WHERE id = {}", id)), "Клиент 1");
}

}  // namespace
