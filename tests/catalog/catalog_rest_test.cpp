// The REST routes of trade points, products and warehouses over loopback: the token, the
// catalogue's codenames, the statuses of each write, and the frame's refusals of bodies and
// queries that do not fit.
#include "catalog_app.h"

using namespace tarvik;
using json::Json;

namespace {

// Each account holds a different set of codenames, so a case picks its rights by naming a user.
// The tokens are fetched once in SetUp and kept by user name, and the tests pass that name to send
// instead of handling tokens themselves.
class CatalogRest : public test::CatalogApp {
protected:
    void SetUp() override {
        CatalogApp::SetUp();
        owner();
        user_with("plain", {});
        user_with("viewer", {"product:view", "stock:view"});
        // The editor can edit and delete but holds no view codename. The cases rely on this to
        // show that an edit right does not bring the matching view right with it: the editor is
        // refused GET /api/products.
        user_with("editor", {"product:edit", "stock:edit", "stock:delete"});
        user_with("settler", {"admin:settings"});
        tokens_["owner"] = token_for("owner", test::kOwnerPassword);
        for (const char* name : {"plain", "viewer", "editor", "settler"}) tokens_[name] = token_for(name, "pw");
        // A name whose token is present but was never issued. It takes the path of an unreadable
        // token, which has its own message, apart from the one for a missing header.
        tokens_["bogus"] = "not-a-token";
    }
    // A null body is passed on as no body at all, which is not the same as an empty one. The
    // lookup uses operator[], so a misspelt user name adds an empty token and the request goes out
    // like one without authorization; add new names in SetUp first.
    test::HttpReply send(const char* method, const std::string& target, const char* who, const char* body = nullptr) {
        return rest(method, target, *who ? tokens_[who] : "",
                    body ? std::optional<std::string_view>(body) : std::nullopt);
    }
    std::map<std::string, std::string> tokens_;
};

// Sends each request with the given identity and compares the status and, where given, the exact
// message. The tables are empty throughout, so a 403 on /api/shops/1 or /api/products/1, where a
// 404 could be expected, shows that the right is checked before the row is sought.
TEST_F(CatalogRest, TokensAndTheCatalogsCodenames) {
    struct Case {
        const char* method;
        const char* target;
        const char* body;
        const char* who;  // "": no Authorization header
        int status;
        const char* error;  // checked when not empty
    };
    // Listing shops needs a valid token and no codename, so "plain" gets 200 there but 403 on the
    // products and warehouses. Shop writes need admin:settings, which the editor lacks.
    const Case cases[] = {
        {"GET", "/api/shops", nullptr, "", 401,
         "требуется авторизация: требуется заголовок Authorization: Bearer <token>"},
        {"GET", "/api/shops", nullptr, "bogus", 401, "требуется авторизация: недействительный или истёкший токен"},
        {"DELETE", "/api/shops/1", nullptr, "", 401, ""},
        {"GET", "/api/products", nullptr, "", 401, ""},
        {"POST", "/api/warehouses", "{}", "", 401, ""},
        {"GET", "/api/shops", nullptr, "plain", 200, ""},
        {"POST", "/api/shops", R"({"name":"x"})", "plain", 403, "доступ запрещён: admin:settings"},
        {"PUT", "/api/shops/1", R"({"name":"x"})", "editor", 403, "доступ запрещён: admin:settings"},
        {"DELETE", "/api/shops/1", nullptr, "viewer", 403, "доступ запрещён: admin:settings"},
        {"GET", "/api/products", nullptr, "plain", 403, "доступ запрещён: product:view"},
        {"POST", "/api/products", R"({"name":"x","article":"y"})", "plain", 403, "доступ запрещён: product:edit"},
        {"GET", "/api/warehouses", nullptr, "plain", 403, "доступ запрещён: stock:view"},
        {"GET", "/api/products", nullptr, "viewer", 200, ""},
        {"GET", "/api/warehouses", nullptr, "viewer", 200, ""},
        {"POST", "/api/products", R"({"name":"x","article":"y"})", "viewer", 403, "доступ запрещён: product:edit"},
        {"PUT", "/api/products/1", R"({"name":"x","article":"y"})", "viewer", 403, "доступ запрещён: product:edit"},
        {"DELETE", "/api/products/1", nullptr, "viewer", 403, "доступ запрещён: product:edit"},
        {"POST", "/api/warehouses", "{}", "viewer", 403, "доступ запрещён: stock:edit"},
        {"PUT", "/api/warehouses/1", "{}", "viewer", 403, "доступ запрещён: stock:edit"},
        {"DELETE", "/api/warehouses/1", nullptr, "viewer", 403, "доступ запрещён: stock:delete"},
        {"GET", "/api/products", nullptr, "editor", 403, "доступ запрещён: product:view"},
        {"GET", "/api/warehouses", nullptr, "owner", 200, ""},
    };
    for (const auto& c : cases) {
        auto r = send(c.method, c.target, c.who, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " as " << c.who << ": " << r.body;
        if (*c.error) {
            EXPECT_EQ(error_of(r), c.error) << c.method << " " << c.target;
        }
    }
    // Counts cannot be negative, so a sum of zero proves that each of the three tables is still
    // empty and no refused write left a row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM products") + count("SELECT COUNT(*) FROM warehouses") +
                  count("SELECT COUNT(*) FROM shops"),
              0);
}

// Takes one row of each kind through creation, edit, deletion and a second deletion, checking 201,
// 200, 204 and 404 in turn. The steps share the id from the first reply, so their order matters.
TEST_F(CatalogRest, EachWriteAnswersItsStatus) {
    struct Kind {
        const char* path;
        const char* who;
        const char* input;
        const char* bad;  // an input the write refuses, with its message
        const char* bad_message;
        const char* missing;  // the update of an id without a row, "{}" the id
    };
    // Shops are written by the settler, the other kinds by the editor, because their codenames
    // differ. The warehouse entry has no refused input: a warehouse may be created without a name,
    // so there is no message to compare.
    const Kind kinds[] = {
        {"/api/shops", "settler", R"({"name":"Точка","prefix":"P"})", R"({"name":" "})", "название точки обязательно",
         "не найдено: торговая точка не найдена: {}"},
        {"/api/products", "editor", R"({"name":"Стол","article":"A"})", R"({"name":"Стол"})", "артикул обязательно",
         "не найдено: товар не найден: {}"},
        {"/api/warehouses", "editor", R"({"name":" Склад "})", nullptr, nullptr, "не найдено: склад не найден: {}"},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.path);
        std::string path = k.path;
        auto made = send("POST", path, k.who, k.input);
        // An ASSERT, because the lines after it parse the body and take the id from it; going on
        // after a failed creation would only hide the real cause.
        ASSERT_EQ(made.status, 201) << made.body;
        EXPECT_EQ(*made.header("Content-Type"), "application/json");
        Json row = body_of(made);
        std::int64_t id = row["id"].get<std::int64_t>();
        // Rows written over REST carry the device id of the API, while the command tests in
        // catalog_test.cpp expect config_device_id for the same columns.
        EXPECT_EQ(row["device_id"], api_device_id(state()));

        auto edited = send("PUT", fmt::format("{}/{}", path, id), k.who, k.input);
        EXPECT_EQ(edited.status, 200) << edited.body;
        EXPECT_EQ(body_of(edited)["revision"], 2);

        auto missing = send("PUT", path + "/987654", k.who, k.input);
        EXPECT_EQ(missing.status, 404);
        // The pattern comes from the table at run time, so it needs fmt::runtime instead of a
        // checked literal. For shops the result ends in "не найдена: 987654".
        EXPECT_EQ(error_of(missing), fmt::format(fmt::runtime(k.missing), 987654));
        if (k.bad) {
            auto bad = send("POST", path, k.who, k.bad);
            EXPECT_EQ(bad.status, 400);
            EXPECT_EQ(error_of(bad), k.bad_message);
        }

        auto gone = send("DELETE", fmt::format("{}/{}", path, id), k.who);
        EXPECT_EQ(gone.status, 204);
        EXPECT_EQ(gone.body, "");
        auto again = send("DELETE", fmt::format("{}/{}", path, id), k.who);
        EXPECT_EQ(again.status, 404);
        // Dropping the first five characters, "/api/", leaves the table name that the message
        // quotes: "/api/shops" gives "shops". A path with another prefix would break this.
        EXPECT_EQ(error_of(again), fmt::format("не найдено: запись в {} не найдена: {}", path.substr(5), id));
        // The editor may not view products or warehouses, so the owner reads those lists; for
        // shops a plain user is enough. The string_view makes this a comparison of text and not of
        // two pointers.
        auto list = send("GET", path, k.who == std::string_view("editor") ? "owner" : "plain");
        ASSERT_EQ(list.status, 200);
        EXPECT_EQ(body_of(list), Json::array());
    }
    // Soft-deleted rows keep their unique values.
    auto dup_prefix = send("POST", "/api/shops", "settler", R"({"name":"Другая","prefix":"P"})");
    EXPECT_EQ(dup_prefix.status, 400);
    EXPECT_EQ(error_of(dup_prefix), "точка с таким префиксом уже существует");
    auto dup_article = send("POST", "/api/products", "editor", R"({"name":"Другой","article":"A"})");
    EXPECT_EQ(dup_article.status, 400);
    EXPECT_EQ(error_of(dup_article), "товар с таким артикулом уже существует");
}

// Everything is sent as the owner, so no refusal here can come from missing rights. Only the start
// of each message is compared, which leaves the detail after the colon free to change.
TEST_F(CatalogRest, TheFrameRefusesWhatDoesNotFitAndWritesNothing) {
    const char* kUnfit = "Failed to deserialize the JSON body into the target type: ";
    struct Case {
        const char* method;
        const char* target;
        const char* body;
        int status;
        const char* starts;
    };
    // A body that parses as JSON but has a wrong type, a null name, a repeated key or a fractional
    // id gets 422. A body that does not parse gets 400, and so do a path id that is not an integer
    // and a flag other than a single true or false in lower case.
    const Case cases[] = {
        {"POST", "/api/warehouses", R"({"is_active":1})", 422, kUnfit},
        {"POST", "/api/shops", R"({"name":null})", 422, kUnfit},
        {"POST", "/api/shops", R"({"name":"a","name":"b"})", 422, kUnfit},
        {"POST", "/api/products", R"({"name":"a","article":"b","base_price":"1"})", 422, kUnfit},
        {"POST", "/api/products", R"({"name":"a","article":"b","category_id":2.5})", 422, kUnfit},
        {"POST", "/api/products", R"({)", 400, "Failed to parse the request body as JSON: "},
        {"PUT", "/api/shops/abc", R"({"name":"a"})", 400, "Invalid URL: "},
        {"DELETE", "/api/warehouses/1.5", nullptr, 400, "Invalid URL: "},
        {"GET", "/api/warehouses?only_active=TRUE", nullptr, 400, "Failed to deserialize query string: "},
        {"GET", "/api/warehouses?only_active=1", nullptr, 400, "Failed to deserialize query string: "},
        {"GET", "/api/warehouses?only_active=true&only_active=false", nullptr, 400,
         "Failed to deserialize query string: "},
    };
    for (const auto& c : cases) {
        auto r = send(c.method, c.target, "owner", c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
        EXPECT_TRUE(r.body.starts_with(c.starts)) << c.target << ": " << r.body;
    }
    auto patch = send("PATCH", "/api/shops/1", "owner", "{}");
    EXPECT_EQ(patch.status, 405);
    // The header is dereferenced on the next line, so its absence has to end the test here.
    ASSERT_TRUE(patch.header("Allow"));
    EXPECT_EQ(*patch.header("Allow"), "PUT,DELETE");
    // The request goes straight through HttpClient so that the test controls the header list. It
    // holds only Authorization and no Content-Type, hence 415 although "{}" is valid JSON.
    test::HttpClient http(rest_port());
    auto no_type = http.request("POST", "/api/products", {{"Authorization", "Bearer " + tokens_["owner"]}}, "{}");
    EXPECT_EQ(no_type.status, 415);
    for (const char* t : {"shops", "products", "warehouses"})
        EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM {}", t)), 0) << t;
}

// The inactive "a" is created after "b", so "a,b" shows sorting by name as well as the absence of
// a filter.
TEST_F(CatalogRest, TheWarehouseListFiltersOnlyWhenAsked) {
    ASSERT_EQ(send("POST", "/api/warehouses", "editor", R"({"name":"b"})").status, 201);
    ASSERT_EQ(send("POST", "/api/warehouses", "editor", R"({"name":"a","is_active":false})").status, 201);
    // %74 is an encoded "t", so the value must be decoded before it is read as a flag. Unknown
    // parameters such as shop_id are ignored, even with a value that is not a number.
    const std::pair<const char*, const char*> cases[] = {
        {"/api/warehouses", "a,b"},
        {"/api/warehouses?only_active=false", "a,b"},
        {"/api/warehouses?only_active=true", "b"},
        {"/api/warehouses?only_active=%74rue", "b"},
        {"/api/warehouses?shop_id=x&other=1", "a,b"},
    };
    for (const auto& [target, expected] : cases) {
        auto r = send("GET", target, "viewer");
        ASSERT_EQ(r.status, 200) << target << ": " << r.body;
        EXPECT_EQ(names(body_of(r), "name"), expected) << target;
    }
}

}  // namespace
