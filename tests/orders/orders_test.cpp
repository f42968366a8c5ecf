// Orders through the store and the commands: the records' JSON form and the input's defaults,
// numbering per prefix, creation, editing and deletion, the list, status changes with their
// history, the overdue refresh, writes that fail halfway, and the guards.
#include "orders_app.h"

#include "orders/numbering.h"
#include "orders/status.h"
#include "orders/store.h"

using namespace tarvik;
using json::Json;

namespace {

// Adds read helpers to the application fixture. order() reads the store directly, so it needs no
// permission and also returns deleted orders, while numbers() goes through the list_orders command
// and sees only what that command returns.
class Orders : public test::OrdersApp {
protected:
    std::int64_t id_of(const Json& order) { return order["id"].get<std::int64_t>(); }
    // The result has two layers: the outer one says whether the query succeeded, the inner one
    // whether a row was found. If either is empty, the expectation fails without stopping the test
    // and a null Json comes back. The database lock is held until the return.
    Json order(std::int64_t id) {
        auto db = lock_db(state());
        auto o = orders::get_order(*db, id);
        EXPECT_TRUE(o && *o) << id;
        return o && *o ? json_of(**o) : Json();
    }
    // Status and revision of an order, as one text.
    std::string status_of(std::int64_t id) {
        // The two parts are joined by one space and the status is not trimmed, so a status of "
        // done " at revision 3 reads " done  3", with two spaces before the number.
        return text(fmt::format("SELECT status || ' ' || revision FROM orders WHERE id = {}", id));
    }
    std::string numbers() {
        std::string out;
        for (const auto& o : ok("list_orders")) out += (out.empty() ? "" : ",") + o["order_number"].get<std::string>();
        return out;
    }
};

TEST_F(Orders, ANewOrderCarriesEveryKeyItsDefaultsAndOneHistoryRow) {
    Json o = place(R"({"client_id":5})");
    // The vectors are compared element by element, so a missing, added, renamed or moved key fails
    // here.
    EXPECT_EQ(keys(o), (std::vector<std::string>{
                           "id", "record_uid", "updated_utc", "revision", "device_id", "deleted", "created_at",
                           "total_amount", "prepayment", "warehouse_arrival_date", "client_shipment_date",
                           "delivery_cost", "lift_cost", "assembly_cost", "status", "status_updated_at", "client_id",
                           "shop_id", "date_error_message", "discount_amount", "discount_percent", "created_by_id",
                           "order_counter", "order_number", "order_prefix", "receipt_number", "payment_method",
                           "payment_date"}));
    // JSON numbers compare by value, so the integer 0 also matches an amount held as 0.0.
    for (const char* k : {"total_amount", "prepayment", "delivery_cost", "lift_cost", "assembly_cost",
                          "discount_amount", "discount_percent"})
        EXPECT_EQ(o[k], 0) << k;
    for (const char* k : {"warehouse_arrival_date", "client_shipment_date", "shop_id", "receipt_number",
                          "payment_method", "payment_date"})
        EXPECT_TRUE(o[k].is_null()) << k;
    EXPECT_EQ(o["status"], "pending");
    EXPECT_EQ(o["date_error_message"], "");
    EXPECT_EQ(o["client_id"], 5);
    EXPECT_EQ(o["created_by_id"], owner());
    EXPECT_EQ(o["order_number"], "ORD/1");
    EXPECT_EQ(o["order_prefix"], "ORD");
    EXPECT_EQ(o["order_counter"], 1);
    EXPECT_EQ(o["revision"], 1);
    EXPECT_EQ(o["deleted"], false);
    EXPECT_EQ(o["device_id"], config_device_id(state()));
    EXPECT_EQ(o["record_uid"].get<std::string>().size(), 36u);
    // This equality and the next hold only if one time value is used for all three fields;
    // separate clock readings could differ and make the test fail now and then.
    EXPECT_EQ(o["created_at"], o["updated_utc"]);
    EXPECT_EQ(o["status_updated_at"], o["updated_utc"]);
    EXPECT_EQ(order(id_of(o)), o);  // the reply is the row as stored

    Json h = history(id_of(o));
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(keys(h[0]), (std::vector<std::string>{"id", "record_uid", "updated_utc", "revision", "device_id",
                                                     "deleted", "status", "changed_at", "comment", "changed_by_id",
                                                     "order_id"}));
    EXPECT_EQ(h[0]["status"], "pending");
    EXPECT_EQ(h[0]["comment"], "создание заказа");
    EXPECT_EQ(h[0]["order_id"], o["id"]);
    EXPECT_EQ(h[0]["revision"], 1);
    // The creation line names no user, although the order itself records its author in
    // created_by_id.
    EXPECT_TRUE(h[0]["changed_by_id"].is_null());
    EXPECT_EQ(h[0]["changed_at"], h[0]["updated_utc"]);
    // counter_row gives the counter, its revision and its device as one text. A counter created
    // here carries the device "local", not the configured device id that the order carries.
    EXPECT_EQ(counter_row("ORD"), "1 1 local");
}

TEST_F(Orders, TheInputIsReadBySnakeCaseKeysAndCheckedBeforeAnythingIsWritten) {
    struct Case {
        const char* input;
        const char* message;  // nullptr: a refusal of the bridge, naming the argument
    };
    // Two kinds of refusal are covered: a missing or non-positive client_id gets the domain
    // message, while a wrong JSON type is rejected during conversion. Null counts as a wrong type
    // for status, total_amount and date_error_message, which have defaults but are not optional.
    const Case cases[] = {
        {R"({})", "client_id обязательно"},
        {R"({"clientId":5})", "client_id обязательно"},
        {R"({"client_id":0,"prefix":"X"})", "client_id обязательно"},
        {R"({"client_id":-3})", "client_id обязательно"},
        {R"({"client_id":1,"status":null})", nullptr},
        {R"({"client_id":1,"total_amount":null})", nullptr},
        {R"({"client_id":1,"date_error_message":null})", nullptr},
        {R"({"client_id":"1"})", nullptr},
        {R"({"client_id":1,"prepayment":"100"})", nullptr},
    };
    for (const auto& c : cases) {
        auto r = create("create_order", c.input);
        EXPECT_FALSE(r.ok) << c.input;
        if (c.message) {
            EXPECT_EQ(r.message(), c.message) << c.input;
        } else {
            EXPECT_NE(r.message().find("input"), std::string::npos) << c.input << ": " << r.message();
        }
    }
    // The counters table matters as well as the orders: the refused input with prefix "X" must not
    // have created a counter or spent a number.
    for (const char* t : {"orders", "order_status_history", "trade_point_counters"})
        EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM {}", t)), 0) << t;

    // Null is none for the optional fields; an unknown key is ignored; integers are amounts.
    Json o = place(R"({"client_id":2,"shop_id":null,"prefix":null,"payment_date":null,"total_amount":1500,)"
                   R"("extra":{"a":1},"status":""})");
    EXPECT_EQ(o["total_amount"], 1500.0);
    // The default "pending" applies only when the key is absent. An empty status given at creation
    // is stored as it is, although update_order_status refuses a blank one.
    EXPECT_EQ(o["status"], "");
    EXPECT_EQ(history(id_of(o))[0]["status"], "");
    // The author is who acts, whoever the input names.
    std::int64_t clerk = user_with("clerk", {"order:create"});
    sign_in("clerk", "pw");
    // Doubled braces are literal braces to fmt, and the single pair takes the owner's id. The
    // input thus claims the owner as author while the clerk is signed in.
    Json theirs = place(fmt::format(R"({{"client_id":2,"created_by_id":{}}})", owner()));
    EXPECT_EQ(theirs["created_by_id"], clerk);
}

TEST_F(Orders, EachPrefixCountsItsOwnNumbers) {
    std::int64_t msk = shop_with_prefix("Москва", "MSK");
    std::int64_t spb = shop_with_prefix("Питер", " SPB");
    std::int64_t plain = made("create_shop", R"({"name":"Без префикса"})");
    std::int64_t blank = shop_with_prefix("Пустой префикс", " \t");
    std::int64_t gone = shop_with_prefix("Закрыта", "DEL");
    ASSERT_TRUE(remove("delete_shop", gone).ok);
    struct Case {
        std::optional<std::string> prefix;
        std::optional<std::int64_t> shop;
        const char* resolved;
    };
    // The order of choice is the explicit prefix, then the shop's, then "ORD". An explicit prefix
    // is trimmed, including the no-break space, and keeps its letter case. A shop's prefix is
    // taken untrimmed, so " SPB" keeps its space, but a blank one is passed over. An unknown shop
    // falls back to "ORD", while a deleted shop still gives its prefix.
    const Case cases[] = {
        {" A1 ", {}, "A1"},         {"\u00a0A1\t", msk, "A1"}, {"a1", {}, "a1"},
        {"   ", msk, "MSK"},        {{}, msk, "MSK"},          {"X", msk, "X"},
        {{}, spb, " SPB"},          {{}, plain, "ORD"},        {{}, blank, "ORD"},
        {{}, 9999, "ORD"},          {{}, {}, "ORD"},           {{}, gone, "DEL"},
    };
    {
        // The inner block releases the database lock before the commands below are called.
        auto db = lock_db(state());
        for (const auto& c : cases)
            EXPECT_EQ(orders::resolve_order_prefix(*db, c.prefix, c.shop), c.resolved)
                << c.prefix.value_or("<none>") << " " << c.shop.value_or(0);
    }
    EXPECT_EQ(place(R"({"client_id":1,"prefix":" A1 "})")["order_number"], "A1/1");
    // " A1 " was trimmed before counting, so this order shares its counter and gets 2. "a1"
    // differs in case and starts its own count at 1.
    EXPECT_EQ(place(R"({"client_id":1,"prefix":"A1"})")["order_number"], "A1/2");
    EXPECT_EQ(place(R"({"client_id":1,"prefix":"a1"})")["order_number"], "a1/1");
    Json first_spb = place(fmt::format(R"({{"client_id":1,"shop_id":{}}})", spb));
    EXPECT_EQ(first_spb["order_number"], " SPB/1");
    EXPECT_EQ(first_spb["order_prefix"], " SPB");
    EXPECT_EQ(place(fmt::format(R"({{"client_id":1,"shop_id":{},"prefix":" "}})", msk))["order_number"], "MSK/1");
    // The counter row is revised once per number given: two orders under "A1" leave counter 2 at
    // revision 2.
    EXPECT_EQ(counter_row("A1"), "2 2 local");
    EXPECT_EQ(counter_row("a1"), "1 1 local");
    EXPECT_EQ(counter_row(" SPB"), "1 1 local");

    // A counter that came from another installation goes on from its value and keeps its device.
    exec("INSERT INTO trade_point_counters (record_uid, updated_utc, revision, device_id, counter, prefix) "
         "VALUES ('remote', '2000-01-01T00:00:00+00:00', 3, 'other', 41, 'KZN'), "
         "('remote-ord', '2000-01-01T00:00:00+00:00', 1, 'other', 8, 'ORD')");
    EXPECT_EQ(place(R"({"client_id":1,"prefix":"KZN"})")["order_number"], "KZN/42");
    // The inserted row held counter 41 at revision 3, so one order makes it 42 at revision 4. The
    // device stays "other" because using a counter does not take it over.
    EXPECT_EQ(counter_row("KZN"), "42 4 other");
    EXPECT_GT(text("SELECT updated_utc FROM trade_point_counters WHERE prefix = 'KZN'"), "2000");
    // No order above used "ORD"; resolving a prefix spends no number. The inserted row is
    // therefore the only "ORD" counter, and its 8 is followed by 9.
    EXPECT_EQ(place(R"({"client_id":1})")["order_number"], "ORD/9");
    EXPECT_EQ(place(R"({"client_id":1})")["order_number"], "ORD/10");
}

// next_order_number takes the prefix literally. Trimming and falling back from blanks belong to
// resolve_order_prefix, so a caller that skips that step can number orders under a single space.
TEST_F(Orders, NumberingRefusesOnlyTheEmptyPrefix) {
    auto db = lock_db(state());
    auto empty = orders::next_order_number(*db, "");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().display(), "пустой префикс торговой точки");
    // The refusal comes without a counter row being left for the empty prefix.
    EXPECT_EQ(*db->scalar_int("SELECT COUNT(*) FROM trade_point_counters"), 0);
    auto blank = orders::next_order_number(*db, " ");
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->number, " /1");
    EXPECT_EQ(blank->counter, 1);
}

TEST_F(Orders, ACreationThatFailsHalfwayLeavesNothingAndSpendsNoNumber) {
    place(R"({"client_id":1})");  // ORD/1
    // The history row needs the id of the order, so the trigger fires when the order has already
    // been inserted. RAISE(ABORT) undoes only the failing statement in SQLite; the order and
    // counter writes disappear only if the creation runs in one transaction that is rolled back.
    exec("CREATE TRIGGER refuse_history BEFORE INSERT ON order_status_history "
         "BEGIN SELECT RAISE(ABORT, 'history refused'); END");
    auto r = create("create_order", R"({"client_id":1,"prefix":"NEW"})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message(), "база данных: history refused");
    r = create("create_order", R"({"client_id":1})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(count("SELECT COUNT(*) FROM orders"), 1);
    // "NEW" had no counter before the failed call, so undoing it must remove the row altogether,
    // not just set its value back to 0.
    EXPECT_EQ(counter_row("NEW"), "<none>");
    EXPECT_EQ(counter_row("ORD"), "1 1 local");
    EXPECT_EQ(pushed_.size(), 1u);  // only the order that stands was announced

    exec("DROP TRIGGER refuse_history");
    // Two creations have failed since ORD/1, one of them under "ORD", yet the next number is 2:
    // the failed attempt leaves no gap.
    EXPECT_EQ(place(R"({"client_id":1})")["order_number"], "ORD/2");
    EXPECT_EQ(place(R"({"client_id":1,"prefix":"NEW"})")["order_number"], "NEW/1");
}

// The inserted orders hold ORD/2 and ORD/3, but there is no counter row yet. The first local order
// takes the free ORD/1; the second finds 2 and 3 held and moves on to 4.
TEST_F(Orders, NumbersAlreadyHeldArePassedOver) {
    // Orders from another installation numbered ahead of this one's counter.
    exec("INSERT INTO orders (record_uid, updated_utc, device_id, created_at, status_updated_at, client_id, "
         "order_counter, order_number, order_prefix) "
         "VALUES ('remote', 't', 'other', '2000-01-01', 't', 1, 2, 'ORD/2', 'ORD'), "
         "('remote-3', 't', 'other', '2000-01-01', 't', 1, 3, 'ORD/3', 'ORD')");
    EXPECT_EQ(place(R"({"client_id":1})")["order_number"], "ORD/1");
    Json next = place(R"({"client_id":1})");
    EXPECT_EQ(next["order_number"], "ORD/4");
    EXPECT_EQ(next["order_counter"], 4);
    // The counter jumps from 1 to 4 but its revision grows only from 1 to 2, so passing over held
    // numbers counts as one change. The next order can then take 5 directly.
    EXPECT_EQ(counter_row("ORD"), "4 2 local");
    // Only the two orders placed here have a history row; the inserted ones have none, and the
    // numbers passed over leave no trace.
    EXPECT_EQ(count("SELECT COUNT(*) FROM order_status_history"), 2);
    EXPECT_EQ(place(R"({"client_id":1})")["order_number"], "ORD/5");
}

TEST_F(Orders, AnEditReplacesTheEditableFieldsAndNothingElse) {
    std::int64_t shop = shop_with_prefix("Точка", "P");
    Json o = place(fmt::format(R"({{"client_id":3,"shop_id":{},"total_amount":100,"status":"new",)"
                               R"("client_shipment_date":"2030-01-01","payment_method":"cash"}})",
                               shop));
    std::int64_t id = id_of(o);
    // An edit is a full replacement, not a patch: editable fields left out return to their
    // defaults. Here total_amount falls from 100 to 0, and the shop, shipment date and payment
    // method become null. The status, prefix and author in the input are ignored.
    auto r = update("update_order", id,
                    R"({"client_id":7,"status":"done","prefix":"Z","prepayment":50.5,"created_by_id":999,)"
                    R"("date_error_message":"позвонить"})");
    ASSERT_TRUE(r.ok) << r.value.dump();
    Json e = r.value;
    EXPECT_EQ(e["client_id"], 7);
    EXPECT_EQ(e["total_amount"], 0);
    EXPECT_EQ(e["prepayment"], 50.5);
    EXPECT_TRUE(e["shop_id"].is_null());
    EXPECT_TRUE(e["client_shipment_date"].is_null());
    EXPECT_TRUE(e["payment_method"].is_null());
    EXPECT_EQ(e["date_error_message"], "позвонить");
    EXPECT_EQ(e["revision"], 2);
    // These fields are compared with the reply from creation. A status change must go through
    // update_order_status, which also writes history, so the "done" in the input must leave both
    // the status and its time alone.
    for (const char* k : {"status", "status_updated_at", "created_at", "created_by_id", "order_number",
                          "order_prefix", "order_counter", "record_uid", "deleted"})
        EXPECT_EQ(e[k], o[k]) << k;
    EXPECT_EQ(e["order_number"], "P/1");
    EXPECT_EQ(history(id).size(), 1u);
    EXPECT_EQ(order(id), e);

    struct Case {
        std::int64_t id;
        const char* input;
        const char* message;
    };
    const Case refused[] = {
        {999, R"({"client_id":1})", "не найдено: заказ не найден: 999"},
        {id, R"({})", "client_id обязательно"},
        {999, R"({"client_id":0})", "client_id обязательно"},  // checked before the row is sought
    };
    for (const auto& c : refused) {
        auto f = update("update_order", c.id, c.input);
        EXPECT_FALSE(f.ok) << c.input;
        EXPECT_EQ(f.message(), c.message) << c.input;
    }
    // Refused edits do not raise the revision: creation gave 1, the one successful edit gave 2.
    EXPECT_EQ(status_of(id), "new 2");

    // A deleted order is still edited, and stays deleted.
    ASSERT_TRUE(remove("delete_order", id).ok);
    auto d = update("update_order", id, R"({"client_id":8})");
    ASSERT_TRUE(d.ok) << d.value.dump();
    EXPECT_EQ(d.value["deleted"], true);
    // Creation, edit, deletion and this second edit each add one, which gives 4. Deletion is
    // itself a revision of the row.
    EXPECT_EQ(d.value["revision"], 4);
}

TEST_F(Orders, DeletionMarksTheOrderOnceAndKeepsItsHistoryAndNumber) {
    Json o = place(R"({"client_id":1})");
    std::int64_t id = id_of(o);
    ASSERT_TRUE(ok("update_order_status", fmt::format(R"({{"id":{},"status":"new","comment":""}})", id)).is_object());
    auto r = remove("delete_order", id);
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_TRUE(r.value.is_null());
    // Deleting twice is an error, not a silent success: the second call no longer finds a live
    // row. The revision of 3 checked below shows that it changed nothing, after creation, status
    // change and deletion.
    auto again = remove("delete_order", id);
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.message(), fmt::format("не найдено: запись в orders не найдена: {}", id));
    EXPECT_EQ(numbers(), "");
    Json gone = order(id);
    EXPECT_EQ(gone["deleted"], true);
    EXPECT_EQ(gone["revision"], 3);
    EXPECT_EQ(gone["status"], "new");
    EXPECT_EQ(history(id).size(), 2u);
    // The deleted order keeps ORD/1 and the counter stays at 1, so the next order gets 2 and the
    // number is not used again.
    EXPECT_EQ(place(R"({"client_id":1})")["order_number"], "ORD/2");
}

TEST_F(Orders, TheListIsNewestFirstLiveOnlyAndPerTradePoint) {
    EXPECT_EQ(ok("list_orders"), Json::array());
    std::int64_t a = made("create_shop", R"({"name":"A"})");
    std::int64_t b = made("create_shop", R"({"name":"B"})");
    std::int64_t empty = made("create_shop", R"({"name":"C"})");
    // client, shop, created_at
    const std::tuple<int, std::optional<std::int64_t>, const char*> rows[] = {
        {1, a, "2024-01-02T10:00:00+00:00"},
        {2, b, "2024-01-03T10:00:00+00:00"},
        {3, {}, "2024-01-04T10:00:00+00:00"},
        {4, a, "2024-01-01T10:00:00+00:00"},
        {5, a, "2024-01-05T10:00:00+00:00"},
    };
    std::int64_t removed = 0;
    // The rows are placed out of date order so that sorting by id cannot pass for sorting by date:
    // descending ids would list clients 4321, not the expected 3214. The date is written by SQL
    // after creation, which sets its own created_at.
    for (const auto& [client, shop, at] : rows) {
        Json in = {{"client_id", client}, {"shop_id", shop ? Json(*shop) : Json(nullptr)}};
        std::int64_t id = id_of(place(in.dump()));
        exec(fmt::format("UPDATE orders SET created_at = '{}' WHERE id = {}", at, id));
        if (client == 5) removed = id;
    }
    ASSERT_TRUE(remove("delete_order", removed).ok);
    // Client ids are joined without a separator, which is readable only because they have one
    // digit. The text checks both the selection and the order.
    auto clients_of = [&](std::string_view args) {
        std::string out;
        for (const auto& o : ok("list_orders", args)) out += std::to_string(o["client_id"].get<int>());
        return out;
    };
    EXPECT_EQ(clients_of("{}"), "3214");
    // A null shopId means no filter, not orders without a shop: client 3 has none and is listed
    // with the others.
    EXPECT_EQ(clients_of(R"({"shopId":null})"), "3214");
    // Shop a has clients 1, 4 and 5. The order of client 5 is deleted, and of the others 2 January
    // comes before 1 January, giving "14".
    EXPECT_EQ(clients_of(fmt::format(R"({{"shopId":{}}})", a)), "14");
    EXPECT_EQ(clients_of(fmt::format(R"({{"shopId":{}}})", b)), "2");
    EXPECT_EQ(clients_of(fmt::format(R"({{"shopId":{}}})", empty)), "");
    EXPECT_FALSE(call("list_orders", R"({"shopId":"1"})").ok);

    // Columns past the replication ones read leniently; a replication column strictly.
    exec("UPDATE orders SET total_amount = 'много', order_number = x'07', shop_id = 'x' WHERE client_id = 3");
    // Client 3 has the latest remaining date, so its damaged row comes first. SQLite keeps text or
    // a blob in a column of another type, so the reader has to cope: the amount reads as 0 and the
    // nullable fields as null.
    Json odd = ok("list_orders")[0];
    EXPECT_EQ(odd["total_amount"], 0);
    EXPECT_TRUE(odd["order_number"].is_null());
    EXPECT_TRUE(odd["shop_id"].is_null());
    exec("UPDATE orders SET record_uid = x'05' WHERE client_id = 3");
    // One unreadable record_uid fails the whole list; the row is neither skipped nor returned
    // without its identity.
    auto broken = call("list_orders");
    EXPECT_FALSE(broken.ok);
    EXPECT_TRUE(broken.message().starts_with("база данных: ")) << broken.message();
}

TEST_F(Orders, AStatusChangeIsStoredAsGivenWithItsHistoryRow) {
    std::int64_t id = id_of(place(R"({"client_id":1})"));
    // This uses call rather than ok so that refusals can be examined by the caller.
    auto set = [&](const std::string& status, const std::string& comment = "") {
        return call("update_order_status", Json{{"id", id}, {"status", status}, {"comment", comment}}.dump());
    };
    // Blankness is judged after trimming Unicode spaces too, such as the ideographic space. The
    // trimming serves only this check: " done " below is stored with its spaces.
    for (const char* blank : {"", "   ", "\t\n", "\u3000"}) {
        auto r = set(blank);
        EXPECT_FALSE(r.ok) << blank;
        EXPECT_EQ(r.message(), "статус обязательно");
    }
    EXPECT_EQ(status_of(id), "pending 1");

    auto r = set(" done ", "клиент доволен");
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value["status"], " done ");
    EXPECT_EQ(r.value["revision"], 2);
    EXPECT_EQ(r.value["status_updated_at"], r.value["updated_utc"]);
    // The times are compared as text, which follows time order only while both are written in the
    // same ISO format.
    EXPECT_GE(r.value["status_updated_at"].get<std::string>(), r.value["created_at"].get<std::string>());
    // Setting the status the order already has is still a change: it raises the revision to 3 and
    // adds a third history row.
    ASSERT_TRUE(set(" done ").ok);
    Json h = history(id);
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[1]["status"], " done ");
    EXPECT_EQ(h[1]["comment"], "клиент доволен");
    EXPECT_EQ(h[2]["status"], " done ");
    EXPECT_EQ(h[2]["comment"], "");
    EXPECT_EQ(status_of(id), " done  3");

    // The command needs all three arguments.
    auto missing = call("update_order_status", fmt::format(R"({{"id":{},"status":"x"}})", id));
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.message().find("comment"), std::string::npos) << missing.message();

    // A history row that cannot be written takes the status change back with it.
    exec("CREATE TRIGGER refuse_history BEFORE INSERT ON order_status_history "
         "BEGIN SELECT RAISE(ABORT, 'history refused'); END");
    EXPECT_EQ(set("lost").message(), "база данных: history refused");
    // Both the status and the revision must be back at their old values, which shows that the
    // order's update and the history row share one transaction.
    EXPECT_EQ(status_of(id), " done  3");
    exec("DROP TRIGGER refuse_history");

    for (std::int64_t missing_id : {std::int64_t{999}, std::int64_t{0}}) {
        auto nf = call("update_order_status", Json{{"id", missing_id}, {"status", "x"}, {"comment", ""}}.dump());
        EXPECT_EQ(nf.message(), fmt::format("не найдено: заказ не найден: {}", missing_id));
    }
    ASSERT_TRUE(remove("delete_order", id).ok);
    // A deleted order counts as not found here, although update_order still edits one. The history
    // therefore stays at the three rows written before the deletion.
    EXPECT_EQ(set("after").message(), fmt::format("не найдено: заказ не найден: {}", id));
    EXPECT_EQ(history(id).size(), 3u);
}

TEST_F(Orders, TheHistoryIsListedInTheOrderItWasWritten) {
    std::int64_t id = id_of(place(R"({"client_id":1})"));
    {
        auto db = lock_db(state());
        // An earlier change recorded later: listed after the creation line all the same.
        ASSERT_TRUE(orders::add_order_status_history(*db, "dev", id, "imported", "из журнала"));
        ASSERT_TRUE(db->exec_batch(
            "UPDATE order_status_history SET changed_at = '2000-01-01T00:00:00+00:00' WHERE status = 'imported'"));
    }
    // The imported row now has the earliest changed_at and still comes second, so the list follows
    // the order of insertion and not that time.
    Json h = history(id);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[1]["status"], "imported");
    EXPECT_EQ(h[1]["changed_at"], "2000-01-01T00:00:00+00:00");
    // The store function records the device it is handed, here "dev", and does not look up the
    // configured one.
    EXPECT_EQ(h[1]["device_id"], "dev");
    // An unknown order gives an empty list, not an error.
    EXPECT_EQ(history(999), Json::array());
    exec(fmt::format("UPDATE order_status_history SET deleted = 1 WHERE status = 'imported'"));
    EXPECT_EQ(history(id).size(), 1u);
}

TEST_F(Orders, TheRefreshMarksOpenOrdersWhoseHandoverDayHasPassed) {
    // Dates are counted from today, so the cases stay on the same side of the limit whenever the
    // test runs.
    const std::string yesterday = day(-1);
    struct Case {
        std::string date;  // "<null>": no handover date
        const char* status;
        bool deleted;
        bool marked;
        // Filled in once the order has been created, so that the later loops can find the row
        // belonging to the case.
        std::int64_t id = 0;
    };
    std::vector<Case> cases = {
        {yesterday, "new", false, true},
        {yesterday + "T23:59", "in_work", false, true},
        {day(-3), "pending", false, true},
        {"2000-01-01 10:00", "оформлен", false, true},
        {day(0), "new", false, false},
        {day(0) + "T00:00", "new", false, false},
        {day(5), "new", false, false},
        {yesterday, "completed", false, false},
        {yesterday, "cancelled", false, false},
        {yesterday, "returned", false, false},
        {yesterday, "warranty", false, false},
        {yesterday, "overdue", false, false},
        {yesterday, "delivered", false, false},
        {"", "new", false, false},
        {"   ", "new", false, false},
        {"05.03.2024", "new", false, false},
        {"<null>", "new", false, false},
        {yesterday, "new", true, false},
    };
    // The order is created directly in the tested status, which works because creation stores a
    // given status unchanged. "<null>" leaves the date key out, while the empty and blank dates
    // are really sent.
    for (auto& c : cases) {
        Json in = {{"client_id", 1}, {"status", c.status}};
        if (c.date != "<null>") in["client_shipment_date"] = c.date;
        c.id = id_of(place(in.dump()));
        if (c.deleted) {
            ASSERT_TRUE(remove("delete_order", c.id).ok);
        }
    }
    // The first four cases count. Only the day matters: 23:59 yesterday is past, 00:00 today is
    // not. A time after "T" or a space is accepted, but 05.03.2024 is not read as a date and is
    // left alone. Closed statuses, "overdue" itself and deleted orders are passed over.
    EXPECT_EQ(ok("refresh_overdue_orders"), 4);
    for (const auto& c : cases) {
        Json o = order(c.id);
        Json h = history(c.id);
        if (c.marked) {
            EXPECT_EQ(o["status"], "overdue") << c.date << " " << c.status;
            ASSERT_EQ(h.size(), 2u);
            EXPECT_EQ(h[1]["status"], "overdue");
            EXPECT_EQ(h[1]["comment"], "автоматически: просрочена дата выдачи");
        } else {
            EXPECT_EQ(o["status"], c.status) << c.date << " " << c.status;
            // A single row is the creation line, so an order that is not marked gets no history
            // entry either.
            EXPECT_EQ(h.size(), 1u) << c.date << " " << c.status;
        }
    }
    // Earliest handover first.
    EXPECT_EQ(text("SELECT group_concat(order_id) FROM (SELECT order_id FROM order_status_history "
                   "WHERE comment LIKE 'автоматически%' ORDER BY id LIMIT 2)"),
              fmt::format("{},{}", cases[3].id, cases[2].id));
    // Marked orders now have the status "overdue", which the refresh passes over, so repeating it
    // adds no history.
    EXPECT_EQ(ok("refresh_overdue_orders"), 0);

    // Reopened while still past its day: marked again.
    ASSERT_TRUE(call("update_order_status", Json{{"id", cases[0].id}, {"status", "new"}, {"comment", ""}}.dump()).ok);
    EXPECT_EQ(ok("refresh_overdue_orders"), 1);
    // The four rows are creation, the first marking, the reopening and the second marking.
    EXPECT_EQ(history(cases[0].id).size(), 4u);
}

// The refresh works from the earliest handover on, so the first order is already marked when the
// trigger rejects the history row of the second. Both must return to revision 1, which needs one
// transaction around the whole run rather than one per order.
TEST_F(Orders, ARefreshThatFailsHalfwayMarksNothing) {
    Json in = {{"client_id", 1}, {"client_shipment_date", day(-2)}};
    std::int64_t first = id_of(place(in.dump()));
    in["client_shipment_date"] = day(-1);
    std::int64_t second = id_of(place(in.dump()));
    exec(fmt::format("CREATE TRIGGER refuse_second BEFORE INSERT ON order_status_history WHEN NEW.order_id = {} "
                     "BEGIN SELECT RAISE(ABORT, 'history refused'); END",
                     second));
    auto r = call("refresh_overdue_orders");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message(), "база данных: history refused");
    EXPECT_EQ(status_of(first), "pending 1");
    EXPECT_EQ(status_of(second), "pending 1");
    exec("DROP TRIGGER refuse_second");
    // Both orders are still open and past their day, so a later run picks them up without any
    // repair.
    EXPECT_EQ(ok("refresh_overdue_orders"), 2);
}

TEST_F(Orders, MoneyTextShowsWholeRoublesWithoutDecimals) {
    // Whole amounts lose their decimals only below 1e15: 999999999999999 is shown without them,
    // while 1e15 keeps ".00". Negative zero shows no minus sign. 0.125 is exact in binary and lies
    // halfway between two cents, and it rounds to the even 0.12.
    const std::pair<double, const char*> cases[] = {
        {1500, "1500 ₽"},     {1500.5, "1500.50 ₽"}, {-0.0, "0 ₽"},
        {0.125, "0.12 ₽"},    {-20, "-20 ₽"},        {1e15, "1000000000000000.00 ₽"},
        {999999999999999, "999999999999999 ₽"},
    };
    for (const auto& [amount, text] : cases) EXPECT_EQ(orders::money_text(amount), text) << amount;
}

TEST_F(Orders, CommandsNeedASignedInUserAndTheOrdersCodename) {
    std::int64_t id = id_of(place(R"({"client_id":1})"));
    user_with("plain", {});
    user_with("viewer", {"order:view"});
    user_with("worker", {"order:create", "order:edit", "order:change_status", "order:delete"});
    // The user is granted order:view directly, but the assigned role carries the same codename
    // with "!", and the denial wins over the grant.
    assign(user_with("denied", {"order:view"}), make_role("denies", {"!order:view"}));
    const std::string order_id = std::to_string(id);
    struct Case {
        const char* who;  // "": nobody signed in
        const char* command;
        std::string args;
        const char* message;  // nullptr: past the guard
    };
    const char* signed_out = "требуется авторизация: требуется вход в систему";
    const std::string status = R"({"id":)" + order_id + R"(,"status":"new","comment":""})";
    const std::string edit = R"({"id":)" + order_id + R"(,"input":{"client_id":1}})";
    // The cases run in sequence on one database, so their order matters: worker edits the order
    // and changes its status before deleting it, because a status change on a deleted order would
    // be refused as not found. Worker also shows that the right to create or edit does not include
    // the right to view.
    const Case cases[] = {
        {"", "list_orders", "{}", signed_out},
        {"", "create_order", R"({"input":{"client_id":1}})", signed_out},
        {"", "refresh_overdue_orders", "{}", signed_out},
        {"plain", "list_orders", "{}", "доступ запрещён: order:view"},
        {"plain", "list_order_status_history", R"({"orderId":1})", "доступ запрещён: order:view"},
        {"plain", "refresh_overdue_orders", "{}", "доступ запрещён: order:change_status"},
        {"plain", "create_order", R"({"input":{"client_id":1}})", "доступ запрещён: order:create"},
        {"viewer", "list_orders", "{}", nullptr},
        {"viewer", "list_order_status_history", R"({"orderId":1})", nullptr},
        // Marking orders overdue changes their status, which a viewer may not.
        {"viewer", "refresh_overdue_orders", "{}", "доступ запрещён: order:change_status"},
        {"worker", "refresh_overdue_orders", "{}", nullptr},
        {"viewer", "create_order", R"({"input":{"client_id":1}})", "доступ запрещён: order:create"},
        {"viewer", "update_order", edit, "доступ запрещён: order:edit"},
        {"viewer", "update_order_status", status, "доступ запрещён: order:change_status"},
        {"viewer", "delete_order", R"({"id":)" + order_id + "}", "доступ запрещён: order:delete"},
        {"worker", "list_orders", "{}", "доступ запрещён: order:view"},
        {"worker", "update_order", edit, nullptr},
        {"worker", "update_order_status", status, nullptr},
        {"worker", "create_order", R"({"input":{"client_id":1}})", nullptr},
        {"worker", "delete_order", R"({"id":)" + order_id + "}", nullptr},
        {"denied", "list_orders", "{}", "доступ запрещён: order:view"},
    };
    for (const auto& c : cases) {
        // An empty name ends the current session, so that no earlier sign-in can let the call
        // through.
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
    EXPECT_EQ(count("SELECT COUNT(*) FROM orders"), 2);
    // Creation, then worker's edit, status change and deletion make revision 4. The refresh calls
    // add nothing because the order has no handover date, and the refused calls leave the row
    // untouched.
    EXPECT_EQ(status_of(id), "new 4");
}

}  // namespace
