// The REST routes of clients, companies and contacts over loopback: tokens and codenames, the
// frame's refusals, masking for the token's user, and the wrapped search replies.
#include "clients_app.h"

using namespace tarvik;
using json::Json;

namespace {

// Each account is known to the tests by its user name, and tokens_ holds one REST token for each,
// so a table row can say who is asking by name alone.
class Rest : public test::ClientsApp {
protected:
    void SetUp() override {
        ClientsApp::SetUp();
        owner();
        // An account with no codenames: what it can still reach is open to whoever holds a valid
        // token.
        user_with("plain", {});
        user_with("clerk", {"client:create", "client:edit", "client:delete"});
        user_with("viewer", {"company:view", "contact:view"});
        // The same codename is granted to the user directly and denied by a role. The table below
        // expects 403 for this user, so the denial must win over the grant.
        std::int64_t denier = user_with("denier", {"company:view"});
        assign(denier, make_role("denies", {"!company:view"}));
        tokens_["owner"] = token_for("owner", test::kOwnerPassword);
        for (const char* name : {"plain", "clerk", "viewer", "denier"}) tokens_[name] = token_for(name, "pw");
        // A token that no sign-in gave out. It takes another path than a missing header: both end
        // in 401, but with different messages.
        tokens_["bogus"] = "not-a-token";
    }
    // Keyed by user name. operator[] adds an empty string for a name it does not know, and rest()
    // sends no Authorization header for an empty token, so a misspelled name in a test shows up as
    // an unexpected 401.
    std::map<std::string, std::string> tokens_;
};

// Sends one request per row and compares the status and, where given, the whole error text. For a
// missing right that text ends in the codename the route asked for, so a route tied to the wrong
// codename fails here even if its status is right.
TEST_F(Rest, TokensAndCodenames) {
    struct Case {
        const char* method;
        const char* target;
        const char* body;  // nullptr: none
        const char* who;   // "": no Authorization header
        int status;
        const char* error;  // checked when not empty
    };
    // No company or contact exists during this test. The rows that name id 1 or 7 therefore also
    // fix an order: 401 and 403 must be decided before the record is looked up, or they would come
    // back as 404.
    const Case cases[] = {
        {"GET", "/api/clients", nullptr, "", 401,
         "требуется авторизация: требуется заголовок Authorization: Bearer <token>"},
        {"GET", "/api/clients", nullptr, "bogus", 401, "требуется авторизация: недействительный или истёкший токен"},
        {"DELETE", "/api/contacts/7", nullptr, "", 401, ""},
        {"GET", "/api/clients", nullptr, "plain", 200, ""},
        {"GET", "/api/clients/search?phone=1", nullptr, "plain", 200, ""},
        {"GET", "/api/clients/duplicates?name=abc", nullptr, "plain", 200, ""},
        {"GET", "/api/companies", nullptr, "plain", 403, "доступ запрещён: company:view"},
        {"GET", "/api/companies", nullptr, "viewer", 200, ""},
        {"GET", "/api/companies", nullptr, "denier", 403, "доступ запрещён: company:view"},
        {"GET", "/api/companies", nullptr, "owner", 200, ""},
        {"POST", "/api/companies", R"({"name":"x"})", "viewer", 403, "доступ запрещён: company:create"},
        {"PUT", "/api/companies/1", R"({"name":"x"})", "viewer", 403, "доступ запрещён: company:edit"},
        {"DELETE", "/api/companies/1", nullptr, "viewer", 403, "доступ запрещён: company:delete"},
        {"GET", "/api/companies/duplicates?name=abc", nullptr, "viewer", 403,
         "доступ запрещён: company:search_duplicates"},
        {"GET", "/api/contacts", nullptr, "plain", 403, "доступ запрещён: contact:view"},
        {"GET", "/api/contacts", nullptr, "viewer", 200, ""},
        {"POST", "/api/contacts", R"({"full_name":"x","company_id":1})", "viewer", 403,
         "доступ запрещён: contact:create"},
        {"PUT", "/api/contacts/1", R"({"full_name":"x","company_id":1})", "viewer", 403,
         "доступ запрещён: contact:edit"},
        {"DELETE", "/api/contacts/1", nullptr, "viewer", 403, "доступ запрещён: contact:delete"},
    };
    for (const auto& c : cases) {
        // A null body becomes nullopt, which is a request without a body and not one with an empty
        // body.
        auto r = rest(c.method, c.target, *c.who ? tokens_[c.who] : "",
                      c.body ? std::optional<std::string_view>(c.body) : std::nullopt);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " as " << c.who << ": " << r.body;
        if (*c.error) {
            EXPECT_EQ(error_of(r), c.error) << c.method << " " << c.target;
        }
    }
    // The refused writes must have left nothing behind. Counts cannot be negative, so a sum of 0
    // means that both tables are empty.
    EXPECT_EQ(count("SELECT COUNT(*) FROM companies") + count("SELECT COUNT(*) FROM contacts"), 0);
}

// The rows with an empty token carry the point of this test: they expect 400, where a route that
// checked the token first would answer 401.
TEST_F(Rest, TheFrameRefusesMalformedInputsBeforeTheToken) {
    test::HttpClient http(rest_port());
    // Sent with the bare client because the request must have a body but no Content-Type. It has
    // no token either, and still gets 415 and not 401.
    auto no_type = http.request("POST", "/api/clients", {}, "{}");
    EXPECT_EQ(no_type.status, 415);
    EXPECT_EQ(no_type.body, "Expected request with `Content-Type: application/json`");
    const std::string& t = tokens_["owner"];
    struct Case {
        const char* method;
        const char* target;
        const char* body;
        std::string token;
        int status;
        // Only the beginning of the reply is compared, so the detail that follows the fixed prefix
        // may change freely.
        const char* starts;
    };
    // Text that is not JSON gives 400, while JSON that parses but does not fit the fields gives
    // 422. An empty "shop_id=" is refused and not read as absent. The companies list takes no
    // shop_id, so there even "abc" is passed over and the reply is a list.
    const Case cases[] = {
        {"PUT", "/api/clients/abc", R"({})", "", 400, "Invalid URL: "},
        {"PUT", "/api/clients/abc", R"({})", t, 400, "Invalid URL: "},
        {"GET", "/api/clients?shop_id=", nullptr, "", 400, "Failed to deserialize query string: "},
        {"GET", "/api/clients?shop_id=1&shop_id=2", nullptr, t, 400,
         "Failed to deserialize query string: duplicate field `shop_id`"},
        {"GET", "/api/clients?company_id=abc", nullptr, t, 400, "Failed to deserialize query string: "},
        {"GET", "/api/contacts?shop_id=x", nullptr, t, 400, "Failed to deserialize query string: "},
        {"GET", "/api/clients/duplicates?phone=1&phone=2", nullptr, t, 400,
         "Failed to deserialize query string: duplicate field `phone`"},
        {"GET", "/api/companies?shop_id=abc", nullptr, t, 200, "["},
        {"POST", "/api/clients", R"({"full_name":"a","full_name":"b"})", t, 422,
         "Failed to deserialize the JSON body into the target type: "},
        {"POST", "/api/companies", R"({"name":null})", t, 422,
         "Failed to deserialize the JSON body into the target type: "},
        {"POST", "/api/contacts", R"({)", "", 400, "Failed to parse the request body as JSON: "},
    };
    for (const auto& c : cases) {
        auto r = rest(c.method, c.target, c.token, c.body ? std::optional<std::string_view>(c.body) : std::nullopt);
        EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
        EXPECT_TRUE(r.body.starts_with(c.starts)) << c.target << ": " << r.body;
    }
    // Well-formed JSON, so only its size can be at fault: 2097152 letters and 11 bytes around them
    // make 2097163, just over 2 MiB.
    std::string big = R"({"note":")" + std::string(2 * 1024 * 1024, 'x') + R"("})";
    EXPECT_EQ(rest("POST", "/api/clients", t, big).status, 413);
}

// Follows one card from creation to deletion as seen by several users. The steps depend on each
// other: the revisions 1 and 2, the new name and the final 404 hold only in this order.
TEST_F(Rest, ClientsAreMaskedForTheTokensUser) {
    const std::string& plain = tokens_["plain"];
    const std::string& clerk = tokens_["clerk"];
    auto refused = rest("POST", "/api/clients", plain, R"({"full_name":"Иван","shop_id":3})");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(error_of(refused), "доступ запрещён: client:create");
    // The clerk has the right, so the request gets as far as the check of the name. An absent name
    // is answered by that check with 400, not by the JSON reader with 422.
    auto invalid = rest("POST", "/api/clients", clerk, "{}");
    EXPECT_EQ(invalid.status, 400);
    EXPECT_EQ(error_of(invalid), "имя клиента обязательно");

    // The token's user owns the card made over REST and sees its phone; anyone else does not.
    auto made = rest("POST", "/api/clients", tokens_["owner"],
                     R"({"full_name":"Иван","phone":"+7 912 345-67-89","shop_id":3})");
    // Stops the test on failure, since the id used in all later steps is read from this reply.
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(*made.header("Content-Type"), "application/json");
    Json c = body_of(made);
    EXPECT_EQ(c["created_by_id"], owner());
    EXPECT_EQ(c["contact_access"], "owner");
    EXPECT_EQ(c["phone"], "+7 912 345-67-89");
    EXPECT_EQ(c["phone_hidden"], false);
    EXPECT_EQ(c["revision"], 1);
    std::int64_t id = c["id"];
    // The same card read by a user without access to its phone: of the digits only the country
    // code and the last two, 89, stay readable.
    EXPECT_EQ(by_name(body_of(rest("GET", "/api/clients", plain)), "Иван")["phone"], "+7 (***) ***-**-89");
    // A second card, in shop 4, gives the shop filter below something to leave out.
    card("Другой", "555", std::nullopt, 4);

    EXPECT_EQ(names(body_of(rest("GET", "/api/clients", plain))), "Другой,Иван");
    EXPECT_EQ(names(body_of(rest("GET", "/api/clients?shop_id=3", plain))), "Иван");
    // Unlike shop_id, company_id does not narrow this list: neither card belongs to company 5, yet
    // both come back.
    EXPECT_EQ(names(body_of(rest("GET", "/api/clients?company_id=5", plain))), "Другой,Иван");
    EXPECT_EQ(by_name(body_of(rest("GET", "/api/clients", tokens_["owner"])), "Иван")["phone"], "+7 912 345-67-89");

    // The masked phone this user was shown keeps the number; without the right nothing changes.
    std::string target = fmt::format("/api/clients/{}", id);
    // Sent twice, first by a user without the right and then by the clerk, so that the right alone
    // makes the difference between the two replies.
    const std::string change = R"({"full_name":"Иван И.","phone":"+7 (***) ***-**-89","shop_id":3})";
    EXPECT_EQ(rest("PUT", target, plain, change).status, 403);
    // The revision is still 1, so the refused change did not touch the row.
    EXPECT_EQ(body_of(rest("GET", "/api/clients?shop_id=3", plain))[0]["revision"], 1);
    auto kept = rest("PUT", target, clerk, change);
    ASSERT_EQ(kept.status, 200) << kept.body;
    EXPECT_EQ(body_of(kept)["revision"], 2);
    // Read from the database, because the clerk does not own the card and a reply would show its
    // phone masked. Had the mask been stored as text, the number would be lost.
    EXPECT_EQ(text(fmt::format("SELECT phone FROM clients WHERE id = {}", id)), "+7 912 345-67-89");
    // The body is complete and the right is there, so only the missing row can explain the 404.
    EXPECT_EQ(rest("PUT", "/api/clients/999", clerk, R"({"full_name":"x","phone":"1","shop_id":1})").status, 404);

    // The search routes wrap their lists in "results", members in ascending order of name.
    auto none = rest("GET", "/api/clients/search", plain);
    EXPECT_EQ(none.body, R"({"results":[]})");
    // An unknown parameter is ignored, which leaves a search without a phone, and that finds
    // nothing.
    EXPECT_EQ(rest("GET", "/api/clients/search?other=1", plain).body, R"({"results":[]})");
    EXPECT_EQ(rest("GET", "/api/clients/search?phone=912", plain).body, R"({"results":[]})");  // hidden
    // In a query %2B stands for "+" and a bare "+" for a space, so this asks for "+7 912 345 67
    // 89". Its digits are the whole number, 79123456789, which finds the card that the fragment
    // 912 did not; the phone still comes back masked.
    auto found = rest("GET", "/api/clients/search?phone=%2B7+912+345+67+89", plain);
    // Compared as raw text because the order of members is part of what is checked.
    EXPECT_TRUE(found.body.starts_with(R"({"results":[{"can_decide_contact":false,"company_id":null,)")) << found.body;
    EXPECT_EQ(body_of(found)["results"][0]["phone"], "+7 (***) ***-**-89");
    // The escapes spell "ива" in lower case, which finds the card under the name it got from the
    // change above.
    auto dup = body_of(rest("GET", "/api/clients/duplicates?name=%D0%B8%D0%B2%D0%B0", tokens_["owner"]));
    EXPECT_EQ(names(dup["results"]), "Иван И.");

    // Tried while the card still exists, so the 403 comes from the missing right. The second
    // delete by the clerk then finds no row, and its 404 names the table and the id.
    EXPECT_EQ(rest("DELETE", target, plain).status, 403);
    auto deleted = rest("DELETE", target, clerk);
    EXPECT_EQ(deleted.status, 204);
    EXPECT_EQ(deleted.body, "");
    auto again = rest("DELETE", target, clerk);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(error_of(again), fmt::format("не найдено: запись в clients не найдена: {}", id));

    // Its creator sees the phone of a card made over REST without asking for it.
    Json mine = body_of(
        rest("POST", "/api/clients", clerk, R"({"full_name":"Свой","phone":"+7 900 111-22-33","shop_id":3})"));
    EXPECT_EQ(mine["phone"], "+7 900 111-22-33");
    // The list agrees with the reply to the creation: the phone stays open to its creator in later
    // requests too.
    EXPECT_EQ(by_name(body_of(rest("GET", "/api/clients", clerk)), "Свой")["phone"], "+7 900 111-22-33");
}

// Runs with the owner's token throughout, so rights play no part and each refusal comes from the
// data.
TEST_F(Rest, CompaniesAndContacts) {
    const std::string& t = tokens_["owner"];
    EXPECT_EQ(rest("GET", "/api/companies", t).body, "[]");
    auto made = rest("POST", "/api/companies", t, R"({"name":"Ромашка","inn":"7701"})");
    ASSERT_EQ(made.status, 201) << made.body;
    std::int64_t id = body_of(made)["id"];
    // Only the tax number repeats; the names differ. The refusal leaves a single company, which
    // the duplicate search below relies on.
    auto clash = rest("POST", "/api/companies", t, R"({"name":"Другая","inn":"7701"})");
    EXPECT_EQ(clash.status, 400);
    EXPECT_EQ(error_of(clash), "компания с таким ИНН уже существует");
    // The body is an array, whose members fill the fields by position, so this one gives the name
    // and nothing else. A change replaces the whole card: the tax number left out here becomes
    // null and does not stay 7701.
    auto changed = rest("PUT", fmt::format("/api/companies/{}", id), t, R"(["Ромашка 2"])");
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(body_of(changed)["revision"], 2);
    EXPECT_TRUE(body_of(changed)["inn"].is_null());
    // The escapes spell "ром", which matches "Ромашка 2" in spite of the capital letter.
    auto dup = body_of(rest("GET", "/api/companies/duplicates?name=%D1%80%D0%BE%D0%BC", t));
    EXPECT_EQ(dup["results"].size(), 1u);
    EXPECT_EQ(dup["results"][0].begin().key(), "actual_address");  // members in order of name

    // Doubled braces are fmt's way to write a single one; only the innermost pair takes the id.
    auto person = rest("POST", "/api/contacts", t, fmt::format(R"({{"full_name":"Анна","company_id":{}}})", id));
    ASSERT_EQ(person.status, 201) << person.body;
    std::int64_t cid = body_of(person)["id"];
    // No company 99 exists, yet the contact is accepted. The reply is not looked at here; the list
    // two lines down shows that Борис was saved.
    rest("POST", "/api/contacts", t, R"({"full_name":"Борис","company_id":99})");
    EXPECT_EQ(names(body_of(rest("GET", fmt::format("/api/contacts?company_id={}", id), t))), "Анна");
    // shop_id is read but does not narrow the contacts, while company_id above does.
    EXPECT_EQ(names(body_of(rest("GET", "/api/contacts?shop_id=1", t))), "Анна,Борис");
    EXPECT_EQ(rest("PUT", "/api/contacts/999", t, R"({"full_name":"x","company_id":1})").status, 404);
    std::string target = fmt::format("/api/contacts/{}", cid);
    EXPECT_EQ(rest("DELETE", target, t).status, 204);
    auto again = rest("DELETE", target, t);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(error_of(again), fmt::format("не найдено: запись в contacts не найдена: {}", cid));
    // Анна, the one contact of this company, is already deleted, so this shows nothing about
    // deleting a company that still has contacts.
    EXPECT_EQ(rest("DELETE", fmt::format("/api/companies/{}", id), t).status, 204);
    EXPECT_EQ(rest("GET", "/api/companies", t).body, "[]");
}

}  // namespace
