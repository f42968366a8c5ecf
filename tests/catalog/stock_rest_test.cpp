// The stock routes over loopback: tokens and codenames, the frame's refusals of their query
// strings and bodies, the statuses, and the token's user as a movement's author.
#include "stock_app.h"

using namespace tarvik;
using json::Json;
using test::Level;

namespace {

// Sends requests through rest() with bearer tokens and compares the status and error text with
// what is expected, then reads the tables through count() and level() to show what was or was not
// written. SetUp collects one token per user and signs the owner in last, so commands such as
// stock() run as the owner while the routes run as whoever the token names. The tests differ in
// what they hold fixed: the first varies user and route, the second keeps the owner and varies the
// input, the third follows two movements into the lists.
class StockRest : public test::StockApp {
protected:
    void SetUp() override {
        StockApp::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be asked
        // about here before users are added.
        if (HasFatalFailure()) return;
        user_with("plain", {});
        viewer_ = user_with("viewer", {"stock:view"});
        mover_ = user_with("mover", {"stock:movement"});
        tokens_["owner"] = token_for("owner", test::kOwnerPassword);
        for (const char* name : {"plain", "viewer", "mover"}) tokens_[name] = token_for(name, "pw");
        // Without this the last token's user, mover, would hold the session, and stock() would be
        // refused for lack of stock:create.
        sign_in("owner", test::kOwnerPassword);  // a REST sign-in takes the desktop session too
    }
    // Keyed by user name. Looking up an unknown name yields an empty token, which rest() treats as
    // no header.
    std::map<std::string, std::string> tokens_;
    std::int64_t viewer_ = 0, mover_ = 0;
};

TEST_F(StockRest, TokensCodenamesAndStatuses) {
    stock(1, 1, 5);
    struct Case {
        const char* method;
        const char* target;
        const char* body;  // nullptr: none
        const char* who;   // "": no Authorization header
        int status;
        const char* error;  // checked when not empty
    };
    // The codename needed to post depends on the movement type: incoming asks for stock:create,
    // return for stock:movement. The mover's positive outgoing amount gets past that and fails
    // with 400 on its sign. The last two rows use the owner, so 404 and 405 come from the path and
    // the method, not from rights.
    const Case cases[] = {
        {"GET", "/api/stock", nullptr, "", 401,
         "требуется авторизация: требуется заголовок Authorization: Bearer <token>"},
        {"GET", "/api/stock/low", nullptr, "", 401, ""},
        {"POST", "/api/stock-movements", R"({"quantity":1})", "", 401, ""},
        {"GET", "/api/stock", nullptr, "plain", 403, "доступ запрещён: stock:view"},
        {"GET", "/api/stock/low", nullptr, "mover", 403, "доступ запрещён: stock:view"},
        {"GET", "/api/stock-movements", nullptr, "plain", 403, "доступ запрещён: stock:view"},
        {"POST", "/api/stock-movements", R"({"quantity":1,"movement_type":"incoming","shop_id":1})", "mover", 403,
         "доступ запрещён: stock:create"},
        {"POST", "/api/stock-movements", R"({"quantity":1,"movement_type":"return","shop_id":1})", "viewer", 403,
         "доступ запрещён: stock:movement"},
        {"POST", "/api/stock-movements", R"({"quantity":1,"movement_type":"outgoing","shop_id":1})", "mover", 400,
         "отрицательное количество отгрузки обязательно"},
        {"GET", "/api/stock", nullptr, "viewer", 200, ""},
        {"GET", "/api/stock/low", nullptr, "owner", 200, ""},
        {"GET", "/api/stock-movements", nullptr, "viewer", 200, ""},
        {"PUT", "/api/stock-movements/1", R"({})", "owner", 404, ""},
        {"POST", "/api/stock", R"({})", "owner", 405, ""},
    };
    for (const auto& c : cases) {
        // Testing the first character keeps the empty name out of the map, and nullopt means no
        // body at all.
        auto r = rest(c.method, c.target, *c.who ? tokens_[c.who] : "",
                      c.body ? std::optional<std::string_view>(c.body) : std::nullopt);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " as " << c.who << ": " << r.body;
        if (*c.error) {
            EXPECT_EQ(error_of(r), c.error) << c.method << " " << c.target;
        }
    }
    // The one row is the movement stock() recorded; none of the posts added another.
    EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movements"), 1);
    EXPECT_EQ(level(1, 1), (Level{5, 0, 1}));
}

TEST_F(StockRest, TheFrameRefusesMalformedQueriesAndBodies) {
    const std::string& t = tokens_["owner"];
    struct Case {
        const char* method;
        const char* target;
        const char* body;
        int status;
        const char* starts;
    };
    // Each route reads only its own keys: company_id=abc passes on the low list but fails on
    // /api/stock, and threshold=x the other way round. For bodies, well-formed JSON that does not
    // fit the input gives 422, a truncated one 400.
    const Case cases[] = {
        {"GET", "/api/stock/low?threshold=abc", nullptr, 400, "Failed to deserialize query string: "},
        {"GET", "/api/stock/low?threshold=1.5", nullptr, 400, "Failed to deserialize query string: "},
        {"GET", "/api/stock/low?shop_id=1&shop_id=2", nullptr, 400,
         "Failed to deserialize query string: duplicate field `shop_id`"},
        {"GET", "/api/stock/low?company_id=abc&other=1", nullptr, 200, "["},
        {"GET", "/api/stock?company_id=x", nullptr, 400, "Failed to deserialize query string: "},
        {"GET", "/api/stock?threshold=x", nullptr, 200, "["},
        {"GET", "/api/stock-movements?shop_id=x", nullptr, 400, "Failed to deserialize query string: "},
        {"GET", "/api/stock-movements?company_id=x", nullptr, 400, "Failed to deserialize query string: "},
        {"POST", "/api/stock-movements", R"({"quantity":"5"})", 422,
         "Failed to deserialize the JSON body into the target type: "},
        {"POST", "/api/stock-movements", R"({"quantity":1,"quantity":1})", 422,
         "Failed to deserialize the JSON body into the target type: "},
        {"POST", "/api/stock-movements", R"({"quantity":)", 400, "Failed to parse the request body as JSON: "},
    };
    for (const auto& c : cases) {
        auto r = rest(c.method, c.target, t, c.body ? std::optional<std::string_view>(c.body) : std::nullopt);
        EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
        // Only the beginning is compared, because the rest is the parser's detail.
        EXPECT_TRUE(r.body.starts_with(c.starts)) << c.target << ": " << r.body;
    }
    // Goes around rest() to post with no Content-Type. The token and body are otherwise
    // acceptable, so 415 can only be about the type.
    test::HttpClient http(rest_port());
    auto no_type = http.request("POST", "/api/stock-movements", {{"Authorization", "Bearer " + t}},
                                R"({"quantity":1,"movement_type":"incoming","shop_id":1})");
    EXPECT_EQ(no_type.status, 415);
    EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movements"), 0);
}

TEST_F(StockRest, MovementsAndLevelsOverTheRoutes) {
    auto made = rest("POST", "/api/stock-movements", tokens_["owner"],
                     R"({"quantity":4,"movement_type":"incoming","product_id":3,"shop_id":1,"created_by_id":99})");
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(*made.header("Content-Type"), "application/json");
    // The 99 in the body is ignored in favour of the token's user.
    EXPECT_EQ(body_of(made)["created_by_id"], owner());
    auto moved = rest("POST", "/api/stock-movements", tokens_["mover"],
                      R"({"quantity":6,"movement_type":"transfer","product_id":3,"shop_id":1,"target_shop_id":2})");
    ASSERT_EQ(moved.status, 201) << moved.body;
    Json transfer = body_of(moved);
    EXPECT_EQ(transfer["created_by_id"], mover_);
    // Two different users share the device_id, so it does not depend on who is signed in.
    EXPECT_EQ(transfer["device_id"], body_of(made)["device_id"]);

    const std::string& v = tokens_["viewer"];
    Json journal = body_of(rest("GET", "/api/stock-movements", v));
    EXPECT_EQ(ids(journal, "movement_type"), R"("transfer","incoming")");
    // The transfer went to shop 2 but is filed under its shop_id, 1, so this filter finds nothing.
    EXPECT_EQ(body_of(rest("GET", "/api/stock-movements?shop_id=2", v)), Json::array());
    // Shop 1 took in 4 and sent 6, leaving -2; shop 2 received 6.
    EXPECT_EQ(ids(body_of(rest("GET", "/api/stock", v)), "quantity"), "-2,6");
    // company_id is accepted here but does not narrow the list.
    EXPECT_EQ(ids(body_of(rest("GET", "/api/stock?shop_id=2&company_id=5", v)), "quantity"), "6");
    EXPECT_EQ(ids(body_of(rest("GET", "/api/stock/low", v)), "quantity"), "-2,6");
    EXPECT_EQ(ids(body_of(rest("GET", "/api/stock/low?threshold=-1", v)), "shop_id"), "1");
    EXPECT_EQ(ids(body_of(rest("GET", "/api/stock/low?threshold=5&shop_id=2", v)), "shop_id"), "");

    // A database failure answers 500 with its text.
    exec("UPDATE product_stock SET revision = 'x'");
    // The revision column is read strictly, so text in it fails the list.
    auto broken = rest("GET", "/api/stock", v);
    EXPECT_EQ(broken.status, 500);
    EXPECT_TRUE(error_of(broken).starts_with("база данных: ")) << broken.body;
}

}  // namespace
