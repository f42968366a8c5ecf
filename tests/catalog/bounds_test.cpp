// Quantities, amounts and texts outside their bounds, refused alike by the command and by the
// route with a text naming the field; stock arithmetic that cannot wrap; and a product whose
// category was deleted keeping it when saved.
#include "stock_app.h"

using namespace tarvik;
using json::Json;
using test::Level;

namespace {

// The tail of a refusal, without its subject; tests put the field's name in front. The limit is on
// the absolute value, so it holds for both signs.
constexpr const char* kQuantityBound = "вне допустимых пределов: нужно целое число не больше 1000000000 по модулю";
constexpr const char* kAmountBound = "вне допустимых пределов: нужно число не больше 1000000000000 по модулю";

// Sends one input down two roads, the command and the REST route, and reduces each reply to an
// Answer so the texts can be compared directly. The two roads sign in separately: sign_in for
// commands, token_ for requests.
class Bounds : public test::StockApp {
protected:
    void SetUp() override {
        StockApp::SetUp();
        // A fatal failure in the base SetUp returns from that function only, so it has to be
        // checked before signing in.
        if (HasFatalFailure()) return;
        token_ = token_for("owner", test::kOwnerPassword);
        sign_in("owner", test::kOwnerPassword);
    }
    // The quantity is text pasted in unquoted, so numbers at the edge of i64 reach the parser
    // exactly as written.
    static std::string movement(std::string_view type, std::string_view quantity, std::int64_t product = 1) {
        return fmt::format(R"({{"quantity":{},"movement_type":"{}","product_id":{},"shop_id":1}})", quantity, type,
                           product);
    }
    // The text a refusal carries on either road: the command's message, the route's error.
    struct Answer {
        bool ok = false;
        // Stays 0 on the command road, which has no HTTP status.
        int status = 0;
        std::string text;
    };
    Answer by_command(std::string_view command, const std::string& args) {
        auto r = call(command, args);
        // An accepted call gives an empty text, so it equals the empty refusal of an accepted
        // case.
        return {r.ok, 0, r.ok ? "" : r.message()};
    }
    Answer by_route(std::string_view method, std::string_view target, const std::string& body) {
        auto r = rest(method, target, token_, body);
        // Integer division takes any 2xx as success: 201 / 100 is 2.
        bool ok = r.status / 100 == 2;
        return {ok, r.status, ok ? "" : error_of(r)};
    }
    std::string token_;
};

TEST_F(Bounds, NumbersOutsideTheirBoundsAreRefusedOnBothRoadsNamingTheField) {
    struct Case {
        const char* what;
        std::string command, args;  // the command road
        std::string method, target, body;  // the REST road, or no method: the command alone
        std::string refusal;  // empty: accepted
    };
    int n = 0;
    auto product = [&](std::string_view price_key, std::string_view price) {
        // The counter gives every product its own article, A-1 to A-4 in the order of the table,
        // so no case is refused as a duplicate of an earlier one.
        return fmt::format(R"({{"article":"A-{}","name":"Стул","{}":{}}})", ++n, price_key, price);
    };
    const std::string q = std::string("поле quantity ") + kQuantityBound;
    const std::string qty = std::string("поле qty ") + kQuantityBound;
    // Cases sit on the bound, just past it and at the limits of the number types. The smallest i64
    // has no positive counterpart, so a check by plain negation would overflow on it.
    // 1000000000000.01 is distinct from 1e12 as a double, and 1.7e308 still fits one, so both are
    // refused by the bound and not by the parser.
    const Case cases[] = {
        {"incoming at the bound", "create_stock_movement", "", "POST", "/api/stock-movements",
         movement("incoming", "1000000000"), ""},
        {"incoming past it", "create_stock_movement", "", "POST", "/api/stock-movements",
         movement("incoming", "1000000001"), q},
        {"incoming of the largest i64", "create_stock_movement", "", "POST", "/api/stock-movements",
         movement("incoming", "9223372036854775807"), q},
        {"outgoing of the smallest i64", "create_stock_movement", "", "POST", "/api/stock-movements",
         movement("outgoing", "-9223372036854775808"), q},
        {"write-off past the bound", "create_stock_movement", "", "POST", "/api/stock-movements",
         movement("write_off", "-1000000001"), q},
        {"a reservation past the bound", "reserve_stock", R"({"productId":1,"shopId":1,"qty":1000000001})", "", "",
         "", qty},
        {"a release of the largest i64", "release_stock", R"({"productId":1,"shopId":1,"qty":9223372036854775807})",
         "", "", "", qty},
        {"a price at the bound", "create_product", "", "POST", "/api/products", product("base_price", "1e12"), ""},
        {"a price past it", "create_product", "", "POST", "/api/products", product("base_price", "1000000000000.01"),
         std::string("поле base_price ") + kAmountBound},
        {"a negative price past it", "create_product", "", "POST", "/api/products", product("base_price", "-1e13"),
         std::string("поле base_price ") + kAmountBound},
        {"a cost of 1.7e308", "create_product", "", "POST", "/api/products", product("cost_price", "1.7e308"),
         std::string("поле cost_price ") + kAmountBound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string args = c.args;
        // Cases that fill in args themselves are the reservation and the release, whose arguments
        // are not wrapped in "input".
        if (args.empty()) {
            // The same input on both roads; a product's article must differ between them.
            args = fmt::format(R"({{"input":{}}})", c.body);
        }
        Answer by_cmd = by_command(c.command, args);
        EXPECT_EQ(by_cmd.ok, c.refusal.empty()) << by_cmd.text;
        EXPECT_EQ(by_cmd.text, c.refusal);
        if (c.method.empty()) continue;
        // The route writes its own product, or moves stock of another one.
        std::string body = c.body;
        // Product 1 already stands at 1000000000 after the command, so the same movement again
        // would be refused for the resulting level of 2000000000. Product 2 avoids that, and "A-1"
        // becomes "B-1" to keep articles apart. The edit is made on a copy of the body.
        for (auto [from, to] : {std::pair{"\"A-", "\"B-"}, std::pair{"\"product_id\":1", "\"product_id\":2"}})
            if (auto at = body.find(from); at != std::string::npos) body.replace(at, std::string_view(from).size(), to);
        Answer by_rest = by_route(c.method, c.target, body);
        EXPECT_EQ(by_rest.ok, c.refusal.empty()) << by_rest.text;
        EXPECT_EQ(by_rest.text, c.refusal);
        if (!c.refusal.empty()) {
            EXPECT_EQ(by_rest.status, 400);
        }
    }
    // Only the two movements at the bound were recorded, and nothing else changed.
    EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movements"), 2);
    // The price at the bound was accepted twice, once on each road.
    EXPECT_EQ(count("SELECT COUNT(*) FROM products"), 2);
}

TEST_F(Bounds, TextsOutsideTheirBoundsAreRefusedOnBothRoadsNamingTheField) {
    // Characters, not bytes, are counted: Cyrillic letters take two bytes each.
    std::string cyr_name;
    // 1000 letters are 2000 bytes in UTF-8, so a limit counted in bytes would refuse the first
    // case.
    for (int i = 0; i < 1000; ++i) cyr_name += "ж";
    struct Case {
        const char* what;
        std::string input;
        std::string refusal;
    };
    int n = 0;
    auto product = [&](const std::string& name, const std::string& description) {
        return Json{{"article", "T-" + std::to_string(++n)}, {"name", name}, {"description", description}}.dump();
    };
    const Case cases[] = {
        {"a name of 1000 letters", product(cyr_name, ""), ""},
        {"a name of 1001", product(cyr_name + "ж", ""), "поле name слишком длинное: нужно не больше 1000 символов"},
        {"a description of 100000", product("Стул", std::string(100000, 'd')), ""},
        {"a description of 100001", product("Стул", std::string(100001, 'd')),
         "поле description слишком длинное: нужно не больше 100000 символов"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Answer by_cmd = by_command("create_product", fmt::format(R"({{"input":{}}})", c.input));
        EXPECT_EQ(by_cmd.text, c.refusal);
        Json body = *json::parse_strict(c.input);
        // T-1 becomes T-1-rest, as the command has already taken the article T-1.
        body["article"] = body["article"].get<std::string>() + "-rest";
        Answer by_rest = by_route("POST", "/api/products", body.dump());
        EXPECT_EQ(by_rest.text, c.refusal);
    }
    // Two accepted inputs, each saved once by the command and once by the route.
    EXPECT_EQ(count("SELECT COUNT(*) FROM products"), 4);
    // A comment of a movement is a note like any other.
    EXPECT_EQ(by_command("create_stock_movement",
                         Json{{"input", {{"quantity", 1}, {"movement_type", "incoming"}, {"shop_id", 1},
                                         {"comment", std::string(100001, 'c')}}}}.dump())
                  .text,
              "поле comment слишком длинное: нужно не больше 100000 символов");
}

TEST_F(Bounds, AWrappingOutgoingMovementCannotFreeStockForAReservation) {
    stock(1, 1, 10);
    ok("reserve_stock", R"({"productId":1,"shopId":1,"qty":10})");
    // Were this accepted, the level would be 10 - 9223372036854775808, and taking 11 more would
    // wrap it to a huge positive number that a reservation could read as free stock.
    auto huge = call("create_stock_movement", fmt::format(R"({{"input":{}}})", movement("outgoing", "-9223372036854775808")));
    EXPECT_FALSE(huge.ok);
    EXPECT_EQ(huge.message(), std::string("поле quantity ") + kQuantityBound);
    record(movement("outgoing", "-10"));
    // The outgoing 10 is allowed although all 10 are reserved, leaving 0 on hand against 10
    // reserved. The third value is 3 after the stock, the reservation and this movement; the
    // refused one did not advance it.
    EXPECT_EQ(level(1, 1), (Level{0, 10, 3}));
    // Free stock is 0 - 10 = -10, so even 5 must be refused.
    auto reserve = call("reserve_stock", R"({"productId":1,"shopId":1,"qty":5})");
    EXPECT_FALSE(reserve.ok);
    EXPECT_EQ(reserve.message(), "свободный остаток для резерва обязательно");
    EXPECT_EQ(level(1, 1), (Level{0, 10, 3}));
}

TEST_F(Bounds, AStockLevelStaysAWholeQuantityWithinBounds) {
    stock(1, 1, 1000000000);
    // The subject is the level after the movement, not the field quantity: the quantity of 1 is
    // itself within bounds.
    const std::string refusal =
        "остаток после движения вне допустимых пределов: нужно целое число не больше 1000000000 по модулю";
    struct Case {
        const char* what;
        std::string input;
    };
    // Either case would bring shop 1 to 1000000001. In the transfer the sending shop would go to
    // -1, which is allowed, so the refusal comes from the receiving side.
    const Case cases[] = {
        {"one more in", movement("incoming", "1")},
        {"a transfer into the full level",
         R"({"quantity":1,"movement_type":"transfer","product_id":1,"shop_id":2,"target_shop_id":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = call("create_stock_movement", fmt::format(R"({{"input":{}}})", c.input));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message(), refusal);
        auto by_rest = by_route("POST", "/api/stock-movements", c.input);
        EXPECT_EQ(by_rest.status, 400);
        EXPECT_EQ(by_rest.text, refusal);
    }
    // Nothing of the refused movements stays, the sending side of the transfer included.
    EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movements"), 1);
    EXPECT_EQ(level(1, 1), (Level{1000000000, 0, 1}));
    // Shop 2 is still at the default level, so the transfer is undone as a whole.
    EXPECT_EQ(level(1, 2), Level{});
    // SQLite turns an integer sum that overflows into a floating-point value; the column type
    // shows that this did not happen.
    EXPECT_EQ(text("SELECT typeof(quantity) FROM product_stock WHERE product_id = 1 AND shop_id = 1"), "integer");
    // Still a level to reserve from, not a low one.
    EXPECT_EQ(ok("list_low_stock", "{}").size(), 0u);
    ok("reserve_stock", R"({"productId":1,"shopId":1,"qty":1000000000})");
    // Down to the negative bound a level may go, past it not.
    stock(2, 1, 1);
    record(movement("outgoing", "-1000000000", 2));
    record(movement("outgoing", "-1", 2));
    auto below = call("create_stock_movement", fmt::format(R"({{"input":{}}})", movement("outgoing", "-1", 2)));
    EXPECT_EQ(below.message(), refusal);
    EXPECT_EQ(level(2, 1).quantity, -1000000000);
}

TEST_F(Bounds, SavingAProductWhoseCategoryIsGoneKeepsIt) {
    std::int64_t category = ok("create_category", R"({"input":{"name":"Диваны"}})")["id"];
    // The same text serves the create and both updates, so after the deletion it still names the
    // category that is gone.
    const std::string input = fmt::format(R"({{"article":"D-1","name":"Диван","category_id":{}}})", category);
    std::int64_t product = ok("create_product", fmt::format(R"({{"input":{}}})", input))["id"];
    ok("delete_category", fmt::format(R"({{"id":{}}})", category));

    // Saving must neither refuse the deleted category nor clear it, since the product already has
    // it.
    Json by_cmd = ok("update_product", fmt::format(R"({{"id":{},"input":{}}})", product, input));
    EXPECT_EQ(by_cmd["category_id"], category);
    auto by_rest = rest("PUT", fmt::format("/api/products/{}", product), token_, input);
    ASSERT_EQ(by_rest.status, 200) << by_rest.body;
    EXPECT_EQ(body_of(by_rest)["category_id"], category);
    // Reads the stored value as well as the replies; count here returns the category's id, not a
    // number of rows.
    EXPECT_EQ(count(fmt::format("SELECT category_id FROM products WHERE id = {}", product)), category);
}

}  // namespace
