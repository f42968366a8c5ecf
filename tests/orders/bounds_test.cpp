// Amounts and quantities of orders outside their bounds, on the command and on the route: the
// order's own amounts, its lines, and a total of lines that would leave the bounds.
#include "orders_app.h"

using namespace tarvik;
using json::Json;

namespace {

// Common tail of every amount refusal below; a case puts the field name or "сумма позиций заказа"
// before it. The limit itself is allowed and the sign is ignored: 1e12 passes, while
// -1000000000001 is refused.
constexpr const char* kAmountBound = "вне допустимых пределов: нужно число не больше 1000000000000 по модулю";

// Signs the owner in twice, because the two roads keep identity apart: REST requests carry token_,
// while commands run under the session that sign_in opens. One test can then send the same input
// down both with the same rights.
class OrderBounds : public test::OrdersApp {
protected:
    void SetUp() override {
        OrdersApp::SetUp();
        token_ = token_for("owner", test::kOwnerPassword);
        sign_in("owner", test::kOwnerPassword);
    }
    // The items text is spliced in as raw JSON, so it must already be a complete array.
    test::CommandReply set(std::int64_t order, const std::string& items) {
        return call("set_order_items", fmt::format(R"({{"orderId":{},"items":{}}})", order, items));
    }
    std::string token_;
};

TEST_F(OrderBounds, AnOrdersAmountsOutsideTheirBoundsAreRefusedOnBothRoads) {
    std::int64_t id = place(R"({"client_id":1,"total_amount":100})")["id"];
    struct Case {
        const char* input;
        std::string refusal;  // empty: accepted
    };
    const Case cases[] = {
        {R"({"client_id":1,"total_amount":1.7e308})", std::string("поле total_amount ") + kAmountBound},
        {R"({"client_id":1,"total_amount":1e12})", ""},
        {R"({"client_id":1,"prepayment":-1000000000001})", std::string("поле prepayment ") + kAmountBound},
        {R"({"client_id":1,"delivery_cost":1e300})", std::string("поле delivery_cost ") + kAmountBound},
        {R"({"client_id":1,"discount_amount":2e12})", std::string("поле discount_amount ") + kAmountBound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // Updates always hit the order placed above, while an accepted create adds a row. The one
        // accepted case therefore adds two orders.
        for (bool is_update : {false, true}) {
            auto r = is_update ? update("update_order", id, c.input) : create("create_order", c.input);
            EXPECT_EQ(r.ok, c.refusal.empty()) << r.value.dump();
            if (!c.refusal.empty()) {
                EXPECT_EQ(r.message(), c.refusal);
            }
            auto h = is_update ? rest("PUT", fmt::format("/api/orders/{}", id), token_, c.input)
                               : rest("POST", "/api/orders", token_, c.input);
            // A refusal must read the same on both roads. Success is checked only as 2xx, so the
            // create and the update may answer with different codes.
            if (c.refusal.empty()) {
                EXPECT_EQ(h.status / 100, 2) << h.body;
            } else {
                EXPECT_EQ(h.status, 400) << h.body;
                EXPECT_EQ(error_of(h), c.refusal);
            }
        }
    }
    // The first order and the two made at the bound, one on each road.
    EXPECT_EQ(count("SELECT COUNT(*) FROM orders"), 3);
    // The order began at 100, so this value shows that the accepted update was really stored.
    EXPECT_EQ(text(fmt::format("SELECT total_amount FROM orders WHERE id = {}", id)), "1000000000000.0");
}

TEST_F(OrderBounds, LinesOfHugeQuantitiesOrTotalsAreRefusedAndTheOldSetStays) {
    std::int64_t order = place(R"({"client_id":1})")["id"];
    // The set that must survive every refusal: one line, 2 × 10 = 20.
    ASSERT_TRUE(set(order, R"([{"custom_name":"Стул","quantity":2,"price":10}])").ok);
    struct Case {
        const char* what;
        const char* items;
        std::string refusal;
    };
    // Each case breaks a different rule. The first exceeds the quantity limit on the line itself,
    // before two such values could overflow a 64-bit sum. The third has both factors at their own
    // limits, yet their product is 1e21. In the last, each line totals exactly 1e12 and only the
    // sum, 2e12, is too large.
    const Case cases[] = {
        {"two lines of the largest i64",
         R"([{"custom_name":"A","quantity":9223372036854775807,"price":1},)"
         R"({"custom_name":"B","quantity":9223372036854775807,"price":1}])",
         "поле quantity вне допустимых пределов: нужно целое число не больше 1000000000 по модулю"},
        {"a price of 1e300", R"([{"custom_name":"A","quantity":1,"price":1e300}])",
         std::string("поле price ") + kAmountBound},
        {"lines within bounds whose total is not",
         R"([{"custom_name":"A","quantity":1000000000,"price":1000000000000}])",
         std::string("сумма позиций заказа ") + kAmountBound},
        {"two lines at the total's bound", R"([{"custom_name":"A","quantity":1,"price":1e12},)"
                                           R"({"custom_name":"B","quantity":1,"price":1e12}])",
         std::string("сумма позиций заказа ") + kAmountBound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = set(order, c.items);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message(), c.refusal);
    }
    // One live line and a total of 20 show that a refused replacement neither removed the old line
    // nor left part of the new set behind.
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM order_items WHERE order_id = {} AND deleted = 0", order)), 1);
    EXPECT_EQ(text(fmt::format("SELECT total_amount FROM orders WHERE id = {}", order)), "20.0");
    // 1000000000 × 1000 is exactly 1e12, so the largest quantity and the largest total are both
    // accepted.
    ASSERT_TRUE(set(order, R"([{"custom_name":"A","quantity":1000000000,"price":1000}])").ok);
    EXPECT_EQ(text(fmt::format("SELECT total_amount FROM orders WHERE id = {}", order)), "1000000000000.0");
}

}  // namespace
