// Order lines through the commands over a real database: catalog and free-text lines with
// their checks and prices, the set replaced as a whole with the order's total (lines, services,
// discount), the audit of free-text lines, a set failing halfway, deleted orders, the argument
// reading, the row reader and the guards.
#include "orders_app.h"

#include "catalog/store.h"
#include "orders/lines_records.h"

using namespace tarvik;
using json::Json;

namespace {

// Drives set_order_items and list_order_items against one order that SetUp places, then checks the
// outcome both through the replies and in the tables. Each set replaces the order's whole set of
// lines, so one test can run many cases on the same order without clearing up between them. The
// order carries 500 of delivery and a discount of 20, which is why the expected totals are often
// the sum of the lines plus 480. The helpers that open the database hold its lock only until they
// return, and a command must not be called while that lock is held.
class Lines : public test::OrdersApp {
protected:
    void SetUp() override {
        OrdersApp::SetUp();
        // The services less the discount give 500 - 20 = 480, the fixed part of later totals. The
        // prepayment of 100 is there to show that it never enters the sum.
        order_ = place(R"({"client_id":1,"delivery_cost":500,"discount_amount":20,"prepayment":100})")["id"];
        sofa_ = product("S-1", 250);
    }
    // Inserts through the catalog store instead of a command, so the lock taken here has to be
    // gone before the next command runs. A failed insert is recorded as a test failure and yields
    // 0, which a line would treat as no product.
    std::int64_t product(const std::string& article, double price) {
        auto db = lock_db(state());
        catalog::ProductInput in;
        in.article = article;
        in.name = "Товар " + article;
        in.base_price = price;
        auto p = catalog::insert_product(*db, "dev", in);
        EXPECT_TRUE(p) << p.error().display();
        return p ? p->id : 0;
    }
    // The items are spliced in as raw JSON text, so a test can send shapes that a typed builder
    // would not produce. The reply comes back unjudged, because many callers expect a refusal.
    test::CommandReply set(std::int64_t order, const std::string& items) {
        return call("set_order_items", fmt::format(R"({{"orderId":{},"items":{}}})", order, items));
    }
    Json lines(std::int64_t order) { return ok("list_order_items", fmt::format(R"({{"orderId":{}}})", order)); }
    // Reads the stored column, not a sum worked out here, so a total that a command forgot to
    // write shows up as a difference.
    double total(std::int64_t order) {
        return std::stod(text(fmt::format("SELECT total_amount FROM orders WHERE id = {}", order)));
    }
    // The audit entries of free-text lines, their changes one per line.
    std::string preorder_audit() {
        auto db = lock_db(state());
        auto st = db->prepare("SELECT entity_type || ' ' || entity_id || ' ' || changes FROM audit_log "
                              "WHERE action = 'custom_preorder' ORDER BY id");
        // Entries are joined in the order they were written, each ending in a newline, so an
        // expected text needs that newline too. Without entries the result is empty.
        std::string out;
        while (st && *st->step()) out += st->col_text(0) + "\n";
        return out;
    }

    std::int64_t order_ = 0;
    std::int64_t sofa_ = 0;  // base price 250
};

TEST_F(Lines, EachLineIsCheckedAndPricedByItsKind) {
    // Deleted before the cases run: a line may still name a deleted product, and it takes that
    // product's base price of 75.
    std::int64_t gone = product("G-1", 75);
    ok("delete_product", fmt::format(R"({{"id":{}}})", gone));
    struct Case {
        std::string item;
        // Which of the two it is depends only on whether the command succeeded. A wrongly accepted
        // line is compared with the refusal text and a wrongly refused one with the stored form,
        // so both mismatches fail.
        const char* stored;  // "product quantity price name sku attrs", or the refusal
    };
    const std::string sofa = std::to_string(sofa_);
    // A missing quantity becomes 1, while 0 is refused. On a catalog line a missing or negative
    // price falls back to the base price, but an explicit 0 stands. A product_id of zero or below
    // means no product, so the line needs a name and a price of its own. Texts are trimmed and
    // blank ones stored as null. The case with a blank name and quantity 0 fixes the order of the
    // checks: the missing product is reported before the quantity.
    const Case cases[] = {
        {R"({"product_id":)" + sofa + "}", "P 1 250 - - -"},
        {R"({"product_id":)" + sofa + R"(,"price":0})", "P 1 0 - - -"},
        {R"({"product_id":)" + sofa + R"(,"price":-5,"quantity":3})", "P 3 250 - - -"},
        {R"({"product_id":)" + sofa + R"(,"price":99.5,"custom_name":"  Угловой "})", "P 1 99.5 Угловой - -"},
        {R"({"product_id":)" + std::to_string(gone) + "}", "G 1 75 - - -"},
        {R"({"product_id":0,"custom_name":"Диван","price":10})", "- 1 10 Диван - -"},
        {R"({"product_id":-3,"custom_name":"Диван","price":0,"quantity":2})", "- 2 0 Диван - -"},
        {R"({"custom_name":"  Диван  ","custom_sku":"   ","custom_attrs":" велюр, 2 м ","price":5})",
         "- 1 5 Диван - велюр, 2 м"},
        {R"({"custom_name":"Кресло","custom_sku":" A-1 ","price":7})", "- 1 7 Кресло A-1 -"},
        {R"({"product_id":)" + sofa + R"(,"quantity":0})", "количество позиции обязательно"},
        {R"({"product_id":999})", "товар не найден: 999"},
        {R"({"product_id":0,"price":10})", "товар позиции (product_id или наименование) обязательно"},
        {R"({"custom_name":"   ","quantity":0})", "товар позиции (product_id или наименование) обязательно"},
        {R"({"custom_name":"Диван","quantity":0,"price":1})", "количество позиции обязательно"},
        {R"({"custom_name":"Диван","quantity":2})", "цена произвольной позиции обязательно"},
        {R"({"custom_name":"Диван","price":-0.01})", "цена произвольной позиции обязательно"},
    };
    for (const auto& c : cases) {
        auto r = set(order_, "[" + c.item + "]");
        // A refusal carries a message instead of lines, so the checks below would have nothing to
        // index.
        if (!r.ok) {
            EXPECT_EQ(r.message(), c.stored) << c.item;
            continue;
        }
        ASSERT_EQ(r.value.size(), 1u) << c.item;
        const Json& l = r.value[0];
        // Null becomes a dash, which keeps it distinct from an empty string: a blank text stored
        // as "" would not match.
        auto opt = [](const Json& v) { return v.is_null() ? std::string("-") : v.get<std::string>(); };
        // Ids are known only at run time, so the two expected products are turned into letters. An
        // unexpected id is printed as it is, which makes the failure readable.
        std::string product = l["product_id"].is_null()      ? "-"
                              : l["product_id"] == sofa_     ? "P"
                              : l["product_id"] == gone      ? "G"
                                                             : l["product_id"].dump();
        std::string got = fmt::format("{} {} {} {} {} {}", product, l["quantity"].get<std::int64_t>(),
                                      l["price"].get<double>(), opt(l["custom_name"]), opt(l["custom_sku"]),
                                      opt(l["custom_attrs"]));
        EXPECT_EQ(got, c.stored) << c.item;
        // The reply to a set must equal what a later list reads from the tables, stamps included.
        EXPECT_EQ(lines(order_), r.value) << c.item;
    }
}

TEST_F(Lines, TheTotalIsTheLinesWithTheServicesLessTheDiscountAndFreeTextIsAudited) {
    // The lines come to 2 × 150.5 + 99 = 400. The spaces around the name are there to show that
    // the audit records the trimmed text.
    auto r = set(order_, fmt::format(R"([{{"product_id":{},"quantity":2,"price":150.5}},)"
                                     R"({{"custom_name":" Диван ","custom_sku":"D-1","quantity":1,"price":99}}])",
                                     sofa_));
    ASSERT_TRUE(r.ok) << r.value.dump();
    // 400 of lines, 500 of delivery, 20 of discount; the prepayment is paid, not a price.
    EXPECT_EQ(total(order_), 880);
    // The catalog line is absent from the entry, and an attribute that was not given is written as
    // null instead of being left out.
    EXPECT_EQ(preorder_audit(),
              fmt::format(R"(order {} {{"items":[{{"custom_attrs":null,"custom_name":"Диван","custom_sku":"D-1",)"
                          R"("price":99.0,"quantity":1}}]}})"
                          "\n",
                          order_));
    // The owner is signed in, yet the entry names no user and no shop. COALESCE is needed because
    // one NULL would turn the whole concatenation into NULL; user_ip goes without it, so it must
    // be an empty string.
    EXPECT_EQ(text("SELECT COALESCE(user_id, 'none') || '|' || user_ip || '|' || COALESCE(shop_id, 'none') "
                   "FROM audit_log WHERE action = 'custom_preorder'"),
              "none||none");

    // Catalog lines alone are not audited.
    ASSERT_TRUE(set(order_, fmt::format(R"([{{"product_id":{}}}])", sofa_)).ok);
    // One sofa at its base price: 250 + 480.
    EXPECT_EQ(total(order_), 730);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'custom_preorder'"), 1);
}

// The stored total is what the order costs, the same sum the card and every document print:
// whether the lines or the money fields change, and whoever writes them.
TEST_F(Lines, AnEditOfTheMoneyFieldsOrTheLinesKeepsTheTotalWhatTheOrderCosts) {
    // The lines come to 2 × 1500.5 + 300 = 3301. The first case gives 3301 + 800 - 100 = 4001. In
    // the second, 5% of the lines alone is 165.05 and overrides the given 100, so 3301 + 800 -
    // 165.05 = 3935.95. In the last, the total stops at 0 while the discount is stored in full.
    struct Case {
        const char* what;
        const char* edit;   // update_order's input, after the lines 3301
        double total;       // stored
        double discount;    // stored
    } cases[] = {
        {"services and a discount amount", R"("delivery_cost":500,"lift_cost":200,"assembly_cost":100,"discount_amount":100)", 4001, 100},
        {"a percentage gives the discount from the lines", R"("delivery_cost":800,"discount_percent":5,"discount_amount":100)", 3935.95, 165.05},
        {"a total named in the input is not taken", R"("total_amount":1,"delivery_cost":0)", 3301, 0},
        {"a discount above the price costs nothing", R"("discount_amount":5000)", 0, 5000},
    };
    // The cases share one order, and each edit replaces the money fields of the one before: the
    // third leaves out lift, assembly and discount, and they count as zero.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(set(order_, R"([{"custom_name":"Шкаф","quantity":2,"price":1500.5},{"custom_name":"Стул","price":300}])").ok);
        auto r = call("update_order", fmt::format(R"({{"id":{},"input":{{"client_id":1,{}}}}})", order_, c.edit));
        ASSERT_TRUE(r.ok) << r.value.dump();
        EXPECT_DOUBLE_EQ(r.value["total_amount"].get<double>(), c.total);
        EXPECT_DOUBLE_EQ(r.value["discount_amount"].get<double>(), c.discount);
        // Setting the same lines again changes nothing.
        ASSERT_TRUE(set(order_, R"([{"custom_name":"Шкаф","quantity":2,"price":1500.5},{"custom_name":"Стул","price":300}])").ok);
        // This set recomputes the total from the stored money fields, so it agrees with the edit
        // only if both writers use the same sum.
        EXPECT_DOUBLE_EQ(total(order_), c.total);
    }
    // Without lines the order keeps the total it is given (an imported sale, a REST order).
    Json bare = place(R"({"client_id":1,"total_amount":2500,"delivery_cost":300})");
    // The delivery of 300 is not added on top: with no lines to sum, the given 2500 is taken as
    // the full price.
    EXPECT_EQ(bare["total_amount"], 2500);
    auto r = call("update_order", fmt::format(R"({{"id":{},"input":{{"client_id":1,"total_amount":2600}}}})",
                                              bare["id"].get<std::int64_t>()));
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value["total_amount"], 2600);
}

TEST_F(Lines, EachSetReplacesTheWholeSetAndStampsTheOrder) {
    // The revision comes first so that std::stoi can read it later, stopping at the space.
    std::string before = text(fmt::format("SELECT revision || ' ' || updated_utc FROM orders WHERE id = {}", order_));
    auto first = set(order_, fmt::format(R"([{{"product_id":{}}},{{"custom_name":"A","price":1}}])", sofa_));
    ASSERT_TRUE(first.ok) << first.value.dump();
    const Json& l = first.value[0];
    // The comparison covers the order of the keys as well as their names.
    EXPECT_EQ(keys(l), (std::vector<std::string>{"id", "record_uid", "updated_utc", "revision", "device_id", "deleted",
                                                 "quantity", "order_id", "product_id", "price", "custom_name",
                                                 "custom_sku", "custom_attrs"}));
    EXPECT_EQ(l["revision"], 1);
    EXPECT_EQ(l["deleted"], false);
    EXPECT_EQ(l["order_id"], order_);
    EXPECT_EQ(l["device_id"], config_device_id(state()));
    EXPECT_EQ(l["record_uid"].get<std::string>().size(), 36u);
    // One timestamp serves the whole set, and the order's row is checked against the same one
    // below.
    EXPECT_EQ(first.value[1]["updated_utc"], l["updated_utc"]);
    // The order's total came with the same stamp, one revision up.
    EXPECT_EQ(text(fmt::format("SELECT revision || ' ' || updated_utc || ' ' || device_id FROM orders WHERE id = {}",
                               order_)),
              fmt::format("{} {} {}", std::stoi(before) + 1, l["updated_utc"].get<std::string>(),
                          config_device_id(state())));

    auto second = set(order_, R"([{"custom_name":"B","price":2},{"custom_name":"C","price":3}])");
    ASSERT_TRUE(second.ok) << second.value.dump();
    // Larger ids show that new rows were inserted, not old ones rewritten. The query below relies
    // on this: an id up to the first set's last one selects exactly the replaced rows.
    EXPECT_GT(second.value[0]["id"], first.value[1]["id"]);
    EXPECT_EQ(lines(order_), second.value);
    EXPECT_EQ(names(lines(order_), "custom_name"), "B,C");
    // The replaced rows stay, marked and one revision up, to travel as deletions.
    EXPECT_EQ(text(fmt::format("SELECT group_concat(deleted || ':' || revision, ' ') FROM order_items "
                               "WHERE order_id = {} AND id <= {}",
                               order_, first.value[1]["id"].get<std::int64_t>())),
              "1:2 1:2");
    EXPECT_EQ(total(order_), 5 + 480);

    // No lines: the services less the discount.
    ASSERT_TRUE(set(order_, "[]").ok);
    EXPECT_EQ(lines(order_), Json::array());
    // An empty set still recomputes the total, unlike an edit of an order without lines, which
    // keeps the total it is given.
    EXPECT_EQ(total(order_), 480);
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM order_items WHERE order_id = {} AND deleted = 0", order_)), 0);
}

// The first two lines of the failing set are valid, so whatever was done for them before the third
// was refused must leave no trace.
TEST_F(Lines, ASetFailingAtItsThirdLineLeavesTheOldSetAndTotal) {
    ASSERT_TRUE(set(order_, R"([{"custom_name":"Старый","price":40}])").ok);
    Json old = lines(order_);
    std::string order_row = text(fmt::format("SELECT revision || updated_utc FROM orders WHERE id = {}", order_));
    auto r = set(order_, fmt::format(R"([{{"product_id":{}}},{{"custom_name":"Новый","price":1}},)"
                                     R"({{"custom_name":"Без цены"}}])",
                                     sofa_));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message(), "цена произвольной позиции обязательно");
    EXPECT_EQ(lines(order_), old);
    EXPECT_EQ(total(order_), 40 + 480);
    // An unchanged revision and timestamp show that the order was not stamped, which an unchanged
    // total alone would not prove.
    EXPECT_EQ(text(fmt::format("SELECT revision || updated_utc FROM orders WHERE id = {}", order_)), order_row);
    // Deleted rows are counted too, so 1 means that the old line was not replaced by a marked copy
    // and that no new line stayed behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM order_items"), 1);
    // The one entry belongs to the first, successful set; the free-text line of the failed set
    // left none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'custom_preorder'"), 1);
}

TEST_F(Lines, ADeletedOrderHasItsLinesReplacedAndKeepsItsTotal) {
    ASSERT_TRUE(set(order_, R"([{"custom_name":"A","price":30}])").ok);
    ok("delete_order", fmt::format(R"({{"id":{}}})", order_));
    // Taken after the deletion, so the comparison below covers only what the set does.
    std::string row = text(fmt::format("SELECT total_amount || ' ' || revision FROM orders WHERE id = {}", order_));
    auto r = set(order_, R"([{"custom_name":"B","price":70}])");
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(names(lines(order_), "custom_name"), "B");
    // A live order would have moved to 70 + 480 = 550 and gained a revision.
    EXPECT_EQ(text(fmt::format("SELECT total_amount || ' ' || revision FROM orders WHERE id = {}", order_)), row);
}

TEST_F(Lines, AnUnknownOrderIsRefusedAndListsNothing) {
    auto r = set(4242, R"([{"custom_name":"A","price":1}])");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message(), "не найдено: заказ не найден: 4242");
    // Listing does not check that the order exists, so an unknown id gives an empty array where
    // the write gives an error.
    EXPECT_EQ(lines(4242), Json::array());
    EXPECT_EQ(count("SELECT COUNT(*) FROM order_items"), 0);
}

TEST_F(Lines, TheArgumentsAreReadBeforeAnythingIsWritten) {
    ASSERT_TRUE(set(order_, R"([{"custom_name":"Старый","price":1}])").ok);
    Json old = lines(order_);
    // Leaving out quantity is allowed, but an explicit null is not. Numbers given as strings,
    // fractions in whole-number fields and repeated keys are refused as well, not converted or
    // resolved to one value.
    const char* refused[] = {
        R"({"orderId":1})",
        R"({"items":[]})",
        R"({"orderId":1,"items":{"custom_name":"A","price":1}})",
        R"({"orderId":1,"items":["A"]})",
        R"({"orderId":1,"items":[{"custom_name":"A","price":1,"quantity":null}]})",
        R"({"orderId":1,"items":[{"custom_name":"A","price":1,"quantity":1.5}]})",
        R"({"orderId":1,"items":[{"product_id":1.5}]})",
        R"({"orderId":1,"items":[{"product_id":"1"}]})",
        R"({"orderId":1,"items":[{"custom_name":"A","price":"1"}]})",
        R"({"orderId":1,"items":[{"custom_name":"A","price":1,"price":2}]})",
    };
    for (const char* args : refused) {
        auto r = call("set_order_items", args);
        EXPECT_FALSE(r.ok) << args;
        EXPECT_TRUE(r.value.is_string()) << args << ": " << r.value.dump();
        EXPECT_EQ(lines(order_), old) << args;
    }
    EXPECT_EQ(call("set_order_items", R"({"orderId":1})").message(),
              "invalid arguments for command set_order_items: missing required key items");

    // An element by position, in the input's field order; a whole line object, its extra
    // keys ignored; an integer price.
    auto r = call("set_order_items",
                  fmt::format(R"({{"orderId":{},"items":[[null,2,3,"Позиция"],)"
                              R"({{"id":7,"record_uid":"x","deleted":true,"custom_name":"Целая","price":4}}]}})",
                              order_));
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(names(r.value, "custom_name"), "Позиция,Целая");
    // The positions are product_id, quantity, price and custom_name; the trailing fields may be
    // left off.
    EXPECT_EQ(r.value[0]["quantity"], 2);
    EXPECT_EQ(r.value[1]["deleted"], false);
    // The first line gives 2 × 3, the second 1 × 4 with the default quantity.
    EXPECT_EQ(total(order_), 10 + 480);
}

TEST_F(Lines, RowsFromElsewhereReadLenientlyExceptTheirStamps) {
    // Written past the commands, because they would refuse such values. SQLite stores text or a
    // blob in a numeric column when it cannot convert it, so a row from elsewhere can hold them.
    exec(fmt::format("INSERT INTO order_items (record_uid, updated_utc, device_id, quantity, order_id, product_id, "
                     "price, custom_name) VALUES ('u1', 't', 'd', 'many', {0}, 'x', NULL, X'05'), "
                     "('u2', 't', 'd', 2, {0}, 3, 12, NULL)",
                     order_));
    Json l = lines(order_);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0]["quantity"], 0);
    EXPECT_TRUE(l[0]["product_id"].is_null());
    EXPECT_TRUE(l[0]["price"].is_null());
    EXPECT_TRUE(l[0]["custom_name"].is_null());
    EXPECT_EQ(l[1]["price"], 12.0);

    // A stamp of the wrong type fails the whole list, including the other row, which could be read
    // a moment ago.
    exec("UPDATE order_items SET record_uid = X'01' WHERE record_uid = 'u2'");
    auto r = call("list_order_items", fmt::format(R"({{"orderId":{}}})", order_));
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.message().starts_with("база данных: ")) << r.message();
}

TEST_F(Lines, CommandsNeedASignedInUserAndTheOrdersCodename) {
    user_with("viewer", {"order:view"});
    user_with("editor", {"order:edit"});
    const std::string list = fmt::format(R"({{"orderId":{}}})", order_);
    const std::string write = fmt::format(R"({{"orderId":{},"items":[]}})", order_);
    struct Case {
        const char* who;
        // A reference, so the two argument strings must be declared before the table and outlive
        // it.
        const std::string& args;
        const char* command;
        const char* message;
    };
    const char* signed_out = "требуется авторизация: требуется вход в систему";
    // Neither codename implies the other: the editor may replace the lines but not list them.
    const Case cases[] = {
        {"", list, "list_order_items", signed_out},
        {"", write, "set_order_items", signed_out},
        {"viewer", list, "list_order_items", nullptr},
        {"viewer", write, "set_order_items", "доступ запрещён: order:edit"},
        {"editor", list, "list_order_items", "доступ запрещён: order:view"},
        {"editor", write, "set_order_items", nullptr},
    };
    for (const auto& c : cases) {
        // An empty name means nobody is signed in. The second such case logs out again, which has
        // to succeed as well.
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
}

}  // namespace
