// Stock over 5,000 products, ten trade points and 100,000 movements: the stock list and the
// movement journal through the bridge and dispatcher to the reply text the page receives, and
// over loopback REST to the last byte, each against the bare SQL reading the same columns and
// writing the same JSON by hand; one movement write with its level change through the command,
// on the calling thread and on the runtime the page's commands run on, against the bare
// statements in one transaction on the same thread. Only the program's public entry points are
// driven.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "api/server.h"
#include "app/commands.h"
#include "core/json.h"
#include "core/random.h"
#include "core/time.h"
#include "db/migrations.h"
#include "bare_json.h"
#include "list_figures.h"
#include "figures.h"
#include "program.h"
#include "stock_seed.h"
#include "loopback_http.h"
#include "net/runtime.h"
#include "platform/memory.h"
#include "shell/bridge.h"
#include "state/app_state.h"
#include "users/store.h"

using namespace tarvik;
using tarvik::bench::Target;
using tarvik::bench::compare_with_bare;
using tarvik::bench::put_int;
using tarvik::bench::put_opt;
using tarvik::bench::read_opt_int;
using tarvik::bench::read_opt_text;
using tarvik::bench::read_text;
using tarvik::bench::put_json_string;

namespace {

// Later draws address products and shops as ids 1 up to these counts, which holds because the seed
// inserts them into a fresh database.
constexpr int kProducts = 5'000;
constexpr int kShops = 10;
constexpr int kMovements = 100'000;
constexpr int kRuns = 3;         // each list time is the best of this many
constexpr int kWrites = 200;     // movements per timed write case
constexpr int kWriteRounds = 5;  // each write time is the best of this many
// The seed creates this account and the installation signs in with the same pair, so both places
// must use these constants.
constexpr std::string_view kLogin = "bench_admin";
constexpr std::string_view kPassword = "bench-password-1";

using bench::die;
using bench::fresh_dir;
using bench::must;

// ---- the installation ---------------------------------------------------------------------------

constexpr std::string_view kComments[] = {
    "",
    "",
    "",
    "Поставка от фабрики, накладная № 4512",
    "Возврат по гарантии: \"скол на фасаде\"",
    "Инвентаризация склада\nпересчёт стеллажа 3",
    "Списание: брак при доставке",
    "Отгрузка клиенту по заказу М-1042",
    "Перемещение в салон на \\\\Тверской",
    "Уценка\tвитринный образец"};

// A superuser, the trade points, the products and the journal with the stock levels it leads
// to, written through reused statements in one transaction; the same seed gives the same rows.
std::int64_t seed(db::Db& db) {
    // The fixed seed makes amounts, kinds, shops and times repeat from run to run, so figures of
    // two runs stay comparable.
    std::mt19937_64 rng(20240917);
    // Gives 0 to n - 1. n must be above zero, as the remainder by zero is undefined.
    auto below = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
    // A new database already holds a superuser. Its id is needed because insert_user takes the id
    // of an acting account.
    const std::int64_t initial = must(db.scalar_int("SELECT id FROM users WHERE is_superuser = 1 ORDER BY id LIMIT 1"),
                                      "initial account");
    users::UserInput admin{std::string(kLogin), "Администратор Склада", "", std::string(kPassword), true, true};
    const std::int64_t admin_id = must(users::insert_user(db, admin, initial), "admin").id;

    // One transaction spares a commit, and so a disk sync, for each of the hundred thousand rows.
    auto tx = must(db::Transaction::begin(db), "begin");
    const std::string devices[] = {uuid_v4(), uuid_v4(), uuid_v4()};
    // ?2 is bound once and fills updated_utc, created_at and updated_at, so a shop starts with
    // three equal stamps.
    auto shop = must(db.prepare("INSERT INTO shops (record_uid, updated_utc, device_id, name, prefix, created_at, "
                                "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?2, ?2)"),
                     "shops");
    for (int i = 1; i <= kShops; ++i) {
        shop.bind_all(uuid_v4(), "2024-01-01T09:00:00+00:00", devices[0], fmt::format("Салон № {}", i),
                      fmt::format("S{}", i));
        must(shop.run(), "shop");
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
        // run is followed by a reset before the next bind_all.
        must(shop.reset(), "shop");
    }
    auto product = must(db.prepare("INSERT INTO products (record_uid, updated_utc, device_id, article, name, "
                                   "base_price, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?2, ?2)"),
                        "products");
    for (int i = 1; i <= kProducts; ++i) {
        // The number is padded to five digits and the price follows it: product 42 is ART-00042 at
        // 1042.0.
        product.bind_all(uuid_v4(), "2024-01-01T09:00:00+00:00", devices[0], fmt::format("ART-{:05}", i),
                         fmt::format("Шкаф-купе «Модель {}»", i), 1000.0 + i);
        must(product.run(), "product");
        must(product.reset(), "product");
    }
    auto [movement, level] = bench::prepare_stock_writers(db);
    // Adds delta to the level of product p at shop s, with the stamp and device of the movement
    // that caused it. A plain movement calls it once, a transfer twice.
    auto apply = [&](const std::string& now, const std::string& device, std::int64_t p, std::int64_t s,
                     std::int64_t delta) {
        level.bind_all(uuid_v4_hex(), uuid_v4(), now, device, delta, p, s);
        must(level.run(), "level");
        must(level.reset(), "level");
    };
    // The journal starts a few minutes after the 09:00 stamps of the shops and products, at
    // 2024-01-01 09:06:40 UTC.
    SysTime t = SysTime(std::chrono::seconds(1704100000));
    for (int i = 0; i < kMovements; ++i) {
        // Some stamps fall on whole seconds or milliseconds, as the clock gives them.
        t += std::chrono::seconds(60 + below(600));
        // The step before this is 60 to 659 seconds and the fraction stays under one second, so
        // movements keep strictly rising times. A quarter fall on whole seconds, a third of the
        // rest (again a quarter of all) on milliseconds, and half get any nanosecond.
        SysTime at = t + std::chrono::nanoseconds(below(4) == 0 ? 0 : below(3) == 0 ? below(1000) * 1'000'000
                                                                                    : below(1'000'000'000));
        const std::string now = format_rfc3339(at);
        const std::string& device = devices[static_cast<std::size_t>(below(3))];
        const std::int64_t p = 1 + below(kProducts), s = 1 + below(kShops);
        // One draw from 0 to 99 is cut by rising limits: 35% incoming, 30% outgoing, 15% transfer,
        // 5% return, 5% write_off and 10% adjustment.
        int r = below(100);
        std::string_view type = r < 35 ? "incoming" : r < 65 ? "outgoing" : r < 80 ? "transfer" : r < 85 ? "return"
                                : r < 90                      ? "write_off"
                                                              : "adjustment";
        // Deliveries bring 1 to 40 units and the other kinds move 1 to 8, so stock tends to grow
        // over the journal instead of sinking below zero.
        std::int64_t qty = 1 + below(r < 35 ? 40 : 8);
        // The journal stores a signed quantity, negative for goods that leave. A transfer stays
        // positive here, and its sign is dealt with when the levels change.
        if (type == "outgoing" || type == "write_off") qty = -qty;
        std::optional<std::int64_t> target;
        // The next shop in the circle, so source and target always differ: shop 3 sends to 4, and
        // shop 10 sends to 1.
        if (type == "transfer") target = 1 + (s % kShops);
        std::optional<std::int64_t> order;
        // About a third of outgoing movements name an order. The draw happens only for that kind,
        // so reordering the two conditions would change all the rows that follow.
        if (type == "outgoing" && below(3) == 0) order = 1 + below(20'000);
        std::optional<std::int64_t> author;
        // One movement in twenty stays without an author, so the lists have nulls as well as
        // numbers to write.
        if (below(20) != 0) author = admin_id;
        movement.bind_all(uuid_v4(), uuid_v4(), now, device, qty, type,
                          kComments[static_cast<std::size_t>(below(std::size(kComments)))], author, order, p, s,
                          target);
        must(movement.run(), "movement");
        must(movement.reset(), "movement");
        // A transfer takes qty from the source and adds it to the target, which leaves the
        // product's total unchanged. Other kinds apply the signed quantity to their own shop.
        if (target) {
            apply(now, device, p, s, -qty);
            apply(now, device, p, *target, qty);
        } else {
            apply(now, device, p, s, qty);
        }
    }
    // Reservations on a few levels, and a few rows that arrived deleted.
    must(db.execute("UPDATE product_stock SET reserved_quantity = quantity / 3 WHERE quantity > 3 AND "
                    "product_id % 7 = 0"),
         "reserve");
    // Marks the levels in shop 3 of products 97, 194 and so on, at most 51 rows. The list queries
    // have to pass over them.
    must(db.execute("UPDATE product_stock SET deleted = 1 WHERE product_id % 97 = 0 AND shop_id = 3"), "deleted");
    // The id of a movement is a uuid text, so the numeric rowid picks the rows: 473 of the
    // 100,000.
    must(db.execute("UPDATE stock_movements SET deleted = 1 WHERE rowid % 211 = 0"), "deleted");
    must(tx.commit(), "commit");
    // Runs after the commit, when the tables are full, so the query planner gets statistics of the
    // final data for the program's queries and the bare ones alike.
    must(db.exec_batch("ANALYZE"), "analyze");
    return admin_id;
}

// Fixes the credentials of the shared bench program to the account that the seed has put in the
// database, so the directory must be seeded first.
struct Installation : bench::Program {
    explicit Installation(std::filesystem::path d)
        : Program(std::move(d), std::string(kLogin), std::string(kPassword)) {}
};

// ---- the bare lists: the same columns into values, the same JSON by hand ------------------------

const std::string kStockSql =
    "SELECT id, record_uid, updated_utc, revision, device_id, deleted, quantity, reserved_quantity, updated_at, "
    "product_id, shop_id FROM product_stock WHERE deleted = 0 ORDER BY product_id, shop_id";

// The first members carry the names that put_replication_head reads. A string id makes that helper
// write it in quotes.
struct BareStock {
    std::string id, record_uid, updated_utc, device_id, updated_at;
    std::int64_t revision = 0, quantity = 0, reserved = 0, product_id = 0, shop_id = 0;
    bool deleted = false;
};

// Builds the whole reply as one string, preparing the query anew on each call. The column numbers
// below follow the order in kStockSql, so a change to one needs the same change in the other.
std::string bare_stock_json(db::Db& db) {
    auto q = must(db.prepare(kStockSql), "bare stock");
    std::string out = "[";
    // One row object serves all steps, so its strings keep their capacity and later rows seldom
    // allocate.
    BareStock r;
    while (must(q.step(), "bare stock")) {
        sqlite3_stmt* st = q.raw();
        // The text is copied because SQLite's pointer is valid only until the next step.
        read_text(st, 0, r.id);
        read_text(st, 1, r.record_uid);
        read_text(st, 2, r.updated_utc);
        r.revision = sqlite3_column_int64(st, 3);
        read_text(st, 4, r.device_id);
        r.deleted = sqlite3_column_int64(st, 5) != 0;
        r.quantity = sqlite3_column_int64(st, 6);
        r.reserved = sqlite3_column_int64(st, 7);
        read_text(st, 8, r.updated_at);
        r.product_id = sqlite3_column_int64(st, 9);
        r.shop_id = sqlite3_column_int64(st, 10);
        // A size of 1 means that only the bracket is there, so the first object gets no comma.
        // With no rows the result is "[]".
        if (out.size() > 1) out += ',';
        // Leaves the object open after the deleted member. The members below go on from there and
        // the brace after them closes it.
        bench::put_replication_head(out, r);
        out += ",\"quantity\":";
        put_int(out, r.quantity);
        out += ",\"reserved_quantity\":";
        put_int(out, r.reserved);
        out += ",\"updated_at\":";
        put_json_string(out, r.updated_at);
        out += ",\"product_id\":";
        put_int(out, r.product_id);
        out += ",\"shop_id\":";
        put_int(out, r.shop_id);
        out += '}';
    }
    out += ']';
    return out;
}

// Newest first, with the id deciding between equal times. The order has to match the program's
// reply for the two texts to be comparable byte for byte.
const std::string kMovementSql =
    "SELECT id, record_uid, updated_utc, revision, device_id, deleted, quantity, movement_type, comment, created_at, "
    "created_by_id, order_id, product_id, shop_id, target_shop_id FROM stock_movements WHERE deleted = 0 "
    "ORDER BY created_at DESC, id DESC";

// The three optional members are columns that may be NULL, kept apart from a real zero.
struct BareMovement {
    std::string id, record_uid, updated_utc, device_id, movement_type, comment, created_at;
    std::int64_t revision = 0, quantity = 0, product_id = 0, shop_id = 0;
    bool deleted = false;
    std::optional<std::int64_t> created_by_id, order_id, target_shop_id;
};

// Works as bare_stock_json does, over kMovementSql and with nullable columns added.
std::string bare_movements_json(db::Db& db) {
    auto q = must(db.prepare(kMovementSql), "bare movements");
    std::string out = "[";
    BareMovement r;
    while (must(q.step(), "bare movements")) {
        sqlite3_stmt* st = q.raw();
        read_text(st, 0, r.id);
        read_text(st, 1, r.record_uid);
        read_text(st, 2, r.updated_utc);
        r.revision = sqlite3_column_int64(st, 3);
        read_text(st, 4, r.device_id);
        r.deleted = sqlite3_column_int64(st, 5) != 0;
        r.quantity = sqlite3_column_int64(st, 6);
        read_text(st, 7, r.movement_type);
        read_text(st, 8, r.comment);
        read_text(st, 9, r.created_at);
        // Checks the column type first, because sqlite3_column_int64 returns 0 for NULL and the
        // difference would be lost.
        read_opt_int(st, 10, r.created_by_id);
        read_opt_int(st, 11, r.order_id);
        r.product_id = sqlite3_column_int64(st, 12);
        r.shop_id = sqlite3_column_int64(st, 13);
        read_opt_int(st, 14, r.target_shop_id);
        if (out.size() > 1) out += ',';
        bench::put_replication_head(out, r);
        out += ",\"quantity\":";
        put_int(out, r.quantity);
        out += ",\"movement_type\":";
        put_json_string(out, r.movement_type);
        out += ",\"comment\":";
        put_json_string(out, r.comment);
        out += ",\"created_at\":";
        put_json_string(out, r.created_at);
        out += ",\"created_by_id\":";
        // An empty value is written as null and its key is kept, so each object has the same
        // members.
        put_opt(out, r.created_by_id);
        out += ",\"order_id\":";
        put_opt(out, r.order_id);
        out += ",\"product_id\":";
        put_int(out, r.product_id);
        out += ",\"shop_id\":";
        put_int(out, r.shop_id);
        out += ",\"target_shop_id\":";
        put_opt(out, r.target_shop_id);
        out += '}';
    }
    out += ']';
    return out;
}

// ---- the bare write: the movement and its level change in one transaction -------------------------

void bare_movement(db::Db& db, const std::string& device, std::int64_t user, std::int64_t product,
                   std::int64_t shop) {
    // Both statements share this transaction, so the movement and its level change are stored
    // together and the case pays for one commit.
    auto tx = must(db::Transaction::begin(db), "bare begin");
    // Both rows carry this one stamp, as a movement and the level change it causes.
    const std::string now = now_rfc3339();
    must(db.execute("INSERT INTO stock_movements (id, record_uid, updated_utc, revision, device_id, deleted, quantity, "
                    "movement_type, comment, created_at, created_by_id, order_id, product_id, shop_id, "
                    "target_shop_id) VALUES (?1, ?2, ?3, 1, ?4, 0, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
                    uuid_v4(), uuid_v4(), now, device, std::int64_t{-1}, "outgoing", "", now, user,
                    std::optional<std::int64_t>{}, product, shop, std::optional<std::int64_t>{}),
         "bare movement");
    // Inserts the level or, if the product already has one in the shop, adds to it: a quantity of
    // 12 becomes 11 and revision 4 becomes 5. The new id and record_uid are then dropped, the
    // reservation stays and a deleted level becomes live again.
    must(db.execute("INSERT INTO product_stock (id, record_uid, updated_utc, revision, device_id, deleted, quantity, "
                    "reserved_quantity, updated_at, product_id, shop_id) VALUES (?1, ?2, ?3, 1, ?4, 0, ?5, 0, ?6, ?7, "
                    "?8) ON CONFLICT(product_id, shop_id) DO UPDATE SET quantity = quantity + excluded.quantity, "
                    "reserved_quantity = reserved_quantity, deleted = 0, updated_at = excluded.updated_at, "
                    "updated_utc = excluded.updated_utc, revision = revision + 1, device_id = excluded.device_id",
                    uuid_v4_hex(), uuid_v4(), now, device, std::int64_t{-1}, now, product, shop),
         "bare level");
    // The commit lies inside the timed part, and it is usually the dearest step of a small write.
    must(tx.commit(), "bare commit");
}

// ---- the figures ---------------------------------------------------------------------------------

void figures(const std::filesystem::path& dir, std::int64_t admin) {
    Installation inst(dir);
    // The bare lists read through a connection of their own to the same file, beside the one the
    // program holds.
    auto bare_db = must(db::open_database((dir / "tarvik.db").string()), "bare connection");
    const std::string token = inst.rest_login();
    inst.page_login();  // a REST sign-in leaves the window's session alone
    const bench::Headers auth{{"Authorization", "Bearer " + token}};
    bench::LoopbackClient client(inst.rest->port());

    // Each case pairs a command and its REST path with the hand-written function that should give
    // the same JSON.
    const bench::ListCase lists[] = {
        {"list_product_stock", "/api/stock", bare_stock_json, "stock levels"},
        {"list_stock_movements", "/api/stock-movements", bare_movements_json, "movements"},
    };
    bench::list_figures(inst, bare_db, client, auth, lists, kRuns);

    // Writes: outgoing movements of one unit spread over the products, each with its level change.
    const std::string device = config_device_id(*inst.state);
    std::mt19937_64 rng(7);
    // Ids from 1 to n. The four write cases share this generator, so they continue one sequence
    // and hit different products.
    auto pick = [&](int n) { return 1 + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(n)); };
    auto input = [&] {
        return json::Json{{"quantity", -1}, {"movement_type", "outgoing"}, {"product_id", pick(kProducts)},
                          {"shop_id", pick(kShops)}};
    };
    // Uses the program's own connection under its lock, so both sides write with the same
    // settings. The lock is held until the transaction has ended.
    auto bare_write = [&] {
        auto conn = lock_db(*inst.state);
        bare_movement(*conn, device, admin, pick(kProducts), pick(kShops));
    };
    // A refused command could return quickly and look like a fast write, so a reply without the ok
    // mark stops the bench with its first 200 bytes.
    auto command = [&](std::string reply) {
        if (!reply.starts_with("{\"ok\":true")) die("create_stock_movement failed: " + reply.substr(0, 200));
    };
    // Turns one write into a timed batch of kWrites. The callable is copied into the closure,
    // which outlives this call, while what it refers to stays in figures().
    auto repeat = [](auto f) {
        return bench::timed([f]() mutable {
            for (int i = 0; i < kWrites; ++i) f();
        });
    };
    // The results keep the order of this list: bare statements, the command on the calling thread,
    // the command as the page calls it, then REST.
    auto w = bench::best_in_turns(
        kWriteRounds,
        {repeat(bare_write),
         repeat([&] { command(inst.here_call("create_stock_movement", {{"input", input()}})); }),
         repeat([&] { command(inst.page_call("create_stock_movement", {{"input", input()}})); }),
         repeat([&] {
             auto r = client.request("POST", "/api/stock-movements", {auth[0], {"Content-Type", "application/json"}},
                                     input().dump());
             if (r.status != 201) die(fmt::format("POST /api/stock-movements answered {}", r.status));
         })});
    // Turns the time of a batch into the time of one write: 0.5 s for 200 writes becomes 2.5 ms.
    // The ratios stay the same.
    for (double& t : w) t /= kWrites;
    const std::string bare = "bare statements in one transaction";
    const std::string what = "create_stock_movement (dispatcher), one outgoing with its level change";
    // Both command figures may take up to twice the bare time. The REST figure below has no limit
    // and is only reported.
    bench::ratio_line(what + ", on the calling thread", w[1], bare, w[0], Target::at_most(2));
    bench::ratio_line(what + ", as the page calls it", w[2], bare, w[0], Target::at_most(2));
    bench::ratio_line("POST /api/stock-movements, one outgoing with its level change", w[3], bare, w[0],
                      Target::none());
}

}  // namespace

int main() {
    const auto dir = fresh_dir();
    std::int64_t admin = 0;
    {
        // The inner scope closes the seeding connection before figures() opens the program on the
        // same file.
        auto db = must(db::open_database((dir / "tarvik.db").string()), "open");
        admin = seed(db);
    }
    figures(dir, admin);
    // A missed target gives exit code 1, so a script can tell it from a good run.
    return bench::any_failed() ? 1 : 0;
}
