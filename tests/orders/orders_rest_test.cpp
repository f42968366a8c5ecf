// The REST routes of orders over loopback: the token and the orders' codenames, the status of
// each write, the author taken from the token, the status route, and the frame's refusals of
// bodies, paths and queries that do not fit.
#include "orders_app.h"

using namespace tarvik;
using json::Json;

namespace {

// Sends HTTP requests to the order routes as users with different rights and checks the status,
// the body and what was left in the tables. SetUp creates the users and obtains a token for each,
// and send attaches the token that belongs to the given name. Expected refusals are paired with
// counts of orders or history entries, since an error status alone does not prove that nothing was
// written. Desktop commands are mixed in for preparation and for reading history, and they run as
// whoever is signed in on the desktop at that moment, not as the user named in the request.
class OrdersRest : public test::OrdersApp {
protected:
    void SetUp() override {
        OrdersApp::SetUp();
        user_with("plain", {});
        user_with("viewer", {"order:view"});
        // The id is kept because a created order must name this user as its author.
        clerk_ = user_with("clerk", {"order:view", "order:create", "order:edit", "order:change_status", "order:delete"});
        tokens_["owner"] = token_for("owner", test::kOwnerPassword);
        // Each token request is also a sign-in that takes over the desktop, so after this loop the
        // owner is no longer the desktop's user.
        for (const char* name : {"plain", "viewer", "clerk"}) tokens_[name] = token_for(name, "pw");
    }
    // An empty name sends no Authorization header. A misspelt one does the same, because
    // operator[] adds an empty token for it, so a surprising 401 may come from the test itself.
    test::HttpReply send(const char* method, const std::string& target, const char* who,
                         const std::optional<std::string>& body = std::nullopt) {
        return rest(method, target, *who ? tokens_[who] : "",
                    body ? std::optional<std::string_view>(*body) : std::nullopt);
    }
    std::map<std::string, std::string> tokens_;
    std::int64_t clerk_ = 0;
};

TEST_F(OrdersRest, TokensAndTheOrdersCodenames) {
    struct Case {
        const char* method;
        const char* target;
        std::optional<std::string> body;
        const char* who;  // "": no Authorization header
        int status;
        const char* error;  // checked when not empty
    };
    const std::string input = R"({"client_id":1})";
    // No order exists here, yet the requests for order 1 answer 403 and not 404: the codename is
    // checked before the order is looked up.
    const Case cases[] = {
        {"GET", "/api/orders", {}, "", 401, "требуется авторизация: требуется заголовок Authorization: Bearer <token>"},
        {"POST", "/api/orders", input, "", 401, ""},
        {"POST", "/api/orders/1/status", R"({"status":"x"})", "", 401, ""},
        {"GET", "/api/orders", {}, "plain", 403, "доступ запрещён: order:view"},
        {"POST", "/api/orders", input, "viewer", 403, "доступ запрещён: order:create"},
        {"PUT", "/api/orders/1", input, "viewer", 403, "доступ запрещён: order:edit"},
        {"DELETE", "/api/orders/1", {}, "viewer", 403, "доступ запрещён: order:delete"},
        {"POST", "/api/orders/1/status", R"({"status":"x"})", "viewer", 403, "доступ запрещён: order:change_status"},
        {"GET", "/api/orders", {}, "viewer", 200, ""},
    };
    for (const auto& c : cases) {
        auto r = send(c.method, c.target, c.who, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " as " << c.who << ": " << r.body;
        if (*c.error) {
            EXPECT_EQ(error_of(r), c.error) << c.method << " " << c.target;
        }
    }
    // None of the refused POST requests left an order behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM orders"), 0);
}

TEST_F(OrdersRest, EachWriteAnswersItsStatusAndTheRouteAnnouncesNothing) {
    auto made = send("POST", "/api/orders", "clerk", R"({"client_id":4,"created_by_id":1,"total_amount":10})");
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(*made.header("Content-Type"), "application/json");
    Json o = body_of(made);
    std::int64_t id = o["id"].get<std::int64_t>();
    // The body claimed author 1; the token's user wins.
    EXPECT_EQ(o["created_by_id"], clerk_);
    EXPECT_EQ(o["order_number"], "ORD/1");
    // Orders made over REST carry the API's device id, not the one that desktop writes are stamped
    // with.
    EXPECT_EQ(o["device_id"], api_device_id(state()));
    EXPECT_EQ(history(id).size(), 1u);
    EXPECT_TRUE(pushed_.empty());

    auto edited = send("PUT", fmt::format("/api/orders/{}", id), "clerk", R"({"client_id":5})");
    ASSERT_EQ(edited.status, 200) << edited.body;
    EXPECT_EQ(body_of(edited)["revision"], 2);
    // An edit replaces the fields instead of merging them: the total of 10 was left out of the
    // body, so it falls to 0.
    EXPECT_EQ(body_of(edited)["total_amount"], 0);

    auto status = send("POST", fmt::format("/api/orders/{}/status", id), "clerk", R"({"status":"delivered"})");
    ASSERT_EQ(status.status, 200) << status.body;
    EXPECT_EQ(body_of(status)["status"], "delivered");
    Json h = history(id);
    ASSERT_EQ(h.size(), 2u);
    // A comment that was not sent is stored as an empty string, not as null.
    EXPECT_EQ(h[1]["comment"], "");

    struct Case {
        const char* method;
        std::string target;
        std::optional<std::string> body;
        int status;
        std::string error;
    };
    // An absent client_id passes the body's reading and is refused by the order's own check, hence
    // 400; a null one does not get that far and answers 422. A status of spaces counts as missing.
    const Case refused[] = {
        {"POST", "/api/orders", R"({})", 400, "client_id обязательно"},
        {"PUT", "/api/orders/987654", R"({"client_id":1})", 404, "не найдено: заказ не найден: 987654"},
        {"POST", fmt::format("/api/orders/{}/status", id), R"({"status":"  "})", 400, "статус обязательно"},
        {"POST", "/api/orders/987654/status", R"({"status":"x"})", 404, "не найдено: заказ не найден: 987654"},
    };
    for (const auto& c : refused) {
        auto r = send(c.method, c.target, "clerk", c.body);
        EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
        EXPECT_EQ(error_of(r), c.error) << c.target;
    }

    auto gone = send("DELETE", fmt::format("/api/orders/{}", id), "clerk");
    EXPECT_EQ(gone.status, 204);
    EXPECT_EQ(gone.body, "");
    // Deletion is not repeatable: an order already deleted answers as if it were not there.
    auto again = send("DELETE", fmt::format("/api/orders/{}", id), "clerk");
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(error_of(again), fmt::format("не найдено: запись в orders не найдена: {}", id));
    auto deleted_status = send("POST", fmt::format("/api/orders/{}/status", id), "clerk", R"({"status":"x"})");
    EXPECT_EQ(deleted_status.status, 404);
    // The creation and the one accepted change; the refused status on the deleted order added
    // nothing.
    EXPECT_EQ(history(id).size(), 2u);

    // A number already held on this installation, a deleted order's too, is passed over.
    exec("UPDATE trade_point_counters SET counter = 0 WHERE prefix = 'ORD'");
    // With the counter back at 0 the next number would be ORD/1, which the deleted order still
    // holds, so ORD/2 is given. The counter moves along with it, and the next order gets ORD/3.
    auto past = send("POST", "/api/orders", "clerk", R"({"client_id":1})");
    EXPECT_EQ(past.status, 201) << past.body;
    EXPECT_EQ(body_of(past)["order_number"], "ORD/2");
    EXPECT_EQ(body_of(send("POST", "/api/orders", "clerk", R"({"client_id":1})"))["order_number"], "ORD/3");
    EXPECT_TRUE(pushed_.empty());
}

TEST_F(OrdersRest, TheListFiltersByTradePoint) {
    sign_in("owner", test::kOwnerPassword);  // a REST sign-in took the desktop over
    std::int64_t shop = made("create_shop", R"({"name":"A"})");
    place(fmt::format(R"({{"client_id":1,"shop_id":{}}})", shop));
    place(R"({"client_id":2})");
    // Unknown query keys are ignored, and a shop that does not exist gives an empty list with
    // status 200, not an error.
    const std::pair<std::string, std::size_t> cases[] = {
        {"/api/orders", 2},
        {fmt::format("/api/orders?shop_id={}", shop), 1},
        {fmt::format("/api/orders?shop_id={}&company_id=7&other=x", shop), 1},
        {"/api/orders?shop_id=999", 0},
    };
    for (const auto& [target, n] : cases) {
        auto r = send("GET", target, "viewer");
        ASSERT_EQ(r.status, 200) << target << ": " << r.body;
        EXPECT_EQ(*r.header("Content-Type"), "application/json");
        Json list = body_of(r);
        ASSERT_EQ(list.size(), n) << target;
        for (const auto& o : list) EXPECT_EQ(o.size(), 28u);
    }
}

TEST_F(OrdersRest, TheFrameRefusesWhatDoesNotFitAndWritesNothing) {
    // A real order, so that the requests below fail because of their form and not for want of a
    // target. It is also the one row that the closing counts expect.
    std::int64_t id = place(R"({"client_id":1})")["id"].get<std::int64_t>();
    const char* kUnfit = "Failed to deserialize the JSON body into the target type: ";
    const std::string status_path = fmt::format("/api/orders/{}/status", id);
    struct Case {
        const char* method;
        std::string target;
        std::optional<std::string> body;
        int status;
        const char* starts;
    };
    // JSON that parses but does not fit the expected type answers 422, while broken JSON, a path
    // id that is not a whole number and an unfit query answer 400. A comment may be left out of a
    // status change, but null is refused.
    const Case cases[] = {
        {"POST", "/api/orders", R"({"client_id":1,"client_id":2})", 422, kUnfit},
        {"POST", "/api/orders", R"({"client_id":1,"status":null})", 422, kUnfit},
        {"POST", "/api/orders", R"({"client_id":1,"total_amount":"5"})", 422, kUnfit},
        {"POST", "/api/orders", R"({"client_id":)", 400, "Failed to parse the request body as JSON: "},
        {"PUT", fmt::format("/api/orders/{}", id), R"({"client_id":null})", 422, kUnfit},
        {"PUT", "/api/orders/abc", R"({"client_id":1})", 400, "Invalid URL: "},
        {"DELETE", "/api/orders/1.5", {}, 400, "Invalid URL: "},
        {"POST", status_path, R"({"comment":"без статуса"})", 422, kUnfit},
        {"POST", status_path, R"({"status":"a","status":"b"})", 422, kUnfit},
        {"POST", status_path, R"({"status":"a","comment":null})", 422, kUnfit},
        {"POST", "/api/orders/x/status", R"({"status":"a"})", 400, "Invalid URL: "},
        {"GET", "/api/orders?shop_id=abc", {}, 400, "Failed to deserialize query string: "},
        {"GET", "/api/orders?shop_id=1&shop_id=2", {}, 400, "Failed to deserialize query string: "},
    };
    for (const auto& c : cases) {
        // Sent as the owner, so that no missing codename can answer 403 first.
        auto r = send(c.method, c.target, "owner", c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
        // Only the fixed beginning is compared, since the rest describes the particular error.
        EXPECT_TRUE(r.body.starts_with(c.starts)) << c.target << ": " << r.body;
    }
    // Built by hand to leave out Content-Type. The token and body are otherwise acceptable, so the
    // 415 comes from the missing header alone.
    test::HttpClient http(rest_port());
    auto no_type = http.request("POST", status_path, {{"Authorization", "Bearer " + tokens_["owner"]}},
                                R"({"status":"x"})");
    EXPECT_EQ(no_type.status, 415);
    EXPECT_EQ(count("SELECT COUNT(*) FROM orders"), 1);
    // There is a single order, so this reads its revision: still 1, hence no refused edit or
    // status change touched it.
    EXPECT_EQ(count("SELECT revision FROM orders"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM order_status_history"), 1);
}

}  // namespace
