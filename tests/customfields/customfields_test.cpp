// Custom field definitions and values through the commands and the REST routes over a real
// database: the input checks and defaults, uniqueness, the list order, each type's value check,
// conversion on reading, the all-or-nothing save, the codename on both roads.
#include <fmt/format.h>

#include "catalog/catalog_app.h"

using namespace tarvik;
using json::Json;

namespace {

// Fixture that calls owner() once the base set-up is done, so the tests can define fields without
// signing in first. field and values_of serve calls that are expected to succeed, while set_values
// hands back the raw reply so that a test can also examine a refusal.
class CustomFields : public test::CatalogApp {
protected:
    void SetUp() override {
        CatalogApp::SetUp();
        owner();
    }
    // A definition made through the command; its id.
    std::int64_t field(const Json& input) { return made("create_custom_field", input.dump()); }
    // values maps field names to texts, whatever the type of the field. A braced list of pairs
    // that each begin with a string becomes a JSON object, which is how the callers write it.
    test::CommandReply set_values(const std::string& type, std::int64_t id, const Json& values) {
        return call("set_custom_field_values", Json{{"entityType", type}, {"entityId", id}, {"values", values}}.dump());
    }
    Json values_of(const std::string& type, std::int64_t id) {
        return ok("get_custom_field_values", Json{{"entityType", type}, {"entityId", id}}.dump());
    }
    // Joins the names in list order, so a single comparison checks both which fields came and
    // their sequence. An empty list gives an empty string.
    std::string names(const Json& list) {
        std::string out;
        for (const auto& f : list) out += (out.empty() ? "" : ",") + f["field_name"].get<std::string>();
        return out;
    }
};

TEST_F(CustomFields, TheOrderFieldsExistFromSetup) {
    // Nothing in this test makes the two fields: they are in the table once set-up has ended. That
    // is why tests that count on an empty table delete all definitions first.
    Json list = ok("list_custom_fields", R"({"entityType":"order"})");
    ASSERT_EQ(names(list), "floor,has_lift");
    EXPECT_EQ(list[0]["field_type"], "number");
    EXPECT_EQ(list[0]["field_label"], "Этаж");
    EXPECT_EQ(list[0]["sort_order"], 900);
    EXPECT_EQ(list[1]["field_type"], "boolean");
    EXPECT_EQ(list[1]["field_label"], "Лифт");
    EXPECT_EQ(list[1]["is_active"], true);

    // A user who may not define fields still saves an order's floor and lift, with the order's
    // own rights.
    user_with("seller", {"order:view", "order:edit"});
    ok("logout");
    sign_in("seller", "pw");
    EXPECT_TRUE(set_values("order", 5, {{"floor", "3"}, {"has_lift", "true"}}).ok);
    Json v = values_of("order", 5);
    // Values go in as text and come back typed: "3" as the number 3.0 and "true" as a boolean.
    EXPECT_EQ(v["floor"]["value"], 3.0);
    EXPECT_EQ(v["has_lift"]["value"], true);
    // The name is valid and not taken, so the refusal comes from the missing right. Saving values
    // and defining fields are separate rights.
    EXPECT_FALSE(call("create_custom_field", R"({"input":{"field_name":"x"}})").ok);
}

TEST_F(CustomFields, ADefinitionTakesItsDefaultsAndIsReadBackAsStored) {
    // Only field_name is given, and the unknown key "color" is ignored, so the values checked
    // below are defaults.
    Json f = ok("create_custom_field", R"({"input":{"field_name":"extra","color":"red"}})");
    // The comparison includes the sequence of the keys, which the command gives in the record's
    // own order; the REST route gives them sorted.
    EXPECT_EQ(keys(f), (std::vector<std::string>{"id", "entity_type", "field_name", "field_label", "field_type",
                                                 "is_required", "default_value", "validation_regex",
                                                 "validation_error_message", "options", "placeholder", "sort_order",
                                                 "is_active", "created_at", "updated_at"}));
    EXPECT_EQ(f["entity_type"], "order");
    EXPECT_EQ(f["field_type"], "string");
    EXPECT_EQ(f["field_label"], "");
    EXPECT_EQ(f["options"], Json::array());
    EXPECT_EQ(f["is_active"], true);
    EXPECT_EQ(f["is_required"], false);
    // A new definition gets the same time in both columns.
    EXPECT_EQ(f["created_at"], f["updated_at"]);
    // No options are stored as the text of an empty array, not as NULL.
    EXPECT_EQ(text(fmt::format("SELECT options FROM custom_fields WHERE id = {}", f["id"].get<std::int64_t>())), "[]");

    // Options are kept as one compact array text, escaping included.
    std::int64_t id = field({{"field_name", "colour"}, {"field_type", "select"}, {"options", {"a", "b\"c"}}});
    EXPECT_EQ(text(fmt::format("SELECT options FROM custom_fields WHERE id = {}", id)), R"(["a","b\"c"])");
    // An update replaces every field and keeps the creation time.
    exec(fmt::format("UPDATE custom_fields SET created_at = 'then', updated_at = 'then' WHERE id = {}", id));
    // The input leaves out field_type and options, so they return to "string" and an empty list
    // instead of keeping "select" and its two choices. A caller who wants to change one field must
    // send all the others along.
    Json u = ok("update_custom_field", Json{{"id", id}, {"input", {{"field_name", "colour"}, {"is_active", false}}}}.dump());
    EXPECT_EQ(u["options"], Json::array());
    EXPECT_EQ(u["field_type"], "string");
    EXPECT_EQ(u["is_active"], false);
    // "then" is only a marker put in by the statement above: it must survive in created_at and be
    // replaced in updated_at.
    EXPECT_EQ(u["created_at"], "then");
    EXPECT_NE(u["updated_at"], "then");
    // A stored options text that is no array of texts reads as none.
    exec(fmt::format("UPDATE custom_fields SET options = '{{\"x\":1}}' WHERE id = {}", id));
    EXPECT_EQ(ok("list_custom_fields", R"({"entityType":"order"})")[3]["options"], Json::array());
}

TEST_F(CustomFields, InputChecksAndTheirMessages) {
    // The text, and the code with the param the page composes it from: a name that is given
    // but not an internal one is named back rather than called missing.
    struct Case {
        const char* input;
        const char* message;
        const char* code;
        const char* param = nullptr;  // name=value
    };
    // Begins with the closing quotation mark, so an expected text is the opening words, the
    // refused name and then this tail.
    const char* kNameRule = "»: только строчные латинские буквы, цифры и «_», первой — буква";
    // These strings must outlive the table below, which keeps only the pointers from c_str().
    const std::string bad_1st = std::string("имя поля «1st") + kNameRule, bad_floor = std::string("имя поля «Floor") + kNameRule,
                      bad_etazh = std::string("имя поля «этаж") + kNameRule, bad_size = std::string("имя поля «Größe") + kNameRule,
                      bad_dash = std::string("имя поля «a-b") + kNameRule, bad_space = std::string("имя поля «a b") + kNameRule;
    // Each input breaks one rule. Entity and field types are matched exactly, so "Order" and "
    // order" are unknown, while an empty entity_type counts as missing. Names take only the
    // letters a to z: "этаж" and "Größe" are refused just as "a-b" is. The last case fails without
    // any bad input, because entity_type defaults to "order" and set-up has already made "floor"
    // there.
    const Case cases[] = {
        {"{}", "имя поля обязательно", "field.required", "field=field_name"},
        {R"({"field_name":"a","entity_type":""})", "тип сущности обязательно", "field.required", "field=entity_type"},
        {R"({"field_name":"a","entity_type":"Order"})", "неизвестный тип сущности «Order»", "customfield.bad_entity", "value=Order"},
        {R"({"field_name":"a","entity_type":" order"})", "неизвестный тип сущности « order»", "customfield.bad_entity", "value= order"},
        {R"({"field_name":"a","field_type":"String"})", "неизвестный тип поля «String»", "customfield.bad_type", "value=String"},
        {R"({"field_name":"1st"})", bad_1st.c_str(), "customfield.bad_name", "name=1st"},
        {R"({"field_name":"Floor"})", bad_floor.c_str(), "customfield.bad_name", "name=Floor"},
        {R"({"field_name":"этаж"})", bad_etazh.c_str(), "customfield.bad_name", "name=этаж"},
        {R"({"field_name":"Größe"})", bad_size.c_str(), "customfield.bad_name", "name=Größe"},
        {R"({"field_name":"a-b"})", bad_dash.c_str(), "customfield.bad_name", "name=a-b"},
        {R"({"field_name":"a b"})", bad_space.c_str(), "customfield.bad_name", "name=a b"},
        {R"({"field_name":"floor"})", "поле уже существует", "customfield.exists"},  // the order's own floor
    };
    for (const auto& c : cases) {
        // The cases hold the bare input, without the outer "input" key that the direct calls to
        // the command write out.
        auto r = create("create_custom_field", c.input);
        EXPECT_FALSE(r.ok) << c.input;
        EXPECT_EQ(r.message(), c.message) << c.input;
        // The empty default turns a missing code into a failed comparison that shows the input.
        EXPECT_EQ(r.value.value("code", ""), c.code) << c.input;
        if (c.param) {
            std::string_view p = c.param;
            // The split is at the first "=", and the rest is taken as it stands: "value= order"
            // gives the key "value" and the text " order" with its leading space.
            auto eq = p.find('=');
            EXPECT_EQ(r.value["params"].value(std::string(p.substr(0, eq)), ""), p.substr(eq + 1)) << c.input;
        }
    }
    // The shortest name is one letter; digits and underscores may follow in any number, even at
    // the end.
    for (const char* name : {"a", "a_1", "x__"}) field({{"field_name", name}});
    // The same name was refused for an order just above, so names have to be unique only within
    // one entity type.
    field({{"field_name", "floor"}, {"entity_type", "lead"}});
    // A null member refuses the whole input.
    EXPECT_FALSE(create("create_custom_field", R"({"field_name":"b","default_value":null})").ok);

    std::int64_t a = field({{"field_name", "renamed"}});
    // "a_1" was made in the loop above. Uniqueness binds an update as well as a creation, so a
    // field cannot be renamed onto another one.
    auto clash = update("update_custom_field", a, R"({"field_name":"a_1"})");
    EXPECT_EQ(clash.message(), "поле уже существует");
    EXPECT_EQ(update("update_custom_field", 4242, R"({"field_name":"z"})").message(), "не найдено: поле не найдено: 4242");
    // The input is checked before the row is looked up: id 4242 does not exist here either, yet
    // the message is about the type.
    EXPECT_EQ(update("update_custom_field", 4242, R"({"field_name":"z","field_type":"x"})").message(),
              "неизвестный тип поля «x»");
    EXPECT_EQ(remove("delete_custom_field", 4242).message(), "не найдено: поле не найдено: 4242");
}

TEST_F(CustomFields, TheListIsOrderedBySortOrderThenIdAndFilteredByEntity) {
    // This removes "floor" and "has_lift" as well, so the lists below hold just the three fields
    // made here.
    exec("DELETE FROM custom_fields");
    std::int64_t x = field({{"field_name", "x"}, {"entity_type", "lead"}, {"sort_order", 5}});
    std::int64_t y = field({{"field_name", "y"}, {"entity_type", "lead"}, {"sort_order", -1}, {"is_active", false}});
    std::int64_t z = field({{"field_name", "z"}, {"entity_type", "client"}, {"sort_order", 5}});
    (void)x, (void)y, (void)z;
    // y comes first with -1, although it was made second and is inactive. x and z share 5, so the
    // lower id decides between them.
    EXPECT_EQ(names(ok("list_custom_fields")), "y,x,z");
    // An empty entity type means no filter, the same as leaving it out. An unknown one, such as
    // "orders" below, is no error here and matches nothing.
    EXPECT_EQ(names(ok("list_custom_fields", R"({"entityType":""})")), "y,x,z");
    EXPECT_EQ(names(ok("list_custom_fields", R"({"entityType":"lead"})")), "y,x");
    EXPECT_EQ(ok("list_custom_fields", R"({"entityType":"orders"})"), Json::array());
}

TEST_F(CustomFields, EachTypeChecksItsValue) {
    exec("DELETE FROM custom_fields");
    // One field for each rule. s0 is a select without choices. r looks for a digit anywhere in the
    // value, while ra is anchored at both ends and brings its own message. rb holds a pattern that
    // cannot compile: the definition is still accepted, and the fault is reported only when a
    // value is checked against it.
    const std::pair<const char*, Json> defs[] = {
        {"d", {{"field_type", "date"}}},
        {"e", {{"field_type", "email"}}},
        {"p", {{"field_type", "phone"}}},
        {"n", {{"field_type", "number"}}},
        {"s", {{"field_type", "select"}, {"options", {"red", "blue"}}}},
        {"s0", {{"field_type", "select"}}},
        {"b", {{"field_type", "boolean"}}},
        {"m", {{"field_type", "multiselect"}, {"options", {"red", "blue"}}}},
        {"r", {{"validation_regex", "[0-9]"}}},
        {"ra", {{"validation_regex", "^[0-9]+$"}, {"validation_error_message", "только цифры"}}},
        {"rb", {{"validation_regex", "("}}},
        {"req", {{"is_required", true}, {"validation_regex", "^x$"}}},
    };
    for (const auto& [name, extra] : defs) {
        // The table is const, so a copy takes the name and the entity. Each entry holds only what
        // differs from the defaults, which make r, ra, rb and req plain string fields.
        Json in = extra;
        in["field_name"] = name;
        in["entity_type"] = "client";
        field(in);
    }
    struct Case {
        const char* field;
        const char* value;
        const char* message;  // "" when it passes
    };
    // A date must exist in the calendar, not only fit the shape, so 30 February fails. A phone
    // passes with +7 or 8 and ten more digits, whatever the spaces and brackets; ten digits alone
    // fail, and so do eleven that begin with 9. A number may have spaces around it or an exponent,
    // but no comma, and infinity and NaN are refused. A multiselect value is the text of a JSON
    // array of strings with at least one entry. The blank check comes before the others, so rb
    // accepts an empty value in spite of its broken pattern.
    const Case cases[] = {
        {"d", "2025-02-28", ""},
        {"d", "2025-02-30", "формат даты: ГГГГ-ММ-ДД"},
        {"d", "28.02.2025", "формат даты: ГГГГ-ММ-ДД"},
        {"e", "a.b@shop.ru", ""},
        {"e", "a@b", "некорректный e-mail"},
        {"p", "+7 (912) 345-67-89", ""},
        {"p", "8 912 345 67 89", ""},
        {"p", "912 345 67 89", "некорректный телефон"},
        {"p", "9 912 345 67 89", "некорректный телефон"},
        {"n", "2.5", ""},
        {"n", " 42 ", ""},
        {"n", "-1e3", ""},
        {"n", "2,5", "должно быть числом"},
        {"n", "inf", "должно быть числом"},
        {"n", "NaN", "должно быть числом"},
        {"s", "red", ""},
        {"s", "Red", "значение не входит в список вариантов"},
        {"s0", "x", "значение не входит в список вариантов"},
        {"b", "True", ""},
        {"b", "yes", "должно быть True/False"},
        {"m", R"(["red","blue"])", ""},
        {"m", "[]", "выберите хотя бы один вариант"},
        {"m", "[1,2]", "выберите хотя бы один вариант"},
        {"m", R"(["red"] x)", "выберите хотя бы один вариант"},
        {"m", R"(["red","z"])", "значение «z» не входит в список вариантов"},
        {"r", "a1b", ""},
        {"ra", "a1b", "только цифры"},
        {"ra", "123", ""},
        {"rb", "x", "некорректный validation_regex"},
        {"req", "  ", "обязательно для заполнения"},
        {"req", "y", "не соответствует формату"},
        {"d", "   ", ""},  // optional and blank: no check at all
        {"rb", "", ""},
    };
    for (const auto& c : cases) {
        auto r = set_values("client", 1, {{c.field, c.value}});
        if (*c.message) {
            EXPECT_FALSE(r.ok) << c.field << "=" << c.value;
            // The reply puts the field's name before the reason, so the table holds only the
            // reason.
            EXPECT_EQ(r.message(), fmt::format("{}: {}", c.field, c.message)) << c.value;
        } else {
            EXPECT_TRUE(r.ok) << c.field << "=" << c.value << ": " << r.message();
        }
    }
    // A pattern that could take exponential time elsewhere runs in linear time here.
    std::int64_t slow = field({{"field_name", "slow"}, {"entity_type", "client"}, {"validation_regex", "^(a+)+$"}});
    (void)slow;
    // The final "!" spoils the match after 5000 letters. A backtracking engine would then try the
    // ways to split the run between the two nested pluses, and their number doubles with each
    // letter. Only the refusal is asserted; exponential time would show as a test that does not
    // finish.
    EXPECT_FALSE(set_values("client", 1, {{"slow", std::string(5000, 'a') + "!"}}).ok);
    // An over-long pattern is refused rather than compiled.
    field({{"field_name", "long"}, {"entity_type", "client"}, {"validation_regex", std::string(2000, 'a')}});
    // The pattern itself is well formed, yet it gets the message of one that cannot compile, not
    // the one for a value that does not match.
    EXPECT_EQ(set_values("client", 1, {{"long", "a"}}).message(), "long: некорректный validation_regex");
}

TEST_F(CustomFields, ValuesReadBackByTypeWithDefaults) {
    exec("DELETE FROM custom_fields");
    field({{"field_name", "b"}, {"entity_type", "product"}, {"field_type", "boolean"}, {"field_label", "Б"}});
    field({{"field_name", "n"}, {"entity_type", "product"}, {"field_type", "number"}, {"default_value", "7"}});
    field({{"field_name", "m"}, {"entity_type", "product"}, {"field_type", "multiselect"}});
    field({{"field_name", "t"}, {"entity_type", "product"}, {"default_value", "—"}, {"is_active", false}});
    Json fresh = values_of("product", 9);
    // The fields come in order of their names, not of their creation, which was b, n, m, t. With
    // nothing stored, the default is converted by type, so "7" becomes 7.0; without a default the
    // value is an empty text even for a boolean or a multiselect. The inactive t is included.
    EXPECT_EQ(fresh.dump(), R"({"b":{"label":"Б","type":"boolean","value":""},"m":{"label":"","type":"multiselect","value":""},)"
                            R"("n":{"label":"","type":"number","value":7.0},"t":{"label":"","type":"string","value":"—"}})");
    struct Case {
        const char* field;
        const char* stored;
        Json value;
    };
    // These texts go straight into the table, past the value check, so reading must cope with what
    // saving would refuse. Text that fits the type is converted, and other text comes back
    // unchanged: "yes", "2,5", and " 5" with its space. JSON has no infinity, so "inf" gives null.
    // For a multiselect other JSON is passed on as well, such as the object with "k".
    const Case cases[] = {
        {"b", "1", true},  {"b", "True", true}, {"b", "0", false},     {"b", "false", false}, {"b", "yes", "yes"},
        {"n", "2.5", 2.5}, {"n", "3", 3.0},     {"n", "inf", nullptr}, {"n", "2,5", "2,5"},   {"n", " 5", " 5"},
        {"m", R"(["a"])", Json::array({"a"})},  {"m", R"({"k":1})", {{"k", 1}}},              {"m", "x", "x"},
    };
    for (const auto& c : cases) {
        // The conflict clause lets each case overwrite the value an earlier one left for the same
        // field. The text is placed between single quotes without escaping, so a stored value in
        // the table above must not contain one.
        exec(fmt::format("INSERT INTO custom_field_values (custom_field_id, entity_type, entity_id, value) "
                         "SELECT id, 'product', 9, '{}' FROM custom_fields WHERE field_name = '{}' "
                         "ON CONFLICT DO UPDATE SET value = excluded.value",
                         c.stored, c.field));
        EXPECT_EQ(values_of("product", 9)[c.field]["value"], c.value) << c.field << "=" << c.stored;
    }
    // An inactive field is still read but takes no value.
    EXPECT_EQ(set_values("product", 9, {{"t", "x"}}).message(), "поле не найдено: t");
    // "warehouse" is a known kind of record without any fields here, so the answer is an empty
    // object. An unknown kind, such as "orders" in the next test, is an error.
    EXPECT_EQ(values_of("warehouse", 9), Json::object());
}

TEST_F(CustomFields, ASetIsCheckedWholeThenWrittenAtOnce) {
    exec("DELETE FROM custom_fields");
    field({{"field_name", "a"}, {"entity_type", "client"}});
    field({{"field_name", "n"}, {"entity_type", "client"}, {"field_type", "number"}});
    auto rows = [&] { return count("SELECT COUNT(*) FROM custom_field_values"); };
    // The value for a is valid and only n fails. Had a been written before n was checked, the
    // count below would be 1.
    EXPECT_FALSE(set_values("client", 3, {{"a", "kept?"}, {"n", "abc"}}).ok);
    EXPECT_EQ(rows(), 0);
    // A name without a definition refuses the whole set too, although the value for a is good.
    EXPECT_EQ(set_values("client", 3, {{"a", "x"}, {"zz", "1"}}).message(), "поле не найдено: zz");
    EXPECT_EQ(rows(), 0);
    // An empty set is a valid request that writes nothing; the count of one further down depends
    // on that.
    EXPECT_TRUE(set_values("client", 3, Json::object()).ok);
    EXPECT_TRUE(set_values("client", 3, {{"a", " x "}}).ok);
    // The same save again must replace the row and not add a second one.
    EXPECT_TRUE(set_values("client", 3, {{"a", " x "}}).ok);
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(values_of("client", 3)["a"]["value"], " x ");  // stored as sent
    // Only the five kinds of record hold values; a user must be signed in.
    EXPECT_EQ(set_values("", 3, {{"a", "x"}}).message(), "тип сущности обязательно");
    EXPECT_EQ(call("get_custom_field_values", R"({"entityType":"orders","entityId":3})").message(),
              "тип сущности обязательно");
    // Removing a definition removes its values.
    ok("delete_custom_field", fmt::format(R"({{"id":{}}})", text("SELECT id FROM custom_fields WHERE field_name = 'a'")));
    // The only stored value belonged to a, since the one for n was refused, so the table is empty
    // again.
    EXPECT_EQ(rows(), 0);
    ok("logout");
    // n is still defined and "1" is a valid number, so the refusal comes from the missing sign-in
    // and not from the input.
    EXPECT_FALSE(set_values("client", 3, {{"n", "1"}}).ok);
    EXPECT_FALSE(call("get_custom_field_values", R"({"entityType":"client","entityId":3})").ok);
    EXPECT_EQ(call("list_custom_fields").message(), "требуется авторизация: требуется вход в систему");  // and for anybody signed in
}

TEST_F(CustomFields, AUserWithoutTheCodenameListsButCannotChange) {
    // Made while the owner is signed in. After the change of user below, the same commands run for
    // someone with no codenames.
    std::int64_t id = field({{"field_name", "keep"}});
    user_with("plain", {});
    ok("logout");
    sign_in("plain", "pw");
    EXPECT_TRUE(call("list_custom_fields").ok);
    // The calls in the braces run from left to right before the first check. The names are valid
    // and the id exists, so the missing codename is the only ground for a refusal.
    for (auto r : {create("create_custom_field", R"({"field_name":"x"})"),
                   update("update_custom_field", id, R"({"field_name":"y"})"), remove("delete_custom_field", id)}) {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message(), "доступ запрещён: admin:custom_fields");
    }
    // The message alone would not prove that nothing happened: the row must still be there, under
    // its old name.
    EXPECT_EQ(text(fmt::format("SELECT field_name FROM custom_fields WHERE id = {}", id)), "keep");
}

// Adds REST tokens for three users: the owner, "plain" without codenames and "clerk" with
// client:edit alone. The users are made first, while the owner is still signed in, because a REST
// sign-in takes over the desktop session. A test here that then uses commands has to sign in
// again.
class CustomFieldsRest : public CustomFields {
protected:
    void SetUp() override {
        CustomFields::SetUp();
        user_with("plain", {});
        user_with("clerk", {"client:edit"});
        admin_ = token_for("owner", test::kOwnerPassword);
        plain_ = token_for("plain", "pw");
        clerk_ = token_for("clerk", "pw");
    }
    std::string admin_, plain_, clerk_;
};

TEST_F(CustomFieldsRest, RoutesStatusesAndBodies) {
    auto created = rest("POST", "/api/custom-fields", admin_, R"({"field_name":"extra_phone","field_type":"phone","entity_type":"client"})");
    ASSERT_EQ(created.status, 201) << created.body;
    Json f = body_of(created);
    ASSERT_TRUE(f.contains("field"));
    // Over REST the keys of a field are sorted, while the command returns them in the record's own
    // order.
    std::vector<std::string> sorted = keys(f["field"]);
    EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end())) << created.body;
    const std::int64_t id = f["field"]["id"];

    struct Case {
        const char* method;
        std::string target;
        const char* body;
        const std::string* token;
        int status;
        const char* starts;  // the body begins with this
    };
    // An empty token stands for a caller who is not signed in. The table keeps only the addresses
    // of the tokens, so this string has to live as long as the table does.
    const std::string none;
    const std::string put_target = fmt::format("/api/custom-fields/{}", id);
    // The order matters: the update sets the label that the later GET shows, the clerk's save
    // needs the field to exist, and the second delete by the owner finds nothing and gets 404.
    // Broken JSON gives 400 even without a token, while a well-formed body without one gives 401.
    // An empty set of values still needs the edit right of its entity, as "plain" finds with
    // product. The same user may read the client's values but not the lead's, which need
    // lead:view.
    const Case cases[] = {
        {"GET", "/api/custom-fields", nullptr, &none, 401, "{\"error\""},
        {"GET", "/api/custom-fields?entity_type=client", nullptr, &plain_, 200, "{\"results\":[{\"created_at\""},
        {"GET", "/api/custom-fields?entity_type=lead", nullptr, &plain_, 200, "{\"results\":[]}"},
        {"GET", "/api/custom-fields?entity_type=a&entity_type=b", nullptr, &plain_, 400, "Failed to deserialize query string: "},
        {"POST", "/api/custom-fields", "{}", &admin_, 400, "{\"error\":\"имя поля обязательно\""},
        {"POST", "/api/custom-fields", R"({"field_name":"x"})", &plain_, 403, "{\"error\":\"доступ запрещён"},
        {"POST", "/api/custom-fields", R"({"field_name":1})", &admin_, 422, "Failed to deserialize the JSON body"},
        {"PUT", "/api/custom-fields/abc", "{}", &admin_, 400, "Invalid URL: "},
        {"PUT", put_target, R"({"field_name":"extra_phone","entity_type":"client","field_type":"phone","field_label":"Тел."})", &admin_, 200,
         "{\"field\":{\"created_at\""},
        {"PUT", "/api/custom-fields/99999", R"({"field_name":"q"})", &admin_, 404, "{\"error\":\"не найдено: поле не найдено: 99999\""},
        {"GET", "/api/custom-fields/values/client/4", nullptr, &plain_, 200, "{\"extra_phone\":{\"label\":\"Тел.\""},
        {"GET", "/api/custom-fields/values/lead/4", nullptr, &plain_, 403, "{\"error\":\"доступ запрещён: lead:view\""},
        {"PUT", "/api/custom-fields/values/product/4", "{}", &plain_, 403,
         "{\"error\":\"доступ запрещён: product:edit\""},
        {"PUT", "/api/custom-fields/values/client/4", R"({"extra_phone":"+7 912 000 00 00"})", &plain_, 403,
         "{\"error\":\"доступ запрещён: client:edit\""},
        {"PUT", "/api/custom-fields/values/client/4", "{}", &clerk_, 204, ""},
        {"PUT", "/api/custom-fields/values/client/4", R"({"extra_phone":5})", &clerk_, 422, "Failed to deserialize"},
        {"PUT", "/api/custom-fields/values/client/4", R"({"extra_phone":"123"})", &clerk_, 400,
         "{\"error\":\"extra_phone: некорректный телефон\""},
        {"PUT", "/api/custom-fields/values/client/4", R"({"extra_phone":"+7 912 000 00 00"})", &none, 401, ""},
        {"PUT", "/api/custom-fields/values/client/4", "{", &none, 400, "Failed to parse the request body as JSON"},
        {"PUT", "/api/custom-fields/values/client/4", R"({"extra_phone":"+7 912 000 00 00"})", &clerk_, 204, ""},
        {"DELETE", put_target, nullptr, &plain_, 403, ""},
        {"DELETE", put_target, nullptr, &admin_, 204, ""},
        {"DELETE", put_target, nullptr, &admin_, 404, "{\"error\""},
    };
    for (const auto& c : cases) {
        // A null body in the table means a request with no body at all, which is not the same as
        // sending "{}".
        auto r = rest(c.method, c.target, *c.token, c.body ? std::optional<std::string_view>(c.body) : std::nullopt);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
        EXPECT_TRUE(r.body.starts_with(c.starts)) << c.method << " " << c.target << ": " << r.body;
        // Two cases save to this target with 204, and the first sends an empty set. Only after the
        // second must there be a row.
        if (std::string(c.target) == "/api/custom-fields/values/client/4" && c.status == 204 && c.body &&
            std::string(c.body) != "{}") {
            EXPECT_EQ(count("SELECT COUNT(*) FROM custom_field_values"), 1);
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM custom_field_values"), 0);  // gone with its field
}

TEST_F(CustomFieldsRest, AClientsPhoneFieldIsMaskedAsTheCardsPhoneOnBothRoads) {
    sign_in("owner", test::kOwnerPassword);  // a REST sign-in took the desktop over
    field({{"field_name", "mobile"}, {"field_type", "phone"}, {"entity_type", "client"}});
    field({{"field_name", "note"}, {"entity_type", "client"}});
    std::int64_t card_id = card("Иван", "+7 912 000 11 22", owner());
    // Both fields hold the same number, so a difference between them in the answers below can come
    // only from the field's type.
    ASSERT_TRUE(set_values("client", card_id, {{"mobile", "+7 912 345 67 89"}, {"note", "+7 912 345 67 89"}}).ok);
    std::int64_t seller = make_user("seller");
    // count serves here to read one integer, the id of the role with this name.
    assign(seller, count("SELECT id FROM roles WHERE name = 'Менеджер по продажам'"));
    // This sign-in takes over the desktop session once more. The token itself stays valid through
    // the later desktop sign-ins and the logout, since the last check of the route still uses it.
    const std::string seller_token = token_for("seller", "pw");
    const std::string target = fmt::format("/api/custom-fields/values/client/{}", card_id);
    // The phone field as the command and the route give it, next to the card's own phone.
    auto seen = [&](bool by_command) {
        // The command answers for whoever is signed in to the desktop at that moment, the route
        // for the seller whose token it carries.
        Json v = by_command ? values_of("client", card_id) : body_of(rest("GET", target, seller_token));
        return v["mobile"]["value"].get<std::string>() + " " + v["note"]["value"].get<std::string>();
    };
    auto card_phone = [&] { return by_name(ok("list_clients"), "Иван")["phone"].get<std::string>(); };

    sign_in("seller", "pw");
    // The mask leaves the last two digits in view: 22 for the card's own phone and 89 for the
    // field.
    EXPECT_EQ(card_phone(), "+7 (***) ***-**-22");
    EXPECT_EQ(seen(true), "+7 (***) ***-**-89 +7 912 345 67 89");  // a text field is no phone
    EXPECT_EQ(seen(false), "+7 (***) ***-**-89 +7 912 345 67 89");
    // The very mask sent back keeps the number; another number replaces it.
    EXPECT_TRUE(set_values("client", card_id, {{"mobile", "+7 (***) ***-**-89"}}).ok);
    EXPECT_EQ(text("SELECT value FROM custom_field_values WHERE entity_type = 'client' AND value LIKE '%89'"),
              "+7 912 345 67 89");
    // This mask ends in 88 and the stored number in 89, so it does not count as the unchanged
    // value. It is then checked like any other text and fails as a phone.
    EXPECT_EQ(set_values("client", card_id, {{"mobile", "+7 (***) ***-**-88"}}).message(),
              "mobile: некорректный телефон");
    ok("logout");
    EXPECT_FALSE(call("get_custom_field_values", fmt::format(R"({{"entityType":"client","entityId":{}}})", card_id)).ok);

    // Access to the card opens the field too, on both roads.
    sign_in("owner", test::kOwnerPassword);
    EXPECT_EQ(seen(true), "+7 912 345 67 89 +7 912 345 67 89");
    ok("grant_client_contact",
       Json{{"clientId", card_id}, {"userId", seller}, {"ttlHours", nullptr}, {"reason", "клиент ждёт звонка"}}.dump());
    // Only the grant has changed for the seller: user, role and REST token are the same as before.
    // The full numbers below therefore come from that grant, and it opens the card's phone and the
    // field together.
    sign_in("seller", "pw");
    EXPECT_EQ(card_phone(), "+7 912 000 11 22");
    EXPECT_EQ(seen(true), "+7 912 345 67 89 +7 912 345 67 89");
    EXPECT_EQ(seen(false), "+7 912 345 67 89 +7 912 345 67 89");
}

}  // namespace
