// Stock levels and movements through the commands over a real database: the records' JSON,
// every movement type and its effect on the levels, the checks, a level change failing half-way,
// reservations, low stock, the journal's order and the guards.
#include "stock_app.h"

using namespace tarvik;
using json::Json;
using test::Level;

namespace {

// Each test issues commands and then looks at the tables through level() and count(), so the
// answer and the stored state are checked separately. record() and stock() set up movements that
// must succeed, while call() returns the outcome for refusals to be examined. The revision in a
// Level counts the writes to that row, starting at 1, which lets a test tell an untouched row from
// one rewritten with equal amounts. Where broken or deleted rows are needed, the tests write them
// with SQL, which leaves the revision alone.
class Stock : public test::StockApp {
protected:
    // Returns the field names in the object's own order, so comparing with a list below checks the
    // order of the fields as well as their presence.
    static std::vector<std::string> keys(const Json& obj) {
        std::vector<std::string> out;
        for (const auto& [k, v] : obj.items()) out.push_back(k);
        return out;
    }
};

// The order matters, as keys() is compared element by element. Both the listed row and the answers
// of reserve_stock and release_stock must match it.
const std::vector<std::string> kStockKeys = {"id",       "record_uid", "updated_utc",       "revision",
                                             "device_id", "deleted",   "quantity",          "reserved_quantity",
                                             "updated_at", "product_id", "shop_id"};
// The first six fields are the same as a stock row's; the movement's own follow.
const std::vector<std::string> kMovementKeys = {"id",         "record_uid",    "updated_utc", "revision",
                                                "device_id",  "deleted",       "quantity",    "movement_type",
                                                "comment",    "created_at",    "created_by_id", "order_id",
                                                "product_id", "shop_id",       "target_shop_id"};

TEST_F(Stock, AFirstIncomingMovementMakesTheLevelRow) {
    Json m = record(R"({"quantity":5,"movement_type":"incoming","product_id":7,"shop_id":1})");
    EXPECT_EQ(keys(m), kMovementKeys);
    EXPECT_EQ(m["revision"], 1);
    EXPECT_EQ(m["deleted"], false);
    EXPECT_EQ(m["comment"], "");
    EXPECT_TRUE(m["order_id"].is_null() && m["target_shop_id"].is_null());
    // A new movement carries one timestamp in both fields.
    EXPECT_EQ(m["created_at"], m["updated_utc"]);
    EXPECT_EQ(m["created_by_id"], owner());
    EXPECT_EQ(m["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(m["record_uid"].get<std::string>().size(), 36u);
    // The id and the record_uid have the same length but are separate values.
    EXPECT_NE(m["id"], m["record_uid"]);

    Json list = ok("list_product_stock");
    ASSERT_EQ(list.size(), 1u);
    const Json& row = list[0];
    EXPECT_EQ(keys(row), kStockKeys);
    EXPECT_EQ(row["quantity"], 5);
    EXPECT_EQ(row["reserved_quantity"], 0);
    EXPECT_EQ(row["revision"], 1);
    EXPECT_EQ(row["deleted"], false);
    EXPECT_EQ(row["product_id"], 7);
    EXPECT_EQ(row["shop_id"], 1);
    EXPECT_EQ(row["device_id"], m["device_id"]);
    EXPECT_EQ(row["updated_at"], row["updated_utc"]);
    const std::string id = row["id"];
    // A level's id has another form than a movement's: 32 lowercase hexadecimal digits with no
    // separators, while its record_uid keeps the 36 characters.
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(row["record_uid"].get<std::string>().size(), 36u);
}

TEST_F(Stock, EveryMovementTypeChangesTheLevelsByItsAmount) {
    struct Step {
        const char* input;  // product 1
        Level at1, at2;     // quantity, reserved, revision afterwards
    };
    // The steps build on one another, so their order matters. Shop 1 goes 10, 13, 15, 11, 10, then
    // sends 2 to reach 8 and gets 5 back for 13; shop 2 receives 2 and sends 5, ending at -3. The
    // write_off names a target shop, yet shop 2 still has no row after it: only a transfer touches
    // the target. An empty Level stands for a missing row.
    const Step steps[] = {
        {R"({"quantity":10,"movement_type":"incoming","shop_id":1})", {10, 0, 1}, {}},
        {R"({"quantity":3,"movement_type":"return","shop_id":1})", {13, 0, 2}, {}},
        {R"({"quantity":2,"movement_type":"adjustment","shop_id":1})", {15, 0, 3}, {}},
        {R"({"quantity":-4,"movement_type":"outgoing","shop_id":1})", {11, 0, 4}, {}},
        {R"({"quantity":-1,"movement_type":"write_off","shop_id":1,"target_shop_id":2})", {10, 0, 5}, {}},
        {R"({"quantity":2,"movement_type":"transfer","shop_id":1,"target_shop_id":2})", {8, 0, 6}, {2, 0, 1}},
        {R"({"quantity":5,"movement_type":"transfer","shop_id":2,"target_shop_id":1})", {13, 0, 7}, {-3, 0, 2}},
    };
    for (const auto& s : steps) {
        Json in = *json::parse_strict(s.input);
        in["product_id"] = 1;
        Json m = record(in.dump());
        EXPECT_EQ(m["quantity"], in["quantity"]) << s.input;  // stored as given, a transfer's too
        // The fallback is a null Json, so steps without a target expect null in the movement. The
        // write_off's target is stored although it has no effect.
        EXPECT_EQ(m["target_shop_id"], in.value("target_shop_id", Json())) << s.input;
        EXPECT_EQ(level(1, 1), s.at1) << s.input;
        EXPECT_EQ(level(1, 2), s.at2) << s.input;
    }
    // A transfer changes two levels but leaves a single journal row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movements"), 7);

    // Nothing holds stock up: going out of nothing, or past the reservations, goes negative.
    record(R"({"quantity":-3,"movement_type":"outgoing","product_id":2,"shop_id":1})");
    EXPECT_EQ(level(2, 1), (Level{-3, 0, 1}));
    stock(3, 1, 4, 2);
    record(R"({"quantity":-10,"movement_type":"outgoing","product_id":3,"shop_id":1})");
    // The quantity is 4 - 10 = -6 and the reservation stays at 2. The revision is 3 because the
    // incoming movement, the reservation and the outgoing movement each wrote the row.
    EXPECT_EQ(level(3, 1), (Level{-6, 2, 3}));
}

TEST_F(Stock, AMovementBringsADeletedLevelBack) {
    stock(3, 1, 6, 2);
    // Set directly in the table, so the revision stays at 2.
    exec("UPDATE product_stock SET deleted = 1");
    EXPECT_EQ(ok("list_product_stock"), Json::array());
    // The free quantity is 4, far below 100, so only the deleted mark can keep the row out.
    EXPECT_EQ(ok("list_low_stock", R"({"threshold":100})"), Json::array());
    // A deleted row counts as no row: nothing is free to reserve and nothing is found to release.
    EXPECT_EQ(call("reserve_stock", R"({"productId":3,"shopId":1,"qty":1})").message(),
              "свободный остаток для резерва обязательно");
    EXPECT_EQ(call("release_stock", R"({"productId":3,"shopId":1,"qty":1})").message(),
              "не найдено: остаток не найден");
    EXPECT_EQ(level(3, 1), (Level{6, 2, 2, true}));

    record(R"({"quantity":1,"movement_type":"incoming","product_id":3,"shop_id":1})");
    // The old row is revived rather than replaced: 6 + 1 = 7, the reservation of 2 survives and
    // the revision continues from 2 to 3.
    EXPECT_EQ(level(3, 1), (Level{7, 2, 3, false}));
    EXPECT_EQ(ok("list_product_stock").size(), 1u);
}

TEST_F(Stock, ChecksComeInOrderAndWriteNothing) {
    struct Case {
        const char* input;
        const char* message;
    };
    // Several inputs break more than one rule, and the message shows which check runs first. A
    // zero amount is reported before an unknown type, a wrong sign before a missing shop. For a
    // transfer the target is checked before shop_id: a missing shop_id compares equal to target 0,
    // so that input is told to pick another shop, while target 5 gets as far as the shop_id check.
    // Types match exactly, including case and spaces; a missing quantity reads as 0 and a missing
    // type as empty text.
    const Case cases[] = {
        {R"({"quantity":0,"movement_type":"bogus","shop_id":1})", "количество движения обязательно"},
        {R"({"movement_type":"incoming","shop_id":1})", "количество движения обязательно"},
        {R"({"quantity":-2,"movement_type":"adjustment","shop_id":1})", "положительное количество прихода обязательно"},
        {R"({"quantity":-1,"movement_type":"return","shop_id":1})", "положительное количество прихода обязательно"},
        {R"({"quantity":1,"movement_type":"outgoing","shop_id":1})", "отрицательное количество отгрузки обязательно"},
        {R"({"quantity":1,"movement_type":"write_off"})", "отрицательное количество отгрузки обязательно"},
        {R"({"quantity":-1,"movement_type":"transfer","shop_id":1,"target_shop_id":2})",
         "положительное количество перемещения обязательно"},
        {R"({"quantity":1,"movement_type":"transfer","shop_id":1})", "для перемещения обязателен target_shop_id"},
        {R"({"quantity":1,"movement_type":"transfer","shop_id":1,"target_shop_id":null})",
         "для перемещения обязателен target_shop_id"},
        {R"({"quantity":1,"movement_type":"transfer","shop_id":1,"target_shop_id":1})",
         "перемещение в другую точку обязательно"},
        {R"({"quantity":1,"movement_type":"transfer","target_shop_id":0})", "перемещение в другую точку обязательно"},
        {R"({"quantity":1,"movement_type":"transfer","target_shop_id":5})", "shop_id обязателен"},
        {R"({"quantity":1,"movement_type":"Incoming","shop_id":1})", "неизвестный тип движения: Incoming"},
        {R"({"quantity":1,"movement_type":" incoming","shop_id":1})", "неизвестный тип движения:  incoming"},
        {R"({"quantity":1,"shop_id":1})", "неизвестный тип движения: "},
        {R"({"quantity":1,"movement_type":"incoming"})", "shop_id обязателен"},
        {R"({"quantity":1,"movement_type":"incoming","shop_id":null})", "shop_id обязателен"},
    };
    for (const auto& c : cases) {
        auto r = call("create_stock_movement", fmt::format(R"({{"input":{}}})", c.input));
        EXPECT_FALSE(r.ok) << c.input;
        EXPECT_EQ(r.message(), c.message) << c.input;
    }
    // The reader refuses what does not fit before anything runs.
    const Case unreadable[] = {
        {R"({"quantity":"5","movement_type":"incoming","shop_id":1})", "expected i64 at `quantity`"},
        {R"({"quantity":1.5,"movement_type":"incoming","shop_id":1})", "expected i64 at `quantity`"},
        {R"({"quantity":null,"movement_type":"incoming","shop_id":1})", "expected i64 at `quantity`"},
        {R"({"quantity":1,"movement_type":"incoming","comment":null,"shop_id":1})", "at `comment`"},
        {R"({"quantity":1,"movement_type":"incoming","product_id":null,"shop_id":1})", "at `product_id`"},
        {R"({"quantity":1,"quantity":2,"movement_type":"incoming","shop_id":1})", "duplicate field `quantity`"},
    };
    // Null is refused for quantity, comment and product_id, unlike shop_id and target_shop_id,
    // where the cases above get it past the reader. Only the end of the message is compared.
    for (const auto& c : unreadable) {
        auto r = call("create_stock_movement", fmt::format(R"({{"input":{}}})", c.input));
        EXPECT_FALSE(r.ok) << c.input;
        EXPECT_TRUE(r.message().ends_with(c.message)) << r.message();
    }
    // Neither count can be negative, so a sum of 0 means that both tables are empty.
    EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movements") + count("SELECT COUNT(*) FROM product_stock"), 0);

    // Keys that name no field are ignored, so a whole movement object may come back as input.
    Json m = record(R"({"quantity":2,"movement_type":"incoming","product_id":4,"shop_id":1,"comment":" с пробелом ",)"
                    R"("order_id":12,"created_by_id":999,"revision":7,"extra":[1]})");
    EXPECT_EQ(m["comment"], " с пробелом ");
    EXPECT_EQ(m["order_id"], 12);
    // The author comes from the session and the revision from the store, whatever the input
    // claims.
    EXPECT_EQ(m["created_by_id"], owner());
    EXPECT_EQ(m["revision"], 1);
    // The returned object still holds its id and record_uid, yet it is recorded as a second
    // movement, so the level becomes 2 + 2 = 4.
    EXPECT_EQ(record(m.dump())["quantity"], 2);
    EXPECT_EQ(level(4, 1).quantity, 4);
}

TEST_F(Stock, ALevelChangeFailingHalfWayWithdrawsTheWholeMovement) {
    stock(1, 1, 10);
    // Only inserting a level row for shop 99 is refused. Updating shop 1 still works, so the
    // transfer has something to undo when its second half fails.
    exec("CREATE TRIGGER refuse_shop_99 BEFORE INSERT ON product_stock WHEN NEW.shop_id = 99 "
         "BEGIN SELECT RAISE(ABORT, 'приём запрещён'); END");
    // The transfer's second level change fails, the outgoing movement's only one.
    for (const char* input :
         {R"({"quantity":3,"movement_type":"transfer","product_id":1,"shop_id":1,"target_shop_id":99})",
          R"({"quantity":-3,"movement_type":"outgoing","product_id":1,"shop_id":99})"}) {
        auto r = call("create_stock_movement", fmt::format(R"({{"input":{}}})", input));
        EXPECT_FALSE(r.ok) << input;
        EXPECT_EQ(r.message(), "база данных: приём запрещён") << input;
        // The level must be as before, revision included: a leftover subtraction would show 7 at
        // revision 2. The counts below cover the journal row and any new level row.
        EXPECT_EQ(level(1, 1), (Level{10, 0, 1})) << input;
        EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movements"), 1) << input;
        EXPECT_EQ(count("SELECT COUNT(*) FROM product_stock"), 1) << input;
    }
    // The connection is left usable.
    record(R"({"quantity":3,"movement_type":"transfer","product_id":1,"shop_id":1,"target_shop_id":2})");
    // Revision 2 shows that the failed attempts used up no revision.
    EXPECT_EQ(level(1, 1), (Level{7, 0, 2}));
}

TEST_F(Stock, ReservationsStayWithinTheFreeQuantity) {
    stock(1, 1, 5, 2);
    // Revision 2, since stock() records the movement and then reserves in a second write. The free
    // quantity is 5 - 2 = 3.
    ASSERT_EQ(level(1, 1), (Level{5, 2, 2}));
    struct Step {
        const char* command;
        std::int64_t qty;
        const char* error;  // empty: it succeeds
        Level after;
    };
    // Each step starts from the level the previous one left. With 3 free, reserving 4 is refused
    // and reserving 3 takes everything, so even 1 more fails. Releasing 10 with 5 reserved
    // succeeds and stops at 0 instead of going negative.
    const Step steps[] = {
        {"reserve_stock", 4, "свободный остаток для резерва обязательно", {5, 2, 2}},
        {"reserve_stock", 0, "количество резерва обязательно", {5, 2, 2}},
        {"reserve_stock", -1, "количество резерва обязательно", {5, 2, 2}},
        {"release_stock", 0, "количество снятия резерва обязательно", {5, 2, 2}},
        {"release_stock", -3, "количество снятия резерва обязательно", {5, 2, 2}},
        {"reserve_stock", 3, "", {5, 5, 3}},
        {"reserve_stock", 1, "свободный остаток для резерва обязательно", {5, 5, 3}},
        {"release_stock", 10, "", {5, 0, 4}},
        {"release_stock", 1, "", {5, 0, 5}},  // nothing was reserved: still a change
    };
    for (const auto& s : steps) {
        auto r = call(s.command, fmt::format(R"({{"productId":1,"shopId":1,"qty":{}}})", s.qty));
        std::string what = fmt::format("{} {}", s.command, s.qty);
        if (*s.error) {
            EXPECT_FALSE(r.ok) << what;
            EXPECT_EQ(r.message(), s.error) << what;
        } else {
            ASSERT_TRUE(r.ok) << what << ": " << r.message();
            // Both commands answer with the whole level row after the change.
            EXPECT_EQ(keys(r.value), kStockKeys);
            EXPECT_EQ(r.value["reserved_quantity"], s.after.reserved) << what;
            EXPECT_EQ(r.value["revision"], s.after.revision) << what;
            EXPECT_EQ(r.value["updated_at"], r.value["updated_utc"]);
        }
        // Compared after refusals too, where the revision must not move either.
        EXPECT_EQ(level(1, 1), s.after) << what;
    }
    // Without a row there is nothing free to reserve, and nothing to release.
    EXPECT_EQ(call("reserve_stock", R"({"productId":2,"shopId":1,"qty":1})").message(),
              "свободный остаток для резерва обязательно");
    EXPECT_EQ(call("release_stock", R"({"productId":2,"shopId":1,"qty":1})").message(),
              "не найдено: остаток не найден");
    // The failed reservation for product 2 did not create a row for it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM product_stock"), 1);
    // The bridge refuses what does not fit.
    EXPECT_TRUE(call("reserve_stock", R"({"productId":1,"shopId":1})").message().ends_with("missing required key qty"));
    auto bad = call("release_stock", R"({"productId":1,"shopId":1,"qty":"1"})");
    EXPECT_FALSE(bad.ok);
    // Only the argument's name is looked for, not the exact wording.
    EXPECT_NE(bad.message().find("qty"), std::string::npos) << bad.message();
    EXPECT_EQ(level(1, 1), (Level{5, 0, 5}));
}

TEST_F(Stock, LowStockWithTheDefaultAndAGivenThreshold) {
    // Inserted with SQL to get a product that is already deleted and inactive.
    exec("INSERT INTO products (id, record_uid, updated_utc, device_id, deleted, article, name, is_active, created_at, "
         "updated_at) VALUES (60, 'p6', 't', 'd', 1, 'A-6', 'снятый', 0, 't', 't')");
    const std::int64_t retired = 60;
    stock(1, 1, 10);     // free 10: low
    stock(1, 2, 20);     // free 20
    stock(2, 1, 11);     // free 11: not low
    stock(3, 1, 15, 6);  // free 9: low
    record(R"({"quantity":-2,"movement_type":"outgoing","product_id":4,"shop_id":2})");  // free -2
    // Deleted on the next line. Its free 3 would be low by default, so its absence below comes
    // from the mark on the level row.
    stock(5, 2, 3);
    exec("UPDATE product_stock SET deleted = 1 WHERE product_id = 5");
    stock(retired, 1, 1);  // a deleted, inactive product still counts
    const std::string r = std::to_string(retired);

    struct Case {
        const char* args;
        std::string products;
    };
    // A row is low when its free quantity is at or below the threshold, 10 when missing or null,
    // and rows come by ascending free quantity. By default that gives -2, 1, 9 and 10, hence
    // products 4, 60, 3, 1; threshold 11 adds product 2. With 9 at shop 1, product 3 is still in
    // because the bound is inclusive. The smallest 64-bit value must simply match nothing.
    const Case cases[] = {
        {R"({})", "4," + r + ",3,1"},
        {R"({"threshold":null,"shopId":null})", "4," + r + ",3,1"},
        {R"({"shopId":1})", r + ",3,1"},
        {R"({"threshold":-1})", "4"},
        {R"({"threshold":9,"shopId":1})", r + ",3"},
        {R"({"threshold":11})", "4," + r + ",3,1,2"},
        {R"({"threshold":-9223372036854775808})", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(ok("list_low_stock", c.args), "product_id"), c.products) << c.args;

    Json all = ok("list_product_stock");
    // The full list goes by product and then by shop, as the next line shows for product 1.
    // Product 5 is missing because its level is deleted.
    EXPECT_EQ(ids(all, "product_id"), "1,1,2,3,4," + r);
    EXPECT_EQ(ids(all, "shop_id"), "1,2,1,1,2,1");
    EXPECT_EQ(ids(ok("list_product_stock", R"({"shopId":2})"), "product_id"), "1,4");
}

TEST_F(Stock, TheJournalIsListedNewestFirstUnderItsSendingTradePoint) {
    // Rows a and b share a created_at to exercise the tie, which puts b first. Row d is the newest
    // but deleted, so it must not appear. Writing the journal directly makes no level rows.
    exec(R"(INSERT INTO stock_movements (id, record_uid, updated_utc, device_id, deleted, quantity, movement_type,
                created_at, product_id, shop_id, target_shop_id) VALUES
            ('a', 'ua', 't', 'd', 0, 1, 'incoming', '2024-01-01T10:00:00+00:00', 1, 1, NULL),
            ('b', 'ub', 't', 'd', 0, 1, 'transfer', '2024-01-01T10:00:00+00:00', 1, 1, 2),
            ('c', 'uc', 't', 'd', 0, 1, 'incoming', '2024-01-02T10:00:00+00:00', 1, 2, NULL),
            ('d', 'ud', 't', 'd', 1, 1, 'incoming', '2024-01-03T10:00:00+00:00', 1, 1, NULL))");
    EXPECT_EQ(ids(ok("list_stock_movements"), "id"), R"("c","b","a")");
    EXPECT_EQ(ids(ok("list_stock_movements", R"({"shopId":1})"), "id"), R"("b","a")");
    // The transfer b has shop 2 as its target but is listed only under shop 1, which sent it.
    EXPECT_EQ(ids(ok("list_stock_movements", R"({"shopId":2})"), "id"), R"("c")");
    Json made = record(R"({"quantity":1,"movement_type":"incoming","product_id":1,"shop_id":2})");
    // The new movement is stamped with the current time, later than the fixed dates, so it comes
    // before c.
    EXPECT_EQ(ids(ok("list_stock_movements", R"({"shopId":2})"), "id"), made["id"].dump() + R"(,"c")");

    // The lenient columns fall back; a strict one that does not fit fails the whole list.
    exec("UPDATE stock_movements SET quantity = 'много', created_by_id = 'кто-то', comment = x'41' WHERE id = 'a'");
    // Under shop 1 the order is b, a, so index 1 is the damaged row. SQLite keeps text that is no
    // number as text even in an integer column, which is what makes such a row possible.
    Json a = ok("list_stock_movements", R"({"shopId":1})")[1];
    EXPECT_EQ(a["quantity"], 0);
    EXPECT_TRUE(a["created_by_id"].is_null());
    EXPECT_EQ(a["comment"], "");
    // Only c is damaged this way, yet the unfiltered list fails as a whole instead of skipping it.
    exec("UPDATE stock_movements SET revision = 'x' WHERE id = 'c'");
    std::string broken = call("list_stock_movements").message();
    EXPECT_TRUE(broken.starts_with("база данных: ")) << broken;
    exec("UPDATE product_stock SET quantity = 'x', updated_at = x'41'");
    // There is one level row here, made by the recorded movement. Its quantity falls back to 0 and
    // its updated_at to empty text.
    Json row = ok("list_product_stock")[0];
    EXPECT_EQ(row["quantity"], 0);
    EXPECT_EQ(row["updated_at"], "");
    exec("UPDATE product_stock SET revision = 'x'");
    EXPECT_TRUE(call("list_product_stock").message().starts_with("база данных: "));
}

TEST_F(Stock, TheCodenameFollowsTheMovementsType) {
    // Holds only stock:movement, which is enough for an outgoing movement but not for an incoming
    // one or for reading the lists.
    const std::int64_t mover = user_with("mover", {"stock:movement"});
    user_with("viewer", {"stock:view"});
    sign_in("mover", "pw");
    EXPECT_EQ(call("create_stock_movement",
                   R"({"input":{"quantity":1,"movement_type":"incoming","product_id":1,"shop_id":1}})")
                  .message(),
              "доступ запрещён: stock:create");
    Json out = record(R"({"quantity":-1,"movement_type":"outgoing","product_id":1,"shop_id":1,"created_by_id":1})");
    // The author is the signed-in mover, not the 1 given in the input.
    EXPECT_EQ(out["created_by_id"], mover);
    // Refused for its amount, not for its codename.
    EXPECT_EQ(call("reserve_stock", R"({"productId":1,"shopId":1,"qty":0})").message(),
              "количество резерва обязательно");
    EXPECT_EQ(call("list_product_stock").message(), "доступ запрещён: stock:view");

    sign_in("viewer", "pw");
    // Viewing rights cover other users' movements: the one listed is the mover's.
    EXPECT_EQ(ok("list_stock_movements").size(), 1u);
    // The type is held against the codename before it is checked.
    for (const char* input : {R"({"quantity":1,"movement_type":"Incoming","shop_id":1})", R"({"quantity":0})"})
        EXPECT_EQ(call("create_stock_movement", fmt::format(R"({{"input":{}}})", input)).message(),
                  "доступ запрещён: stock:movement")
            << input;
    EXPECT_EQ(call("release_stock", R"({"productId":1,"shopId":1,"qty":1})").message(),
              "доступ запрещён: stock:movement");

    ok("logout");
    // Without a session the demand to sign in comes before any codename is named.
    for (const char* command : {"list_product_stock", "list_low_stock", "list_stock_movements"})
        EXPECT_EQ(call(command).message(), "требуется авторизация: требуется вход в систему") << command;
    EXPECT_EQ(call("create_stock_movement", R"({"input":{"quantity":-1,"movement_type":"outgoing","shop_id":1}})")
                  .message(),
              "требуется авторизация: требуется вход в систему");
    // Of all the attempts, only the mover's outgoing movement was stored.
    EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movements"), 1);
}

}  // namespace
