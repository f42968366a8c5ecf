// Factory requests through the commands over a real database: their validated statuses, the
// stamps of creation, re-statusing and deletion, the lists, the row reader and the guards.
#include "orders_app.h"

#include "orders/factory.h"

using namespace tarvik;
using json::Json;

namespace {

// Written out by hand rather than built from orders::kFactoryRequestStatuses, so the first test
// fails if a status there is added, renamed or reordered. Refusal texts quote the same list.
const char* kSevenValues = "new, sent, confirmed, in_production, shipped, done, cancelled";

// Places one order for the tests to hang requests on and wraps the create and re-status commands.
// The helpers return the whole reply, so a test can check a refusal as easily as a success; made
// is the shortcut for when only the new id matters.
class Factory : public test::OrdersApp {
protected:
    void SetUp() override {
        OrdersApp::SetUp();
        order_ = place(R"({"client_id":1})")["id"];
    }
    // status_json is raw JSON, so a string needs its own quotes. That keeps three inputs apart:
    // nullptr leaves the key out, "null" sends an explicit null, and anything else is sent as
    // written.
    test::CommandReply create_request(std::int64_t order, const char* status_json = nullptr) {
        return call("create_factory_request",
                    status_json ? fmt::format(R"({{"orderId":{},"status":{}}})", order, status_json)
                                : fmt::format(R"({{"orderId":{}}})", order));
    }
    // A failed creation is reported but does not stop the test; the caller then gets 0 instead of
    // an id read from an error reply.
    std::int64_t made(std::int64_t order, const char* status_json = nullptr) {
        auto r = create_request(order, status_json);
        EXPECT_TRUE(r.ok) << r.value.dump();
        return r.ok ? r.value["id"].get<std::int64_t>() : 0;
    }
    test::CommandReply restatus(std::int64_t id, const char* status_json) {
        return call("update_factory_request_status", fmt::format(R"({{"id":{},"status":{}}})", id, status_json));
    }
    // Joins the ids in the order the list gave them, such as "4,2,1", so a single comparison
    // checks both which rows came back and how they are sorted.
    std::string ids(const Json& list) {
        std::string out;
        for (const auto& r : list) out += (out.empty() ? "" : ",") + r["id"].dump();
        return out;
    }

    std::int64_t order_ = 0;
};

TEST_F(Factory, TheStatusIsOneOfSevenTrimmedAndNewWhenNotGiven) {
    struct Case {
        const char* status;  // JSON, nullptr: no key
        const char* result;  // the stored status, or the refusal
    };
    // Only a missing key or null falls back to new; a blank string is refused as a required value.
    // Spaces are trimmed before the comparison and before the refusal quotes the value, so "  paid
    // " is reported as paid. Case is not folded, so "Sent" is refused.
    const Case cases[] = {
        {nullptr, "new"},
        {"null", "new"},
        {R"(" sent ")", "sent"},
        {R"("in_production")", "in_production"},
        {R"("cancelled")", "cancelled"},
        {R"("Sent")", "недопустимый статус запроса на завод: Sent (допустимо: new, sent, confirmed, in_production, "
                      "shipped, done, cancelled)"},
        {R"("  paid ")", "недопустимый статус запроса на завод: paid (допустимо: new, sent, confirmed, "
                         "in_production, shipped, done, cancelled)"},
        {R"("")", "статус запроса на завод обязательно"},
        {R"("   ")", "статус запроса на завод обязательно"},
    };
    for (const auto& c : cases) {
        auto r = create_request(order_, c.status);
        // The reply decides what result is compared with. A status accepted by mistake still
        // fails, because it cannot equal the refusal text.
        if (r.ok)
            EXPECT_EQ(r.value["status"], c.result) << (c.status ? c.status : "(none)");
        else
            EXPECT_EQ(r.message(), c.result) << (c.status ? c.status : "(none)");
    }
    // Five of the nine cases are accepted, and the four refused ones must leave no row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM factory_requests"), 5);
    // Covers the statuses that the table above never sends, such as confirmed and done.
    for (std::string_view s : orders::kFactoryRequestStatuses) EXPECT_TRUE(orders::check_factory_request_status(s));
    EXPECT_EQ(fmt::format("{}", fmt::join(orders::kFactoryRequestStatuses, ", ")), kSevenValues);
}

TEST_F(Factory, ANewRequestIsStampedOnceForItsOrder) {
    auto r = create_request(order_);
    ASSERT_TRUE(r.ok) << r.value.dump();
    const Json& f = r.value;
    // Comparing vectors pins the order of the keys as well as their names.
    EXPECT_EQ(keys(f), (std::vector<std::string>{"id", "record_uid", "updated_utc", "revision", "device_id", "deleted",
                                                 "created_at", "order_id", "status"}));
    EXPECT_EQ(f["created_at"], f["updated_utc"]);
    EXPECT_EQ(f["revision"], 1);
    EXPECT_EQ(f["deleted"], false);
    EXPECT_EQ(f["order_id"], order_);
    EXPECT_EQ(f["device_id"], config_device_id(state()));
    EXPECT_EQ(f["record_uid"].get<std::string>().size(), 36u);

    // A deleted order still takes requests; a missing one does not.
    ok("delete_order", fmt::format(R"({{"id":{}}})", order_));
    EXPECT_TRUE(create_request(order_).ok);
    auto missing = create_request(777);
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.message(), "не найдено: заказ не найден: 777");
    // One request from before the order was deleted and one from after; the attempt on order 777
    // stored nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM factory_requests"), 2);
}

TEST_F(Factory, AStatusChangeIsCheckedFirstAndAlwaysRaisesTheRevision) {
    std::int64_t id = made(order_);
    // Both the status and the id are wrong here, and the status refusal wins, so the status is
    // checked before the row is looked up. The next call, with a valid status, gets as far as the
    // lookup.
    auto invalid_and_unknown = restatus(999, R"("Sent")");
    EXPECT_EQ(invalid_and_unknown.message(),
              fmt::format("недопустимый статус запроса на завод: Sent (допустимо: {})", kSevenValues));
    EXPECT_EQ(restatus(999, R"("sent")").message(), "не найдено: запрос на завод не найден: 999");
    EXPECT_EQ(restatus(id, R"(" ")").message(), "статус запроса на завод обязательно");

    auto sent = restatus(id, R"(" shipped ")");
    ASSERT_TRUE(sent.ok) << sent.value.dump();
    EXPECT_EQ(sent.value["status"], "shipped");
    EXPECT_EQ(sent.value["revision"], 2);
    // Setting the status the request already has is not skipped: the revision goes from 2 to 3.
    auto again = restatus(id, R"("shipped")");
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.value["revision"], 3);
    // Not strictly greater, since two quick changes may get the same stamp.
    EXPECT_GE(again.value["updated_utc"].get<std::string>(), sent.value["updated_utc"].get<std::string>());
    EXPECT_EQ(again.value["created_at"], sent.value["created_at"]);

    ok("delete_factory_request", fmt::format(R"({{"id":{}}})", id));
    EXPECT_EQ(restatus(id, R"("done")").message(), fmt::format("не найдено: запрос на завод не найден: {}", id));
    // Creation, two status changes and the deletion make revision 4. The refused change to done
    // moved neither the status nor the revision.
    EXPECT_EQ(text(fmt::format("SELECT status || ' ' || revision FROM factory_requests WHERE id = {}", id)),
              "shipped 4");
}

TEST_F(Factory, ListsAreLiveOnlyNewestFirstAndDeletionHappensOnce) {
    std::int64_t other = place(R"({"client_id":2})")["id"];
    // The requests alternate between the two orders, so a list sorted by order rather than by age
    // would not come out as d, b, a once c is deleted.
    std::int64_t a = made(order_), b = made(other), c = made(order_), d = made(other);
    auto removed = call("delete_factory_request", fmt::format(R"({{"id":{}}})", c));
    ASSERT_TRUE(removed.ok);
    EXPECT_TRUE(removed.value.is_null());
    EXPECT_EQ(ids(ok("list_factory_requests")), fmt::format("{},{},{}", d, b, a));
    // An explicit null filters nothing, the same as leaving the key out.
    EXPECT_EQ(ids(ok("list_factory_requests", R"({"orderId":null})")), fmt::format("{},{},{}", d, b, a));
    EXPECT_EQ(ids(ok("list_factory_requests", fmt::format(R"({{"orderId":{}}})", order_))), std::to_string(a));
    // Listing for an unknown order gives an empty array, whereas creating a request for one is
    // refused.
    EXPECT_EQ(ok("list_factory_requests", R"({"orderId":555})"), Json::array());

    auto twice = call("delete_factory_request", fmt::format(R"({{"id":{}}})", c));
    EXPECT_FALSE(twice.ok);
    EXPECT_EQ(twice.message(), fmt::format("не найдено: запись в factory_requests не найдена: {}", c));
    // Revision 1 came from creation and 2 from the first deletion; the refused second one must not
    // raise it again.
    EXPECT_EQ(text(fmt::format("SELECT deleted || ' ' || revision FROM factory_requests WHERE id = {}", c)), "1 2");
}

TEST_F(Factory, RowsFromElsewhereReadLenientlyExceptTheirStamps) {
    // Written straight to the table, past the commands' checks. SQLite keeps values that do not
    // fit a column's type, so the reader meets blobs and text where it expects otherwise: the
    // blobs read as empty strings and the order id 'x' as 0.
    exec("INSERT INTO factory_requests (record_uid, updated_utc, device_id, created_at, order_id, status) "
         "VALUES ('u1', 't', 'd', X'00', 'x', X'01')");
    Json list = ok("list_factory_requests");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["created_at"], "");
    EXPECT_EQ(list[0]["order_id"], 0);
    EXPECT_EQ(list[0]["status"], "");
    // The revision gets no such fallback: one unreadable value fails the whole list instead of
    // passing as a number.
    exec("UPDATE factory_requests SET revision = 'two'");
    auto r = call("list_factory_requests");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.message().starts_with("база данных: ")) << r.message();
}

TEST_F(Factory, CommandsNeedASignedInUserAndTheOrdersCodename) {
    // Made before the loop switches users, so that the status and delete rows have a real request
    // to act on.
    std::int64_t id = made(order_);
    user_with("viewer", {"order:view"});
    user_with("editor", {"order:edit"});
    const std::string order_args = fmt::format(R"({{"orderId":{}}})", order_);
    const std::string status_args = fmt::format(R"({{"id":{},"status":"sent"}})", id);
    const std::string id_args = fmt::format(R"({{"id":{}}})", id);
    struct Case {
        const char* who;
        const char* command;
        // Holds a reference, so the argument strings must outlive the table; the named locals
        // above do.
        const std::string& args;
        const char* message;
    };
    const char* signed_out = "требуется авторизация: требуется вход в систему";
    const char* no_edit = "доступ запрещён: order:edit";
    // The rows run in order against the same request, so the editor's deletion has to come last: a
    // deleted request can no longer be re-statused. The editor is refused the list, which shows
    // that order:edit does not include order:view.
    const Case cases[] = {
        {"", "list_factory_requests", order_args, signed_out},
        {"", "create_factory_request", order_args, signed_out},
        {"viewer", "list_factory_requests", order_args, nullptr},
        {"viewer", "create_factory_request", order_args, no_edit},
        {"viewer", "update_factory_request_status", status_args, no_edit},
        {"viewer", "delete_factory_request", id_args, no_edit},
        {"editor", "list_factory_requests", order_args, "доступ запрещён: order:view"},
        {"editor", "create_factory_request", order_args, nullptr},
        {"editor", "update_factory_request_status", status_args, nullptr},
        {"editor", "delete_factory_request", id_args, nullptr},
    };
    for (const auto& c : cases) {
        // An empty name stands for nobody and ends the current session.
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
    // The request made at the start and the editor's own. The deleted one still counts, because
    // deletion only marks the row, and the refused creations added nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM factory_requests"), 2);
}

}  // namespace
