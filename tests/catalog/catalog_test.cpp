// Trade points, products, categories and warehouses through the store and the commands: the
// records' JSON form and defaults, the input checks, uniqueness of prefixes and articles, the
// replication stamps, soft deletion, list order, the row readers and the guards.
#include "catalog_app.h"

#include "catalog/records.h"
#include "catalog/store.h"
#include "db/stamping.h"

using namespace tarvik;
using json::Json;

namespace {

// Commands run as a superuser unless a test signs in someone else, so a refusal in most tests
// comes from the input or the row and not from the guard.
class Catalog : public test::CatalogApp {
protected:
    void SetUp() override {
        CatalogApp::SetUp();
        owner();  // signed in, and a superuser
    }
};

// The four kinds side by side, for what they share.
struct Kind {
    // The name is put into SQL and into the expected messages, and the tests also compare it to
    // pick out the kinds that behave differently.
    const char* table;
    const char* create;
    const char* update;
    const char* remove;
    const char* list;
    const char* input;  // a valid input
};
// The order matters: the test of edits to deleted rows pairs its messages with these entries by
// index. The shop input has no prefix and can be created repeatedly, but the product input has a
// fixed article, so it works only once while its row exists, deleted or not.
const Kind kKinds[] = {
    {"shops", "create_shop", "update_shop", "delete_shop", "list_shops", R"({"name":"Точка"})"},
    {"products", "create_product", "update_product", "delete_product", "list_products",
     R"({"name":"Стол","article":"T-1"})"},
    {"categories", "create_category", "update_category", "delete_category", "list_categories",
     R"({"name":"Мебель"})"},
    {"warehouses", "create_warehouse", "update_warehouse", "delete_warehouse", "list_warehouses",
     R"({"name":"Склад"})"},
};

// Text that does not parse fails the test but still returns an empty object. Callers loop over the
// members, and over an empty object they would compare nothing, so the EXPECT is what keeps a
// typing error in a table from passing unnoticed.
Json parsed(const char* text) {
    auto j = json::parse_strict(text);
    EXPECT_TRUE(j) << text;
    return j ? *j : Json::object();
}

bool listed(const Json& list, std::int64_t id) {
    for (const auto& row : list)
        if (row["id"] == id) return true;
    return false;
}

// Creates one record of each kind from nearly the least input and checks the whole shape of the
// reply: the key order, the defaults and the replication columns.
TEST_F(Catalog, RecordsCarryTheirKeysInOrderAndTheInputDefaults) {
    struct Case {
        const char* create;
        const char* input;
        std::vector<std::string> keys;
        const char* defaults;  // the members after the replication columns, as JSON
    };
    // The spaces around names and articles come back unchanged, so creation checks for blanks
    // without trimming what it stores in these kinds. The unknown member "extra" is ignored, and a
    // warehouse is accepted from an empty object.
    const Case cases[] = {
        {"create_shop",
         R"({"name":" Точка "})",
         {"id", "record_uid", "updated_utc", "revision", "device_id", "deleted", "name", "address", "phone",
          "responsible_phone", "qr_code", "prefix", "latitude", "longitude", "opening_hours", "is_active",
          "created_at", "updated_at"},
         R"({"name":" Точка ","address":"","phone":"","responsible_phone":"","qr_code":null,"prefix":null,)"
         R"("latitude":null,"longitude":null,"opening_hours":null,"is_active":true})"},
        {"create_product",
         R"({"name":"Стол ","article":" T-1 ","extra":[1]})",
         {"id", "record_uid", "updated_utc", "revision", "device_id", "deleted", "article", "name", "base_price",
          "cost_price", "unit", "description", "photo", "is_active", "category_id", "created_at", "updated_at"},
         R"({"article":" T-1 ","name":"Стол ","base_price":0.0,"cost_price":null,"unit":"шт","description":"",)"
         R"("photo":null,"is_active":true,"category_id":null})"},
        {"create_category",
         R"({"name":"  Мебель"})",
         {"id", "record_uid", "updated_utc", "revision", "device_id", "deleted", "name", "sort_order", "parent_id"},
         R"({"name":"  Мебель","sort_order":0,"parent_id":null})"},
        {"create_warehouse",
         R"({})",
         {"id", "record_uid", "updated_utc", "revision", "device_id", "deleted", "name", "address", "phone",
          "responsible_phone", "is_active", "created_at", "updated_at"},
         R"({"name":"","address":"","phone":"","responsible_phone":"","is_active":true})"},
    };
    for (const auto& c : cases) {
        auto r = create(c.create, c.input);
        ASSERT_TRUE(r.ok) << c.create << ": " << r.value.dump();
        const Json& j = r.value;
        // The comparison is between vectors, so an added, lost or moved key fails. A new column
        // has to be entered in the table above at its place in the output.
        EXPECT_EQ(keys(j), c.keys) << c.create;
        const Json defaults = parsed(c.defaults);
        for (const auto& [k, v] : defaults.items()) EXPECT_EQ(j[k], v) << c.create << " " << k;
        EXPECT_EQ(j["revision"], 1) << c.create;
        EXPECT_EQ(j["deleted"], false) << c.create;
        EXPECT_EQ(j["device_id"], config_device_id(state())) << c.create;
        EXPECT_EQ(j["record_uid"].get<std::string>().size(), 36u) << c.create;
        // Categories have no created_at or updated_at. For the other kinds all three times must be
        // identical, so one clock reading has to serve the whole insert.
        if (j.contains("created_at")) {
            EXPECT_EQ(j["created_at"], j["updated_utc"]) << c.create;
            EXPECT_EQ(j["updated_at"], j["updated_utc"]) << c.create;
        }
    }
}

// One valid row of each kind is made first, so that the update cases have a target. The sums at
// the end then show that neither a refused creation nor a refused edit touched the tables.
TEST_F(Catalog, BlankNamesAndArticlesAreRefusedBeforeAnythingIsWritten) {
    std::int64_t shop = made("create_shop", R"({"name":"Точка"})");
    std::int64_t product = made("create_product", R"({"name":"Стол","article":"T-1"})");
    std::int64_t category = made("create_category", R"({"name":"Мебель"})");
    struct Case {
        const char* command;
        std::int64_t id;  // 0: a create
        const char* input;
        const char* message;
    };
    // Blank covers tabs, line breaks and Unicode spaces such as U+3000, U+00A0 and U+2003, not
    // just the ASCII space. When both name and article of a product are blank, the name is
    // reported, so it is checked first.
    const Case cases[] = {
        {"create_shop", 0, R"({})", "название точки обязательно"},
        {"create_shop", 0, R"({"name":" \t\n","prefix":"X"})", "название точки обязательно"},
        {"create_shop", 0, R"({"name":"\u3000\u00a0"})", "название точки обязательно"},
        {"update_shop", shop, R"({"name":"  "})", "название точки обязательно"},
        {"update_shop", 999, R"({"name":"  "})", "название точки обязательно"},  // checked before the row is sought
        {"create_product", 0, R"({})", "название товара обязательно"},
        {"create_product", 0, R"({"name":" ","article":" "})", "название товара обязательно"},
        {"create_product", 0, R"({"name":"Стул"})", "артикул обязательно"},
        {"create_product", 0, R"({"name":"Стул","article":"\t"})", "артикул обязательно"},
        {"update_product", product, R"({"article":"T-2"})", "название товара обязательно"},
        {"update_product", product, R"({"name":"Стол"})", "артикул обязательно"},
        {"create_category", 0, R"({"sort_order":3})", "название категории обязательно"},
        {"update_category", category, R"({"name":"\u2003"})", "название категории обязательно"},
    };
    for (const auto& c : cases) {
        auto r = c.id ? update(c.command, c.id, c.input) : create(c.command, c.input);
        EXPECT_FALSE(r.ok) << c.command << " " << c.input;
        EXPECT_EQ(r.message(), c.message) << c.command << " " << c.input;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM shops") + count("SELECT COUNT(*) FROM products") +
                  count("SELECT COUNT(*) FROM categories"),
              3);
    // Three untouched rows at revision 1 add up to 3. If one refused edit had still been written,
    // its row would stand at 2 and the sum at 4.
    EXPECT_EQ(count("SELECT SUM(revision) FROM shops") + count("SELECT SUM(revision) FROM products") +
                  count("SELECT SUM(revision) FROM categories"),
              3);
}

// These inputs fail while the arguments are turned into typed values: a null where a value is
// required, a number for a flag, a string for a number, a fraction for an id. No conversion is
// attempted, and the tables must stay empty.
TEST_F(Catalog, MalformedInputsAreRefusedByTheBridge) {
    const std::pair<const char*, const char*> cases[] = {
        {"create_shop", R"({"name":null})"},
        {"create_shop", R"({"name":"a","is_active":1})"},
        {"create_shop", R"({"name":"a","latitude":"55"})"},
        {"create_product", R"({"name":"a","article":"b","base_price":"1"})"},
        {"create_product", R"({"name":"a","article":"b","category_id":1.5})"},
        {"create_product", R"({"name":"a","article":"b","unit":null})"},
        {"create_category", R"({"name":"a","sort_order":null})"},
        {"create_category", R"({"name":5})"},
        {"create_warehouse", R"({"is_active":"true"})"},
    };
    for (const auto& [command, input] : cases) {
        auto r = create(command, input);
        EXPECT_FALSE(r.ok) << command << " " << input;
        // Only the name of the offending argument is looked for, so the rest of the wording may
        // change without breaking the test.
        EXPECT_NE(r.message().find("input"), std::string::npos) << r.message();
    }
    EXPECT_FALSE(call("update_shop", R"({"input":{"name":"a"}})").ok);  // no id
    // An id given as a string is refused and not converted, even when it reads as a number.
    EXPECT_FALSE(call("delete_warehouse", R"({"id":"1"})").ok);
    for (const char* t : {"shops", "products", "categories", "warehouses"})
        EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM {}", t)), 0) << t;
    // Null is none for the optional members.
    auto p =
        create("create_product", R"({"name":"a","article":"b","cost_price":null,"photo":null,"category_id":null})");
    EXPECT_TRUE(p.ok) << p.value.dump();
}

// Runs the same life for each kind: creation gives revision 1, the edit 2 and the deletion 3,
// while the record_uid and the creation time stay as they were.
TEST_F(Catalog, EachKindLivesFromCreationThroughSoftDeletion) {
    for (const auto& k : kKinds) {
        SCOPED_TRACE(k.table);
        auto first = create(k.create, k.input);
        ASSERT_TRUE(first.ok) << first.value.dump();
        std::int64_t id = first.value["id"].get<std::int64_t>();

        // The edit sends the same input again. It still counts as a change and raises the
        // revision, and for a product it shows that the uniqueness check does not take the row's
        // own article for a duplicate.
        Json edited = update(k.update, id, k.input).value;
        EXPECT_EQ(edited["revision"], 2);
        EXPECT_EQ(edited["record_uid"], first.value["record_uid"]);
        if (first.value.contains("created_at")) {
            EXPECT_EQ(edited["created_at"], first.value["created_at"]);
        }
        // The times are compared as text, which requires a format that sorts in time order.
        // Equality is allowed, as both writes may fall within one step of the clock.
        EXPECT_GE(edited["updated_utc"].get<std::string>(), first.value["updated_utc"].get<std::string>());

        auto removed = remove(k.remove, id);
        ASSERT_TRUE(removed.ok) << removed.value.dump();
        EXPECT_TRUE(removed.value.is_null());
        EXPECT_FALSE(listed(ok(k.list), id));
        // Packs two columns into one number: revision 3 with deleted 1 gives 3 * 10 + 1 = 31. It
        // also proves that the row is still in the table after it has left the list.
        EXPECT_EQ(count(fmt::format("SELECT revision * 10 + deleted FROM {} WHERE id = {}", k.table, id)), 31);

        // A row already marked as deleted counts as not found, so a second deletion fails and does
        // not raise the revision silently.
        auto again = remove(k.remove, id);
        EXPECT_FALSE(again.ok);
        EXPECT_EQ(again.message(), fmt::format("не найдено: запись в {} не найдена: {}", k.table, id));
    }
}

// Shops, products and categories accept an edit after deletion, while a warehouse answers as if
// the row did not exist. Changing the lookup in one of the updates can therefore change this
// behaviour.
TEST_F(Catalog, ADeletedRowIsStillEditableExceptAWarehouse) {
    // The loop reads only the second member and takes it by index, so these entries must stay in
    // the order of kKinds.
    const std::pair<const char*, const char*> messages[] = {
        {"shops", "не найдено: торговая точка не найдена: {}"},
        {"products", "не найдено: товар не найден: {}"},
        {"categories", "не найдено: категория не найдена: {}"},
        {"warehouses", "не найдено: склад не найден: {}"},
    };
    for (std::size_t i = 0; i < std::size(kKinds); ++i) {
        const Kind& k = kKinds[i];
        SCOPED_TRACE(k.table);
        EXPECT_EQ(update(k.update, 424242, k.input).message(), fmt::format(fmt::runtime(messages[i].second), 424242));
        std::int64_t id = made(k.create, k.input);
        ASSERT_TRUE(remove(k.remove, id).ok);
        auto r = update(k.update, id, k.input);
        if (std::string_view(k.table) == "warehouses") {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.message(), fmt::format("не найдено: склад не найден: {}", id));
            // Creation and deletion account for revision 2, so the refused edit wrote nothing.
            EXPECT_EQ(count(fmt::format("SELECT revision FROM warehouses WHERE id = {}", id)), 2);
        } else {
            ASSERT_TRUE(r.ok) << r.value.dump();
            // The edit goes through but does not bring the row back: it stays marked as deleted,
            // takes revision 3 after the creation and the deletion, and remains out of the list.
            EXPECT_EQ(r.value["deleted"], true);
            EXPECT_EQ(r.value["revision"], 3);
            EXPECT_FALSE(listed(ok(k.list), id));
        }
    }
}

// Adds four names out of order, one of them inactive and one deleted, and expects the same list
// from every kind.
TEST_F(Catalog, ListsAreInByteOrderOfTheNameAndSkipDeletedRows) {
    for (const auto& k : kKinds) {
        SCOPED_TRACE(k.table);
        const bool products = std::string_view(k.table) == "products";
        int n = 0;
        // Builds the input for the kind at hand: a product needs an article, numbered to keep it
        // unique, and a category has no is_active. The doubled braces come out as single ones, so
        // the first product is {"name":"Ящик","article":"A1","is_active":true}.
        auto add = [&](const char* name, bool active) {
            std::string article = products ? fmt::format(R"(,"article":"A{}")", ++n) : "";
            std::string flag =
                std::string_view(k.table) == "categories" ? "" : fmt::format(R"(,"is_active":{})", active);
            return made(k.create, fmt::format(R"({{"name":"{}"{}{}}})", name, article, flag));
        };
        add("Ящик", true);
        add("alpha", false);
        add("Zeta", true);
        ASSERT_TRUE(remove(k.remove, add("Beta", true)).ok);
        // In UTF-8 "Z" is 0x5A, "a" is 0x61 and Cyrillic letters begin at 0xD0 or above, which
        // gives this order. Sorting without regard to case would put alpha first. The inactive
        // alpha is listed, while the deleted Beta, which would lead the list, is not.
        EXPECT_EQ(names(ok(k.list), "name"), "Zeta,alpha,Ящик");
        exec(fmt::format("DELETE FROM {}", k.table));
    }
}

// The parent is stored without being checked: one id has no row, one belongs to a deleted
// category, and one is the category itself. Code that walks up the parents must be ready for a gap
// or a loop.
TEST_F(Catalog, CategoriesComeBySortOrderFirstAndKeepAnyParent) {
    std::int64_t top = made("create_category", R"({"name":"b","sort_order":0})");
    made("create_category", R"({"name":"a","sort_order":5})");
    made("create_category", R"({"name":"Z","sort_order":0,"parent_id":999})");
    std::int64_t gone = made("create_category", R"({"name":"c","sort_order":-1})");
    ASSERT_TRUE(remove("delete_category", gone).ok);
    std::int64_t self = made("create_category", fmt::format(R"({{"name":"я","sort_order":-2,"parent_id":{}}})", gone));
    Json again =
        update("update_category", self, fmt::format(R"({{"name":"я","sort_order":-2,"parent_id":{}}})", self)).value;
    EXPECT_EQ(again["parent_id"], self);
    // The sort order decides first: "я" at -2, then "Z" and "b" at 0 in byte order, then "a" at 5.
    // The deleted "c" at -1 would have stood second.
    EXPECT_EQ(names(ok("list_categories"), "name"), "я,Z,b,a");
    // A missing parent_id makes the category top-level again.
    Json moved = update("update_category", self, R"({"name":"я"})").value;
    EXPECT_TRUE(moved["parent_id"].is_null());
    EXPECT_EQ(moved["sort_order"], 0);
    // The edit left out sort_order, so "я" fell back from -2 to 0. It now shares that value with
    // "Z" and "b" and comes after them by name, still before "a" at 5.
    EXPECT_EQ(names(ok("list_categories"), "name"), "Z,b,я,a");
    EXPECT_TRUE(ok("list_categories")[1]["id"] == top);
}

// Runs a list of writes against one growing set of rows, then deletes one shop and one product and
// tries their values again. Each step depends on what the earlier ones stored, so steps cannot be
// reordered or dropped freely.
TEST_F(Catalog, PrefixesAndArticlesAreUniqueOverEveryRowDeletedOrNot) {
    struct Step {
        const char* command;
        // A pointer to 0 also means a create, and the new id is then stored through it. The same
        // variable used in a later step therefore turns that step into an update of the row.
        std::int64_t* id;  // the row to update, or nullptr for a create
        const char* input;
        const char* message;  // nullptr: accepted
    };
    std::int64_t a = 0, lower = 0, gone = 0, p1 = 0, p2 = 0, pgone = 0;
    const char* dup_prefix = "точка с таким префиксом уже существует";
    const char* dup_article = "товар с таким артикулом уже существует";
    // Missing and null prefixes may repeat, but an empty prefix is a value like any other and is
    // taken once. Case and spaces count: "A", "a" and " A" live side by side, and so do "A1", "a1"
    // and " A1 ". Saving a shop with its own prefix again is accepted.
    std::vector<Step> steps = {
        {"create_shop", nullptr, R"({"name":"1"})", nullptr},
        {"create_shop", nullptr, R"({"name":"2","prefix":null})", nullptr},
        {"create_shop", &a, R"({"name":"3","prefix":"A"})", nullptr},
        {"create_shop", nullptr, R"({"name":"4","prefix":"A"})", dup_prefix},
        {"create_shop", &lower, R"({"name":"5","prefix":"a"})", nullptr},
        {"create_shop", nullptr, R"({"name":"6","prefix":""})", nullptr},
        {"create_shop", nullptr, R"({"name":"7","prefix":""})", dup_prefix},
        {"create_shop", nullptr, R"({"name":"8","prefix":" A"})", nullptr},
        {"create_shop", &gone, R"({"name":"9","prefix":"G"})", nullptr},
        {"update_shop", &lower, R"({"name":"5","prefix":"A"})", dup_prefix},
        {"update_shop", &lower, R"({"name":"5","prefix":"a"})", nullptr},
        {"create_product", &p1, R"({"name":"1","article":"A1"})", nullptr},
        {"create_product", nullptr, R"({"name":"2","article":"A1"})", dup_article},
        {"create_product", nullptr, R"({"name":"3","article":"a1"})", nullptr},
        {"create_product", &p2, R"({"name":"4","article":" A1 "})", nullptr},
        {"create_product", &pgone, R"({"name":"5","article":"G1"})", nullptr},
        {"update_product", &p2, R"({"name":"4","article":"A1"})", dup_article},
    };
    auto run = [&](const Step& s) {
        // The value behind the pointer is read when the step runs and not when the table is built,
        // which is why the table holds pointers to the ids and not the ids themselves.
        auto r = s.id && *s.id ? update(s.command, *s.id, s.input) : create(s.command, s.input);
        if (!s.message) {
            EXPECT_TRUE(r.ok) << s.command << " " << s.input << ": " << r.value.dump();
            if (r.ok && s.id && !*s.id) *s.id = r.value["id"].get<std::int64_t>();
        } else {
            EXPECT_FALSE(r.ok) << s.command << " " << s.input;
            EXPECT_EQ(r.message(), s.message) << s.command << " " << s.input;
        }
    };
    for (const auto& s : steps) run(s);
    // The deletions come after the loop because the ids of these rows are filled in by the steps.
    ASSERT_TRUE(remove("delete_shop", gone).ok);
    ASSERT_TRUE(remove("delete_product", pgone).ok);
    run({"create_shop", nullptr, R"({"name":"10","prefix":"G"})", dup_prefix});
    run({"create_product", nullptr, R"({"name":"6","article":"G1"})", dup_article});

    // Nine creations ran in the list and two were refused, which leaves seven shops; the tenth,
    // with the prefix of the deleted shop, was refused as well.
    EXPECT_EQ(count("SELECT COUNT(*) FROM shops"), 7);
    EXPECT_EQ(count("SELECT COUNT(*) FROM shops WHERE prefix IS NULL"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM shops WHERE prefix = ''"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM products"), 4);
    EXPECT_EQ(text(fmt::format("SELECT article FROM products WHERE id = {}", p2)), " A1 ");
    // The last step tried to change this article to "A1" and was refused. Revision 1 and the
    // untouched spaces show that the failure left no partial edit.
    EXPECT_EQ(count(fmt::format("SELECT revision FROM products WHERE id = {}", p2)), 1);
    (void)a;
    (void)p1;
}

// An update is a full replacement and not a merge. Each record is created with its members away
// from their defaults and then edited with only what is required, so a member that kept its old
// value would show up.
TEST_F(Catalog, AnEditReplacesEveryFieldAndMissingKeysTakeTheirDefaults) {
    struct Case {
        const char* create;
        const char* update;
        const char* full;     // every member set away from its default
        const char* partial;  // the input of the edit
        const char* expected; // the members after the edit
    };
    // The prices and ids are not checked for sense: a negative base_price and a category_id
    // without a row are stored as given. A warehouse name loses its outer spaces on the edit, "
    // Новый  " becoming "Новый", while the spaces in its address are kept at creation.
    const Case cases[] = {
        {"create_shop", "update_shop",
         R"({"name":"Точка","address":"ул. 1","phone":"1","responsible_phone":"2","qr_code":"QR","prefix":"P",)"
         R"("latitude":55.75,"longitude":37,"opening_hours":"9-18","is_active":false})",
         R"({"name":"Точка 2"})",
         R"({"name":"Точка 2","address":"","phone":"","responsible_phone":"","qr_code":null,"prefix":null,)"
         R"("latitude":null,"longitude":null,"opening_hours":null,"is_active":true})"},
        {"create_product", "update_product",
         R"({"article":"A","name":"Стол","base_price":-5.5,"cost_price":3,"unit":"м","description":"d",)"
         R"("photo":"p.png","is_active":false,"category_id":999})",
         R"({"article":"A","name":"Стол"})",
         R"({"base_price":0.0,"cost_price":null,"unit":"шт","description":"","photo":null,"is_active":true,)"
         R"("category_id":null})"},
        {"create_category", "update_category", R"({"name":"К","sort_order":7,"parent_id":3})", R"({"name":"К"})",
         R"({"sort_order":0,"parent_id":null})"},
        {"create_warehouse", "update_warehouse",
         R"({"name":"С","address":" ул. ","phone":"1","responsible_phone":"2","is_active":false})",
         R"({"name":"  Новый  "})",
         R"({"name":"Новый","address":"","phone":"","responsible_phone":"","is_active":true})"},
    };
    for (const auto& c : cases) {
        auto first = create(c.create, c.full);
        ASSERT_TRUE(first.ok) << c.create << ": " << first.value.dump();
        // Every member the input gave was stored.
        const Json full = parsed(c.full);
        for (const auto& [k, v] : full.items()) {
            // The name is left out of this first comparison. For shops and warehouses it is
            // checked after the edit, where the expected members include it.
            if (k == "name") continue;
            EXPECT_EQ(first.value[k], v) << c.create << " " << k;
        }
        std::int64_t id = first.value["id"].get<std::int64_t>();
        auto r = update(c.update, id, c.partial);
        ASSERT_TRUE(r.ok) << c.update << ": " << r.value.dump();
        const Json expected = parsed(c.expected);
        for (const auto& [k, v] : expected.items()) EXPECT_EQ(r.value[k], v) << c.update << " " << k;
    }
}

// A client may send back the record it received with a few changes. The members that belong to the
// store are ignored in the input and do not cause a refusal.
TEST_F(Catalog, AWholeProductIsAcceptedAsTheInputOfItsEdit) {
    auto first = create("create_product", R"({"name":"Стол","article":"T-1","base_price":100})");
    ASSERT_TRUE(first.ok);
    Json input = first.value;
    input["name"] = "Стол большой";
    // These three values are set wrong on purpose. The row is chosen by the outer id, the
    // record_uid stays, and the revision goes from 1 to 2 and not on from 77.
    input["revision"] = 77;
    input["record_uid"] = "other";
    input["id"] = 5000;
    Json edited = ok("update_product", Json{{"id", first.value["id"]}, {"input", input}}.dump());
    EXPECT_EQ(edited["name"], "Стол большой");
    EXPECT_EQ(edited["revision"], 2);
    EXPECT_EQ(edited["record_uid"], first.value["record_uid"]);
    EXPECT_EQ(edited["id"], first.value["id"]);
    EXPECT_EQ(edited["base_price"], 100.0);
}

// Calls the store functions directly, since they take the device id as an argument. Each write can
// then name its own device: dev-a inserts, dev-b edits and dev-c deletes, and the row must carry
// the latest one.
TEST_F(Catalog, StampsOfEditsAndDeletionsFollowEachRecordsRule) {
    auto db = lock_db(state());
    catalog::ShopInput shop_in;
    shop_in.name = "Точка";
    auto shop = catalog::insert_shop(*db, "dev-a", shop_in);
    ASSERT_TRUE(shop) << shop.error().display();
    auto shop2 = catalog::update_shop_row(*db, "dev-b", shop->id, shop_in);
    ASSERT_TRUE(shop2) << shop2.error().display();
    EXPECT_EQ(shop2->device_id, "dev-b");
    EXPECT_EQ(shop2->updated_at, shop2->updated_utc);
    EXPECT_EQ(shop2->created_at, shop->created_at);
    ASSERT_TRUE(db::soft_delete(*db, "shops", shop->id, "dev-c"));
    auto shop3 = catalog::get_shop(*db, shop->id);
    // The outer value tells whether the read worked, the inner one whether there is a row. Both
    // must hold before the double dereference below. A deleted row is still found by this
    // function.
    ASSERT_TRUE(shop3 && *shop3);
    EXPECT_TRUE((*shop3)->deleted);
    EXPECT_EQ((*shop3)->device_id, "dev-c");
    EXPECT_EQ((*shop3)->revision, 3);
    EXPECT_EQ((*shop3)->updated_at, shop2->updated_at);  // deletion leaves the edit time
    // The writes follow each other at once, so this holds only if the stamps are finer than the
    // time between two writes.
    EXPECT_NE((*shop3)->updated_utc, shop2->updated_utc);

    // A warehouse's updated_at stays its creation time; the last change is in updated_utc.
    catalog::WarehouseInput wh_in;
    auto wh = catalog::insert_warehouse(*db, "dev-a", wh_in);
    ASSERT_TRUE(wh) << wh.error().display();
    wh_in.name = "Склад";
    auto wh2 = catalog::update_warehouse_row(*db, "dev-b", wh->id, wh_in);
    ASSERT_TRUE(wh2) << wh2.error().display();
    EXPECT_EQ(wh2->revision, 2);
    EXPECT_EQ(wh2->device_id, "dev-b");
    // Code that wants to know when a warehouse last changed must not use updated_at, which the
    // edit leaves alone, unlike that of a shop.
    EXPECT_EQ(wh2->updated_at, wh->created_at);
    EXPECT_EQ(wh2->created_at, wh->created_at);
    EXPECT_NE(wh2->updated_utc, wh->updated_utc);

    // An id without a row is a successful read with nothing in it and not an error, so callers
    // have to test both levels.
    auto none = catalog::get_product(*db, 12345);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

// Leaving the flag out, passing null and passing false all give the full list, and only true
// filters. The deleted "c" is active but appears in none of the lists. The argument is onlyActive
// here and only_active in the REST query.
TEST_F(Catalog, OnlyActiveWarehousesWhenAsked) {
    made("create_warehouse", R"({"name":"b"})");
    made("create_warehouse", R"({"name":"a","is_active":false})");
    ASSERT_TRUE(remove("delete_warehouse", made("create_warehouse", R"({"name":"c"})")).ok);
    const std::pair<const char*, const char*> cases[] = {
        {R"({})", "a,b"},
        {R"({"onlyActive":null})", "a,b"},
        {R"({"onlyActive":false})", "a,b"},
        {R"({"onlyActive":true})", "b"},
    };
    for (const auto& [args, expected] : cases) EXPECT_EQ(names(ok("list_warehouses", args), "name"), expected) << args;
    EXPECT_FALSE(call("list_warehouses", R"({"onlyActive":"true"})").ok);
}

// Stores values of the wrong type straight through SQL, as the commands would refuse them.
// Ordinary columns fall back to a neutral value so that one odd field does not hide the row, while
// a bad revision makes the read fail.
TEST_F(Catalog, RowsFromOtherDevicesReadLenientlyButTheirIdentityStrictly) {
    // Blobs, since a text column turns numbers into text.
    exec(
        "INSERT INTO shops (record_uid, updated_utc, device_id, name, address, qr_code, latitude, "
        "is_active, created_at, updated_at) VALUES ('u1', 't', 'd', X'41', X'00', X'51', 'north', 'yes', X'31', 't');"
        "INSERT INTO products (record_uid, updated_utc, device_id, article, name, base_price, cost_price, unit, "
        "photo, is_active, category_id, created_at, updated_at) "
        "VALUES ('u2', 't', 'd', 'A', 'P', 'cheap', 'x', X'33', X'34', 2, 1.5, 't', 't');"
        "INSERT INTO categories (record_uid, updated_utc, device_id, name, sort_order, parent_id) "
        "VALUES ('u3', 't', 'd', 'C', 'first', 'root');"
        "INSERT INTO warehouses (record_uid, updated_utc, device_id, name, is_active, created_at, updated_at) "
        "VALUES ('u4', 't', 'd', 'W', 1, 't', 't');");
    Json s = ok("list_shops")[0];
    EXPECT_EQ(s["deleted"], false);
    // The stored value is a blob holding the byte of "A". It is not text, so it reads as an empty
    // string and is not converted.
    EXPECT_EQ(s["name"], "");
    EXPECT_EQ(s["address"], "");
    EXPECT_TRUE(s["qr_code"].is_null() && s["latitude"].is_null());
    // The text 'yes' reads as false, whereas the number 2 in the product below reads as true.
    EXPECT_EQ(s["is_active"], false);
    EXPECT_EQ(s["created_at"], "");
    Json p = ok("list_products")[0];
    EXPECT_EQ(p["base_price"], 0.0);
    // Optional columns become null where required ones take a zero or an empty string. The
    // category_id 1.5 is dropped and not cut down to 1, which would point to another category.
    EXPECT_TRUE(p["cost_price"].is_null() && p["photo"].is_null() && p["category_id"].is_null());
    EXPECT_EQ(p["unit"], "");
    EXPECT_EQ(p["is_active"], true);
    Json c = ok("list_categories")[0];
    EXPECT_EQ(c["sort_order"], 0);
    EXPECT_TRUE(c["parent_id"].is_null());

    // One unreadable identity column fails the whole list.
    for (const auto& k : kKinds) {
        // Each table holds one row from the inserts above, the warehouse being there just for this
        // step. The word is no number, so SQLite keeps it as text even in an integer column.
        exec(fmt::format("UPDATE {} SET revision = 'two'", k.table));
        auto r = call(k.list);
        EXPECT_FALSE(r.ok) << k.table;
        EXPECT_TRUE(r.message().starts_with("база данных: ")) << r.message();
    }
}

// Every write reads its row back for the reply. If that read fails, the write must be undone as
// well, or the caller would see an error for a row that exists. Triggers make the read fail after
// the write itself has succeeded.
TEST_F(Catalog, AWriteWhoseReadBackFailsLeavesNothingBehind) {
    std::int64_t shop = made("create_shop", R"({"name":"Точка"})");
    for (const auto& k : kKinds) {
        // Spoils what the read-back reads strictly.
        exec(fmt::format("CREATE TRIGGER spoil_{0} AFTER INSERT ON {0} BEGIN "
                         "UPDATE {0} SET revision = 'x' WHERE id = NEW.id; END",
                         k.table));
        auto r = create(k.create, k.input);
        EXPECT_FALSE(r.ok) << k.table;
        EXPECT_TRUE(r.message().starts_with("база данных: ")) << r.message();
        // The shop made before the trigger was set up is the one row that remains. The other
        // tables were empty and must be empty again.
        EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM {}", k.table)), std::string_view(k.table) == "shops" ? 1 : 0)
            << k.table;
    }
    // The trigger watches only the name and itself changes only the revision, so it does not set
    // itself off again.
    exec("CREATE TRIGGER spoil_update AFTER UPDATE OF name ON shops BEGIN "
         "UPDATE shops SET revision = 'x' WHERE id = NEW.id; END");
    EXPECT_FALSE(update("update_shop", shop, R"({"name":"Другая"})").ok);
    // Joins both columns into one text: the old name with revision 1 shows that the edit and the
    // trigger's change were undone together.
    EXPECT_EQ(text(fmt::format("SELECT name || ' ' || revision FROM shops WHERE id = {}", shop)), "Точка 1");
}

// Signs in as a different user for each call and compares the guard's answer. The calls run in
// order on one database, and some of them count on rows left by earlier ones.
TEST_F(Catalog, CommandsNeedASignedInUserAndTheCatalogsCodename) {
    user_with("plain", {});
    user_with("viewer", {"product:view", "stock:view"});
    user_with("editor", {"product:edit", "stock:edit", "stock:delete"});
    user_with("settler", {"admin:settings"});
    // One role grants product:view and a second one denies it with "!". The refusal expected below
    // shows that the denial wins over the grant.
    assign(user_with("denied", {"product:view"}), make_role("denies", {"!product:view"}));
    struct Case {
        const char* who;  // "": nobody signed in
        const char* command;
        const char* args;
        const char* message;  // nullptr: past the guard
    };
    const char* signed_out = "требуется авторизация: требуется вход в систему";
    // The refused calls with id 1 would find no row, yet they get the guard's message, so the
    // right is checked first. The editor's delete_warehouse is different: it must succeed, and it
    // needs the warehouse created in the row before it, the first in a fresh table and so id 1.
    const Case cases[] = {
        {"", "list_shops", "{}", signed_out},
        {"", "create_shop", R"({"input":{"name":"x"}})", signed_out},
        {"", "delete_shop", R"({"id":1})", signed_out},
        {"", "list_products", "{}", signed_out},
        {"", "list_categories", "{}", signed_out},
        {"", "list_warehouses", "{}", signed_out},
        {"", "delete_warehouse", R"({"id":1})", signed_out},
        {"plain", "list_shops", "{}", nullptr},
        {"plain", "create_shop", R"({"input":{"name":"x"}})", "доступ запрещён: admin:settings"},
        {"viewer", "delete_shop", R"({"id":1})", "доступ запрещён: admin:settings"},
        {"settler", "create_shop", R"({"input":{"name":"x"}})", nullptr},
        {"plain", "list_products", "{}", "доступ запрещён: product:view"},
        {"plain", "create_product", R"({"input":{"name":"x","article":"y"}})", "доступ запрещён: product:edit"},
        {"plain", "list_categories", "{}", "доступ запрещён: product:view"},
        {"plain", "list_warehouses", "{}", "доступ запрещён: stock:view"},
        {"viewer", "list_products", "{}", nullptr},
        {"viewer", "list_categories", "{}", nullptr},
        {"viewer", "list_warehouses", R"({"onlyActive":true})", nullptr},
        {"viewer", "update_product", R"({"id":1,"input":{"name":"x","article":"y"}})", "доступ запрещён: product:edit"},
        {"viewer", "delete_product", R"({"id":1})", "доступ запрещён: product:edit"},
        {"viewer", "create_category", R"({"input":{"name":"x"}})", "доступ запрещён: product:edit"},
        {"viewer", "update_category", R"({"id":1,"input":{"name":"x"}})", "доступ запрещён: product:edit"},
        {"viewer", "delete_category", R"({"id":1})", "доступ запрещён: product:edit"},
        {"viewer", "create_warehouse", R"({"input":{}})", "доступ запрещён: stock:edit"},
        {"viewer", "update_warehouse", R"({"id":1,"input":{}})", "доступ запрещён: stock:edit"},
        {"viewer", "delete_warehouse", R"({"id":1})", "доступ запрещён: stock:delete"},
        {"editor", "list_products", "{}", "доступ запрещён: product:view"},
        {"editor", "create_product", R"({"input":{"name":"x","article":"y"}})", nullptr},
        {"editor", "create_category", R"({"input":{"name":"x"}})", nullptr},
        {"editor", "create_warehouse", R"({"input":{}})", nullptr},
        {"editor", "delete_warehouse", R"({"id":1})", nullptr},
        {"denied", "list_products", "{}", "доступ запрещён: product:view"},
    };
    for (const auto& c : cases) {
        // SetUp leaves the owner signed in, so the cases without a user have to log out first;
        // otherwise they would run with a superuser's rights.
        if (*c.who)
            sign_in(c.who, "pw");
        else
            ok("logout");
        auto r = call(c.command, c.args);
        if (c.message) {
            EXPECT_FALSE(r.ok) << c.who << " " << c.command;
            EXPECT_EQ(r.message(), c.message) << c.who << " " << c.command;
        } else {
            EXPECT_TRUE(r.ok) << c.who << " " << c.command << ": " << r.value.dump();
        }
    }
    // Only the calls past the guard wrote.
    EXPECT_EQ(count("SELECT COUNT(*) FROM shops"), 1);
    // One product and one category, both created by the editor. The sum alone would not tell them
    // apart, but the two calls were already checked one by one in the loop.
    EXPECT_EQ(count("SELECT COUNT(*) FROM products") + count("SELECT COUNT(*) FROM categories"), 2);
    // The editor created this warehouse and then deleted it, so the row is still there with its
    // mark set.
    EXPECT_EQ(count("SELECT COUNT(*) FROM warehouses WHERE deleted = 1"), 1);
}

}  // namespace
