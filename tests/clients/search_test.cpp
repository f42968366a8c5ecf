// Phone search and duplicate detection: digits only, the byte order and the limit, names in any
// letter case, and hidden phones that only their whole number finds.
#include "clients_app.h"

#include "clients/search.h"

using namespace tarvik;
using json::Json;

namespace {

// The helpers run a search command as whoever is signed in and join the names found with commas in
// the order of the reply, so one string comparison checks both which cards were found and how they
// are sorted.
class Search : public test::ClientsApp {
protected:
    void SetUp() override {
        ClientsApp::SetUp();
        boss_ = owner();
    }
    std::string by_phone(const std::string& phone) {
        return names(ok("search_clients_by_phone", Json{{"phone", phone}}.dump()));
    }
    std::string duplicates(const Json& args) { return names(ok("find_client_duplicates", args.dump())); }
    std::int64_t boss_ = 0;
};

// Digits of other scripts are dropped like letters, not converted, so a phone written only in them
// has no digits at all.
TEST_F(Search, PhoneDigitsAreTheAsciiDigitsInOrder) {
    const std::pair<const char*, const char*> cases[] = {
        {"+7 (912) 345-67-89", "79123456789"}, {"8 912 345 67 89", "89123456789"}, {"abc", ""},
        {"１２３", ""} /* full-width */,       {"٣٤٥", ""} /* Arabic-Indic */,     {"a1b2", "12"},
    };
    for (auto [text, digits] : cases) EXPECT_EQ(clients::phone_digits(text), digits) << text;
}

TEST_F(Search, ByPhoneDigits) {
    card("Вера", "+7 (495) 111-22-33", boss_);
    card("Анна", "+7 912 345-67-89", boss_);
    card("Борис", "8 912 345-67-89", boss_);
    // Has the same number as Анна and is deleted at once. The search for +79123456789 must then
    // return Анна alone.
    std::int64_t gone = card("Удалённый", "+7 912 345-67-89", boss_);
    ok("delete_client", fmt::format(R"({{"id":{}}})", gone));

    // The digits asked for may stand anywhere in the stored number. 9123456789 lies within both
    // 79123456789 and 89123456789 and finds two cards, while 89123456789 finds only Борис. Input
    // without digits finds nothing, although an empty string is contained in every number.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"нет цифр", ""},
        {"+-()", ""},
        {"912 345 67 89", "Анна,Борис"},  // without the leading 7 or 8
        {"8 (912) 345-67-89", "Борис"},
        {"+79123456789", "Анна"},
        {"1", "Анна,Борис,Вера"},
    };
    for (auto [phone, found] : cases) EXPECT_EQ(by_phone(phone), found) << phone;
    // With the three cards above, 28 phones now contain a 5. The count below shows that the limit
    // works only while kSearchLimit is less than 28.
    for (int i = 0; i < 25; ++i) card(fmt::format("Клиент {:02}", i), "555", boss_);
    Json many = ok("search_clients_by_phone", R"({"phone":"5"})");
    EXPECT_EQ(many.size(), clients::kSearchLimit);
    EXPECT_FALSE(call("search_clients_by_phone", "{}").ok);  // the phone is required
}

// Cards matching the phone or the name are put together in the byte order of their names, where
// small letters follow capitals; that is why "а_на" comes last.
TEST_F(Search, DuplicatesByPhoneOrName) {
    card("Анна Иванова", "+7 912 000", boss_);
    card("ЖАННА", "111", boss_);
    card("Иван", "+7 912 000", boss_);
    card("Оля", "222", boss_);
    card("а_на", "333", boss_);
    struct Case {
        Json args;
        const char* found;
    };
    // A criterion that is null, missing or too short is dropped without spoiling the other: "xx"
    // searches for nothing, and the phone 222 still finds Оля.
    const Case cases[] = {
        {Json::object(), ""},
        {{{"phone", nullptr}, {"name", nullptr}}, ""},
        {{{"name", "  ан  "}}, ""},  // two letters after trimming: no search
        {{{"name", "анна"}}, "Анна Иванова,ЖАННА"},
        {{{"name", "ИВАН"}}, "Анна Иванова,Иван"},
        {{{"phone", "7912000"}, {"name", "Иван"}}, "Анна Иванова,Иван"},  // each once
        {{{"phone", "222"}, {"name", "xx"}}, "Оля"},
        {{{"name", "а_н"}}, "Анна Иванова,ЖАННА,а_на"},  // "_" is any one character
    };
    for (const auto& c : cases) EXPECT_EQ(duplicates(c.args), c.found) << c.args.dump();
}

// The cards differ in why their phone is open or hidden to anna: her own card, a grant in force, a
// revoked grant, or no grant at all.
TEST_F(Search, AHiddenPhoneIsFoundOnlyByItsWholeNumber) {
    std::int64_t anna = user_with("anna", {});
    user_with("denied", {"!client:request_contact"});
    card("Скрытый", "+7 912 345-67-89", boss_);
    std::int64_t granted = card("Открытый", "+7 912 345-67-00", boss_);
    std::int64_t revoked = card("Отозванный", "+7 912 345-67-11", boss_);
    card("Свой анны", "+7 912 345-67-22", anna);
    // {2} is used in both rows, so both grants are anna's and differ only in the card and in
    // revoked_at, which is NULL while the grant is in force.
    exec(
        fmt::format("INSERT INTO client_contact_grants (client_id, user_id, granted_at, revoked_at, source) VALUES "
                    "({0}, {2}, 't', NULL, 'manual'), ({1}, {2}, 't', 't', 'manual')",
                    granted, revoked, anna));
    // Together with Скрытый this makes 26 cards with one number, enough to reach the limit in the
    // exact search at the end.
    for (int i = 0; i < 25; ++i) card(fmt::format("Ещё {:02}", i), "+7 912 345-67-89", boss_);

    struct Case {
        const char* viewer;
        const char* phone;
        const char* found;
    };
    // 912345 is part of every number here, so that search returns just the cards whose phone the
    // viewer may see. The denied user has no grant, and even Открытый needs all eleven digits.
    const Case cases[] = {
        {"anna", "912345", "Открытый,Свой анны"},
        {"anna", "+7 (912) 345-67-11", "Отозванный"},
        {"anna", "9123456711", ""},  // all but the leading digit is still not the number
        {"denied", "912345", ""},
        {"denied", "79123456700", "Открытый"},
    };
    for (const auto& c : cases) {
        // Each row needs its own sign-in, because the viewer decides which phones a fragment can
        // match.
        sign_in(c.viewer, "pw");
        EXPECT_EQ(by_phone(c.phone), c.found) << c.viewer << " " << c.phone;
    }
    // Nobody signed in finds nothing, not even by the whole number.
    ok("logout");
    EXPECT_EQ(call("search_clients_by_phone", R"({"phone":"79123456722"})").message(), "требуется авторизация: требуется вход в систему");
    sign_in("anna", "pw");
    Json exact = ok("search_clients_by_phone", R"({"phone":"79123456789"})");
    EXPECT_EQ(exact.size(), clients::kSearchLimit);
    EXPECT_EQ(exact[0]["phone"], "+7 (***) ***-**-89");
    EXPECT_EQ(exact[0]["phone_hidden"], true);
    // A duplicate found by its name is shown, masked, whatever the phone.
    Json dup = ok("find_client_duplicates", R"({"phone":"912","name":"скрыт"})");
    // 912 brings in the two cards whose phones anna can see, and "скрыт" adds the third by its
    // name. Отозванный matches neither way.
    EXPECT_EQ(names(dup), "Открытый,Свой анны,Скрытый");
    EXPECT_EQ(by_name(dup, "Скрытый")["phone"], "+7 (***) ***-**-89");
}

TEST_F(Search, CompanyDuplicates) {
    for (const char* input : {R"({"name":"ООО Ромашка","inn":"7701"})", R"({"name":"Ромашка-2","phone":"+7 495 1"})",
                              R"({"name":"ИП Иванов","inn":"77 01"})", R"({"name":"Лютик"})"})
        ok("create_company", fmt::format(R"({{"input":{}}})", input));
    struct Case {
        Json args;
        const char* found;
    };
    // Spaces around a tax number are trimmed, but those inside it count: " 7701 " finds "7701" and
    // not "77 01". A blank one searches for nothing. The phone goes by its digits, so 4951 is
    // found within "+7 495 1".
    const Case cases[] = {
        {Json::object(), ""},
        {{{"inn", "   "}}, ""},
        {{{"inn", " 7701 "}}, "ООО Ромашка"},
        {{{"name", "РОМАШ"}}, "ООО Ромашка,Ромашка-2"},
        {{{"phone", "4951"}}, "Ромашка-2"},  // companies without a phone are passed over
        {{{"name", "иванов"}, {"inn", "7701"}}, "ИП Иванов,ООО Ромашка"},
    };
    // Companies keep their name under "name", so the key is passed explicitly.
    for (const auto& c : cases)
        EXPECT_EQ(names(ok("find_company_duplicates", c.args.dump()), "name"), c.found) << c.args.dump();
}

}  // namespace
