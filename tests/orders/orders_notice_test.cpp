// The new-order notification: the settings that decide whether and over which channels a new
// order is announced, the text of the notice, the hand-off that lets the command reply without
// waiting, and the built-in delivery that records its attempts.
#include "orders_app.h"

#include <chrono>
#include <thread>

using namespace tarvik;
using json::Json;

namespace {

class OrderNotice : public test::OrdersApp {
protected:
    std::filesystem::path settings_file() { return state().config_path.parent_path() / "notifications.json"; }
    void settings(const std::string& text) { test::write_file(settings_file(), text); }
    // The lines of the last notice's body but its last one, the creation time.
    std::string body_head() {
        std::string body = pushed_.back().notice.body;
        return body.substr(0, body.rfind('\n'));
    }
};

TEST_F(OrderNotice, TheSettingsSayWhetherAndWhereANewOrderIsAnnounced) {
    struct Case {
        const char* file;  // nullptr: no file
        std::vector<std::string> channels;  // empty: no push
    };
    const Case cases[] = {
        {nullptr, {"os"}},
        {"not json", {"os"}},
        {R"({"enabled":"yes"})", {"os"}},
        {R"({"notifyOrderCreated":false})", {}},
        {R"({"enabled":false})", {}},
        {R"({"channels":["email"]})", {}},
        {R"({"channels":["telegram"],"telegramBotToken":"t"})", {}},
        {R"({"channels":[]})", {"os"}},
        {R"({"channels":["fax"," "]})", {"os"}},
        {R"({"channels":[" EMAIL ","os","Os","telegram","fax"],"emailRecipient":"a@b"})", {"email", "os"}},
        {R"({"channels":["telegram","os"],"telegramBotToken":"t","telegramChatId":"1","other":{"x":1}})",
         {"telegram", "os"}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(settings_file());
        if (c.file) settings(c.file);
        pushed_.clear();
        Json o = place(R"({"client_id":1})");
        if (c.channels.empty()) {
            EXPECT_TRUE(pushed_.empty()) << (c.file ? c.file : "<none>");
        } else {
            ASSERT_EQ(pushed_.size(), 1u) << (c.file ? c.file : "<none>");
            EXPECT_EQ(pushed_[0].channels, c.channels) << (c.file ? c.file : "<none>");
            EXPECT_EQ(pushed_[0].notice.entity_id, o["id"].get<std::int64_t>());
        }
    }
}

TEST_F(OrderNotice, SettingsThatCannotBeReadLeaveTheOrderCreatedAndUnannounced) {
    std::filesystem::create_directory(settings_file());  // there, but no file to read
    auto r = create("create_order", R"({"client_id":1})");
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_TRUE(pushed_.empty());
    EXPECT_FALSE(notify::load_notify_settings(settings_file()));
    EXPECT_FALSE(notify::load_notify_settings("config.json"));  // no folder
}

TEST_F(OrderNotice, TheNoticeNamesTheOrderClientShopAndMoney) {
    std::int64_t client = card("Анна Петрова", "+79990000000");
    std::int64_t shop = shop_with_prefix("Центральная", "C");
    place(fmt::format(R"({{"client_id":{},"shop_id":{},"total_amount":12500.5}})", client, shop));
    const auto& n = pushed_.back().notice;
    EXPECT_EQ(n.kind, "order_created");
    EXPECT_EQ(n.entity_type, "order");
    EXPECT_EQ(n.title, "Новый заказ C/1");
    EXPECT_EQ(body_head(), "Заказ C/1\nКлиент: Анна Петрова\nТочка: Центральная\nСумма: 12500.50 ₽");
    const std::string created = n.body.substr(n.body.rfind('\n') + 1);
    EXPECT_TRUE(created.starts_with("Создан: 20")) << created;
    EXPECT_TRUE(created.ends_with("+00:00")) << created;

    // A deleted client and shop are still named; a client that does not exist and no shop leave
    // their lines out.
    ASSERT_TRUE(remove("delete_client", client).ok);
    ASSERT_TRUE(remove("delete_shop", shop).ok);
    place(fmt::format(R"({{"client_id":{},"shop_id":{},"prepayment":3000}})", client, shop));
    EXPECT_EQ(body_head(), "Заказ C/2\nКлиент: Анна Петрова\nТочка: Центральная\nСумма: 0 ₽\nПредоплата: 3000 ₽");
    place(R"({"client_id":424242,"total_amount":99,"prepayment":-1})");
    EXPECT_EQ(body_head(), "Заказ ORD/1\nСумма: 99 ₽");
}

TEST_F(OrderNotice, TheNoticeCarriesTheTotalOfTheLinesWrittenWithTheOrder) {
    // 2 × 250 and 1 × 300, written with the order by both commands that make one.
    const std::string items =
        R"([{"custom_name":"Стул","quantity":2,"price":250},{"custom_name":"Пуф","quantity":1,"price":300}])";
    const std::int64_t shop = shop_with_prefix("Центральная", "C");
    auto lead = create("create_lead", fmt::format(R"({{"full_name":"Анна","phone":"+7 900 1","shop_id":{}}})", shop));
    ASSERT_TRUE(lead.ok) << lead.value.dump();
    const std::pair<const char*, std::string> cases[] = {
        {"create_order", fmt::format(R"({{"input":{{"client_id":1}},"items":{}}})", items)},
        {"convert_lead",
         fmt::format(R"({{"id":{},"input":{{"client_id":1}},"items":{}}})", lead.value["id"].get<std::int64_t>(), items)},
    };
    for (const auto& [command, args] : cases) {
        pushed_.clear();
        auto r = call(command, args);
        ASSERT_TRUE(r.ok) << command << ": " << r.value.dump();
        EXPECT_EQ(r.value["total_amount"], 800) << command;
        const std::int64_t id = r.value["id"].get<std::int64_t>();
        EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM order_items WHERE order_id = {} AND deleted = 0", id)), 2);
        ASSERT_EQ(pushed_.size(), 1u) << command;
        const Notification& n = pushed_[0].notice;
        EXPECT_NE(n.body.find("\nСумма: 800 ₽\n"), std::string::npos) << command << ": " << n.body;
        auto data = json::parse_strict(n.data.text);
        ASSERT_TRUE(data);
        EXPECT_EQ((*data)["amount"], 800) << command;
    }
    // A refused line makes no order and no notice.
    pushed_.clear();
    const auto orders = count("SELECT COUNT(*) FROM orders");
    auto refused = call("create_order", R"({"input":{"client_id":1},"items":[{"custom_name":"Стул","quantity":0,"price":1}]})");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(count("SELECT COUNT(*) FROM orders"), orders);
    EXPECT_TRUE(pushed_.empty());
}

TEST_F(OrderNotice, TheBuiltInPushRecordsItsAttemptsInTheBackground) {
    state().notifier = notify::make_notifier();  // the program's own delivery
    settings(R"({"channels":["os","email"],"emailRecipient":"a@b"})");
    std::int64_t id = place(R"({"client_id":1})")["id"].get<std::int64_t>();
    // The command has replied; the delivery finishes on its own.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count("SELECT COUNT(*) FROM notification_log") < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Each channel has its own queue, so the two rows come in either order.
    EXPECT_EQ(text("SELECT group_concat(channel || ':' || status, ',') FROM "
                   "(SELECT channel, status FROM notification_log ORDER BY channel DESC)"),
              "os:sent,email:failed");
    EXPECT_EQ(text("SELECT kind || ' ' || entity_type || ' ' || entity_id || ' ' || title FROM notification_log "
                   "WHERE channel = 'os'"),
              fmt::format("order_created order {} Новый заказ ORD/1", id));
}

}  // namespace
