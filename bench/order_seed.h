/*
 * Fills a database with a pseudo-random trading history for benchmarks to query. The superuser is
 * inserted first, then shops, products, orders, history and lines in one transaction, during which
 * a tally of orders per shop is kept and written out at the end as the counters. Clients come from
 * a separate call, though the orders already name them by number. Shop, product and client ids are
 * assumed to run from 1 and are not looked up, so those tables have to be empty beforehand.
 */
#pragma once
// The order installation the order and report benchmarks share: a superuser, ten trade points
// with their counters, 5,000 products, and 100,000 orders over three years up to about now with
// 300,000 lines and their first history rows. The same seed gives the same rows.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/random.h"
#include "core/time.h"
#include "db/connection.h"
#include "program.h"
#include "users/store.h"

namespace tarvik::bench::orders {

constexpr int kOrders = 100'000;
constexpr int kItems = 300'000;
constexpr int kShops = 10;
constexpr int kProducts = 5'000;
constexpr std::string_view kLogin = "bench_admin";
constexpr std::string_view kPassword = "bench-password-1";

// Repeats act as weights: four draws in ten give "completed" and each other status has one in ten.
// "cancelled" and "returned" are closed too, so about four orders in ten are open.
constexpr std::string_view kStatuses[] = {"completed", "completed", "completed", "completed", "cancelled",
                                          "pending",   "in_work",   "ready",     "returned",  "overdue"};
// Four of the seven are empty; the others bring quotation marks and a line break into the data.
constexpr std::string_view kNotes[] = {"", "", "", "", "Клиент просит позвонить за час до доставки",
                                       "Дата уточняется: \"после 15-го\"", "Подъём без лифта\n5 этаж"};
constexpr std::string_view kPayments[] = {"Наличные", "QR", "Терминал"};
constexpr std::string_view kFabrics[] = {"велюр, серый", "рогожка, бежевый", "экокожа, чёрный", ""};

// Counts whole days from today in UTC, so the dates move with the day of the run. A negative
// number goes back: -1 on 1 March 2024 gives "2024-02-29". The zero-padded form sorts as text in
// date order.
inline std::string day_text(int days_from_now) {
    auto d = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) + std::chrono::days(days_from_now);
    std::chrono::year_month_day ymd(d);
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

// A superuser, the trade points with their counters, the products, and the orders with their
// lines and first history rows, written through reused statements in one transaction; the same
// seed gives the same rows. Open orders are due from a year ago to a month ahead, so the first
// refresh has work and later ones find only what was reopened since.
inline void seed(db::Db& db) {
    std::mt19937_64 rng(20240917);
    // Gives 0 to n - 1, and n must be above zero. Each call takes one number from the generator,
    // so adding or removing a call changes the values drawn after it.
    auto below = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
    const std::int64_t initial = must(db.scalar_int("SELECT id FROM users WHERE is_superuser = 1 ORDER BY id LIMIT 1"),
                                      "initial account");
    users::UserInput admin{std::string(kLogin), "Администратор Заказов", "", std::string(kPassword), true, true};
    const std::int64_t admin_id = must(users::insert_user(db, admin, initial), "admin").id;

    auto tx = must(db::Transaction::begin(db), "begin");
    const std::string devices[] = {uuid_v4(), uuid_v4(), uuid_v4()};
    const std::string stamp = "2024-01-01T09:00:00+00:00";
    // The prefixes S1 to S10 are built again in the same way for the orders and the counter rows,
    // and the three have to agree.
    for (int i = 1; i <= kShops; ++i)
        must(db.execute("INSERT INTO shops (record_uid, updated_utc, device_id, name, prefix, created_at, updated_at) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?2, ?2)",
                        uuid_v4(), stamp, devices[0], fmt::format("Салон № {}", i), fmt::format("S{}", i)),
             "shop");
    auto product = must(db.prepare("INSERT INTO products (record_uid, updated_utc, device_id, article, name, "
                                   "base_price, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?2, ?2)"),
                        "products");
    for (int i = 1; i <= kProducts; ++i) {
        // The price depends on the number alone, 5010 for product 1, so the order lines can work
        // it out again without a query.
        product.bind_all(uuid_v4(), stamp, devices[0], fmt::format("ART-{:05}", i),
                         fmt::format("Диван «Модель {}»", i), 5000.0 + 10 * i);
        must(product.run(), "product");
        must(product.reset(), "product");
    }

    auto order = must(db.prepare(
                          "INSERT INTO orders (record_uid, updated_utc, revision, device_id, deleted, created_at, "
                          "total_amount, prepayment, warehouse_arrival_date, client_shipment_date, delivery_cost, "
                          "lift_cost, assembly_cost, status, status_updated_at, client_id, shop_id, "
                          "date_error_message, discount_amount, discount_percent, created_by_id, order_counter, "
                          "order_number, order_prefix, receipt_number, payment_method, payment_date) VALUES (?1, ?2, "
                          "?3, ?4, ?5, ?2, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?2, ?14, ?15, ?16, ?17, ?18, ?19, "
                          "?20, ?21, ?22, ?23, ?24, ?25)"),
                      "orders");
    auto item = must(db.prepare("INSERT INTO order_items (record_uid, updated_utc, revision, device_id, deleted, "
                                "quantity, order_id, product_id, price, custom_name, custom_sku, custom_attrs) "
                                "VALUES (?1, ?2, 1, ?3, 0, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"),
                     "items");
    auto history = must(db.prepare("INSERT INTO order_status_history (record_uid, updated_utc, device_id, status, "
                                   "changed_at, comment, order_id) VALUES (?1, ?2, ?3, ?4, ?2, 'создание заказа', ?5)"),
                        "history");
    // Indexed by shop number from 1, so slot 0 stays unused.
    std::vector<int> counters(kShops + 1, 0);
    SysTime t = SysTime(std::chrono::seconds(1672531200));  // three years of orders up to about now
    int items_left = kItems;
    for (int i = 0; i < kOrders; ++i) {
        // Steps run from 700 to 1,199 s, 949.5 on average; 100,000 of them make about 1,099 days,
        // the three years meant. A change to kOrders moves the end of the period with it.
        t += std::chrono::seconds(700 + below(500));
        // Three orders in four are given a fraction of a second. It goes into at and not into t,
        // so it doesn't add up, and with steps of at least 700 s the orders stay in time order.
        SysTime at = t + std::chrono::nanoseconds(below(4) == 0 ? 0 : below(1'000'000'000));
        const std::string now = format_rfc3339(at);
        const std::string& device = devices[static_cast<std::size_t>(below(3))];
        const int shop = 1 + below(kShops);
        // Raised before use, so the first order of shop 3 is number 1, written "S3/1".
        const int counter = ++counters[static_cast<std::size_t>(shop)];
        std::string_view status = kStatuses[static_cast<std::size_t>(below(std::size(kStatuses)))];
        const bool open = status != "completed" && status != "cancelled" && status != "returned";
        std::optional<std::string> due;
        // One order in ten has no due date. Open ones fall from 365 days ago to 34 days ahead,
        // closed ones from 1,000 to 101 days ago.
        if (below(10) != 0) due = open ? day_text(-365 + below(400)) : day_text(-1000 + below(900));
        std::optional<std::string> arrival;
        if (below(2) == 0) arrival = day_text(-1000 + below(1000));
        // About two completed orders in three are paid. Receipt number and method are filled only
        // for these, and the payment date repeats the due date, so it is null where that is
        // missing.
        const bool paid = status == "completed" && below(3) != 0;
        // Drawn by itself, not summed from the lines: 5,000 to 204,000 in whole thousands, with
        // half a unit more on one order in four. The prepayment is 0 to 59 percent of it rounded
        // down, so 25 percent of 7,000.5 gives 1,750.
        const double total = 1000.0 * (5 + below(200)) + (below(4) == 0 ? 0.5 : 0);
        order.bind_all(uuid_v4(), now, std::int64_t{1 + below(3)}, device, std::int64_t{below(100) == 0 ? 1 : 0},
                       total, std::floor(total * below(60) / 100), arrival, due, below(3) == 0 ? 0.0 : 1500.0,
                       below(2) == 0 ? 0.0 : 700.0, below(4) == 0 ? 2500.0 : 0.0, status,
                       std::int64_t{1 + below(40'000)}, std::int64_t{shop},
                       kNotes[static_cast<std::size_t>(below(std::size(kNotes)))],
                       below(5) == 0 ? 500.0 : 0.0, below(7) == 0 ? 5.0 : 0.0,
                       below(20) == 0 ? std::optional<std::int64_t>{} : std::optional<std::int64_t>{admin_id},
                       std::int64_t{counter}, fmt::format("S{}/{}", shop, counter), fmt::format("S{}", shop),
                       paid ? std::optional<std::string>(fmt::format("{:06}", i)) : std::nullopt,
                       paid ? std::optional<std::string>(kPayments[static_cast<std::size_t>(below(3))]) : std::nullopt,
                       paid ? due : std::optional<std::string>{});
        must(order.run(), "order");
        must(order.reset(), "order");
        // Read before the history row goes in, since that insert changes last_insert_rowid; the
        // lines below need the order's id as well.
        const std::int64_t id = db.last_insert_rowid();
        history.bind_all(uuid_v4(), now, device, status, id);
        must(history.run(), "history");
        must(history.reset(), "history");
        // One to five lines, three on average, the last order taking what is left.
        int lines = i + 1 == kOrders ? items_left : std::clamp(1 + below(5), 0, items_left);
        // With the clamp against what is left, the lines add up to exactly kItems. If they run out
        // early, the remaining orders get none; if some are over, the last order may get far more
        // than five.
        items_left -= lines;
        for (int l = 0; l < lines; ++l) {
            // One line in four is free text, with a name, SKU and fabric of its own and a null
            // product; the others have a product and leave those three null. The number p is drawn
            // either way, as the price and the "F-" SKU use it.
            const bool free_text = below(4) == 0;
            const std::int64_t p = 1 + below(kProducts);
            item.bind_all(uuid_v4(), now, device, std::int64_t{1 + below(3)}, id,
                          free_text ? std::optional<std::int64_t>{} : std::optional<std::int64_t>{p},
                          5000.0 + 10 * p, free_text ? std::optional<std::string>("Диван на заказ") : std::nullopt,
                          free_text ? std::optional<std::string>(fmt::format("F-{}", p)) : std::nullopt,
                          free_text ? std::optional<std::string>(kFabrics[static_cast<std::size_t>(below(4))])
                                    : std::nullopt);
            must(item.run(), "item");
            must(item.reset(), "item");
        }
    }
    // Each row stores the last number given out in its shop, so the counter matches the highest
    // order number there.
    for (int s = 1; s <= kShops; ++s)
        must(db.execute("INSERT INTO trade_point_counters (record_uid, updated_utc, device_id, counter, prefix) "
                        "VALUES (?1, ?2, 'local', ?3, ?4)",
                        uuid_v4(), stamp, std::int64_t{counters[static_cast<std::size_t>(s)]}, fmt::format("S{}", s)),
             "counter");
    must(tx.commit(), "commit");
    // Run after the commit, when the tables are full, so the query planner's statistics describe
    // the data the benchmarks will read.
    must(db.exec_batch("ANALYZE"), "analyze");
}

// `count` clients over the trade points of the order seed, which refers to the first 40,000.
inline void seed_clients(db::Db& db, int count) {
    // With a count under 40,000 some orders would name a client that has no row.
    auto tx = must(db::Transaction::begin(db), "begin");
    const std::string device = uuid_v4();
    const std::string stamp = "2024-01-01T09:00:00+00:00";
    auto st = must(db.prepare("INSERT INTO clients (record_uid, updated_utc, device_id, full_name, phone, email, "
                              "delivery_address, note, shop_id, created_at, updated_at) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?2, ?2)"),
                   "clients");
    for (int i = 1; i <= count; ++i) {
        // The remainder keeps shop ids within 1 to 10: client 9 goes to shop 10 and client 10 to
        // shop 1. Phones are padded to seven digits, so client 42 gets +79000000042 and no two
        // clients share one.
        st.bind_all(uuid_v4(), stamp, device, fmt::format("Клиент Номер {}", i), fmt::format("+7900{:07}", i),
                    fmt::format("client{}@mail.ru", i), fmt::format("г. Москва, ул. Ленина, д. {}", i % 200),
                    i % 5 == 0 ? "Позвонить за час" : "", std::int64_t{1 + i % kShops});
        must(st.run(), "client");
        must(st.reset(), "client");
    }
    must(tx.commit(), "commit");
}

}  // namespace tarvik::bench::orders
