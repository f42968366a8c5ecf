// Turning a lead into an order in one step, on both roads: the order and the lead's "deal" mark
// together, every right asked before anything is written, a refusal half-way leaving no order,
// and a lead converted once only.
#include "pipeline_app.h"

using namespace tarvik;
using json::Json;

namespace {

class Conversion : public test::PipelineApp {
protected:
    std::int64_t lead(std::string_view input = R"({"full_name":"Анна","phone":"+7 900 1","shop_id":1})") {
        auto r = create("create_lead", input);
        EXPECT_TRUE(r.ok) << r.value.dump();
        return r.ok ? r.value["id"].get<std::int64_t>() : 0;
    }
    test::CommandReply convert(std::int64_t id, std::string_view order = R"({"client_id":5,"total_amount":100})") {
        return call("convert_lead", fmt::format(R"({{"id":{},"input":{}}})", id, order));
    }
    std::int64_t orders() { return count("SELECT COUNT(*) FROM orders"); }
};

TEST_F(Conversion, TheOrderAndTheLeadsMarkAreWrittenTogetherOnce) {
    std::int64_t id = lead(R"({"full_name":"Анна","phone":"1","shop_id":1,"source":"","comment":"к","budget":5})");
    Json order = ok("convert_lead", fmt::format(R"({{"id":{},"input":{{"client_id":5,"total_amount":100}}}})", id));
    EXPECT_EQ(order["client_id"], 5);
    EXPECT_EQ(order["created_by_id"], owner());
    EXPECT_EQ(orders(), 1);
    EXPECT_EQ(cell("leads", id, "status || '|' || converted_to_order_id || '|' || source || '|' || comment"),
              fmt::format("deal|{}|call|к", order["id"].get<std::int64_t>()));
    EXPECT_EQ(cell("leads", id, "budget"), "5.0");
    EXPECT_EQ(cell("leads", id, "revision"), "2");

    // A second press is refused and makes nothing.
    auto again = convert(id);
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.message(), fmt::format("лид уже конвертирован в заказ №{}", order["id"].get<std::int64_t>()));
    EXPECT_EQ(orders(), 1);
    EXPECT_EQ(convert(999).message(), "не найдено: лид не найден: 999");
    std::int64_t gone = lead();
    ok("delete_lead", fmt::format(R"({{"id":{}}})", gone));
    EXPECT_EQ(convert(gone).message(), fmt::format("не найдено: лид не найден: {}", gone));
    EXPECT_EQ(orders(), 1);
}

TEST_F(Conversion, EveryRightIsAskedBeforeAnythingIsWritten) {
    std::int64_t id = lead();
    user_with("no_convert", {"order:create", "lead:edit", "lead:view"});
    user_with("no_order", {"lead:convert", "lead:edit", "lead:view"});
    user_with("no_edit", {"lead:convert", "order:create", "lead:view"});
    user_with("seller", {"lead:convert", "order:create", "lead:edit"});
    const std::pair<const char*, const char*> refused[] = {
        {"no_convert", "lead:convert"}, {"no_order", "order:create"}, {"no_edit", "lead:edit"}};
    for (auto [who, codename] : refused) {
        sign_in(who, "pw");
        // Pressed twice, as the interface's button may be.
        for (int press = 0; press < 2; ++press)
            EXPECT_EQ(convert(id).message(), fmt::format("доступ запрещён: {}", codename)) << who;
        auto r = rest("POST", fmt::format("/api/leads/{}/convert", id), token_for(who, "pw"), R"({"client_id":5})");
        EXPECT_EQ(r.status, 403) << who;
        EXPECT_EQ(error_of(r), fmt::format("доступ запрещён: {}", codename)) << who;
    }
    EXPECT_EQ(orders(), 0);
    EXPECT_EQ(cell("leads", id, "status || '|' || revision"), "new|1");
    EXPECT_EQ(cell("leads", id, "converted_to_order_id"), "<null>");

    auto made = rest("POST", fmt::format("/api/leads/{}/convert", id), token_for("seller", "pw"), R"({"client_id":5})");
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(cell("leads", id, "converted_to_order_id"), std::to_string(body_of(made)["id"].get<std::int64_t>()));
    EXPECT_EQ(orders(), 1);
}

TEST_F(Conversion, AWriteBackRefusedHalfWayLeavesNoOrder) {
    // A lead that came from elsewhere without a phone: its write-back is refused after the order
    // was written, and the order goes with it.
    std::int64_t id = lead();
    exec(fmt::format("UPDATE leads SET phone = '' WHERE id = {}", id));
    auto r = convert(id);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message(), "телефон лида обязательно");
    EXPECT_EQ(orders(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM order_status_history"), 0);
    EXPECT_EQ(cell("leads", id, "status || '|' || revision"), "new|1");
    // An order the checks refuse leaves the lead as it was.
    exec(fmt::format("UPDATE leads SET phone = '1' WHERE id = {}", id));
    EXPECT_EQ(convert(id, R"({"client_id":0})").message(), "client_id обязательно");
    EXPECT_EQ(cell("leads", id, "status || '|' || revision"), "new|1");
    EXPECT_TRUE(convert(id).ok);
    EXPECT_EQ(orders(), 1);
}

}  // namespace
