// Orders over 100,000 orders with 300,000 lines at ten trade points: the order list through the
// bridge and dispatcher to the reply text the page receives, and over loopback REST to the last
// byte, against the bare SQL reading the same columns and writing the same JSON by hand; the
// overdue refresh over the 100,000 orders, with a batch of newly due orders and with none,
// against the bare UPDATE with its history rows in one transaction; and one order taken as the
// order form takes it (create_order, then set_order_items with three lines) against the bare
// statements (the new order's notice row among them). Only the program's public entry points are
// driven.
#include <algorithm>
#include <charconv>
#include <cmath>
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
#include "figures.h"
#include "on_commands.h"
#include "order_seed.h"
#include "program.h"
#include "loopback_http.h"
#include "net/runtime.h"
#include "platform/memory.h"
#include "shell/bridge.h"
#include "state/app_state.h"
#include "users/store.h"

using namespace tarvik;
using tarvik::bench::Target;
using tarvik::bench::compare_with_bare;
using tarvik::bench::put_double;
using tarvik::bench::put_int;
using tarvik::bench::put_opt;
using tarvik::bench::read_opt_int;
using tarvik::bench::read_opt_text;
using tarvik::bench::read_text;
using tarvik::bench::put_json_string;

namespace {

constexpr int kNewlyDue = 1'000;   // orders the refresh finds newly due in each timed run
constexpr int kRuns = 3;           // each list time is the best of this many
constexpr int kRefreshRuns = 5;    // each refresh time is the best of this many
constexpr int kCreates = 100;      // orders per timed creation case
constexpr int kCreateRounds = 5;   // each creation time is the best of this many

using namespace bench::orders;
using bench::die;
using bench::fresh_dir;
using bench::must;

// The login pair is the one the seed's namespace supplies; figures() looks up the same kLogin in
// users to credit the bare orders to that user.
struct Installation : bench::Program {
    explicit Installation(std::filesystem::path d)
        : Program(std::move(d), std::string(kLogin), std::string(kPassword)) {}
};

// ---- the bare list: the same columns into values, the same JSON by hand ------------------------

struct Cell {
    // Borrowed from the running query and never finalised here. A Cell is good only for the
    // current row, because the next step() replaces the column values under it.
    sqlite3_stmt* st;
    int c;
    bool null() const { return sqlite3_column_type(st, c) == SQLITE_NULL; }
    // A NULL column gives an empty view, the same as an empty string, so callers that must tell
    // the two apart ask null() first. The view points into SQLite's own buffer and must be copied
    // out before the statement steps. The braces fix the evaluation order: the text is fetched
    // first, and the byte count then belongs to that UTF-8 form.
    std::string_view text() const {
        return {reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                static_cast<std::size_t>(sqlite3_column_bytes(st, c))};
    }
};

// The order here is a contract with kMembers: column i of the SELECT is written under the key and
// kind at index i. Adding, dropping or moving a column means the same change at the same place
// there, or values land under the wrong keys.
constexpr std::string_view kOrderColumns =
    "id, record_uid, updated_utc, revision, device_id, deleted, created_at, total_amount, prepayment, "
    "warehouse_arrival_date, client_shipment_date, delivery_cost, lift_cost, assembly_cost, status, "
    "status_updated_at, client_id, shop_id, date_error_message, discount_amount, discount_percent, created_by_id, "
    "order_counter, order_number, order_prefix, receipt_number, payment_method, payment_date";
// Built once at start-up from the constant column list, so the timed runs pay for preparing the
// statement but not for formatting its text.
const std::string kListSql =
    fmt::format("SELECT {} FROM orders WHERE deleted = 0 ORDER BY created_at DESC", kOrderColumns);

// Chooses how a column becomes JSON. Only the two Opt kinds test for NULL and write null; under
// the others a NULL would come out as 0, false or an empty string, so a nullable column needs an
// Opt kind.
enum class Col { Int, Bool, Real, Text, OptInt, OptText };
struct Member {
    const char* key;
    Col kind;
};
// Indexed by column number, in step with kOrderColumns: entry 0 reads id, entry 5 turns the
// integer deleted into true or false.
constexpr Member kMembers[] = {
    {"id", Col::Int},
    {"record_uid", Col::Text},
    {"updated_utc", Col::Text},
    {"revision", Col::Int},
    {"device_id", Col::Text},
    {"deleted", Col::Bool},
    {"created_at", Col::Text},
    {"total_amount", Col::Real},
    {"prepayment", Col::Real},
    {"warehouse_arrival_date", Col::OptText},
    {"client_shipment_date", Col::OptText},
    {"delivery_cost", Col::Real},
    {"lift_cost", Col::Real},
    {"assembly_cost", Col::Real},
    {"status", Col::Text},
    {"status_updated_at", Col::Text},
    {"client_id", Col::Int},
    {"shop_id", Col::OptInt},
    {"date_error_message", Col::Text},
    {"discount_amount", Col::Real},
    {"discount_percent", Col::Real},
    {"created_by_id", Col::OptInt},
    {"order_counter", Col::OptInt},
    {"order_number", Col::OptText},
    {"order_prefix", Col::OptText},
    {"receipt_number", Col::OptText},
    {"payment_method", Col::OptText},
    {"payment_date", Col::OptText},
};

// Builds the whole array in one string, straight from the column values with no intermediate
// objects. That makes it both the baseline time and the text the program's replies are compared
// with, so key order and number format matter here as much as content.
std::string bare_orders_json(db::Db& db) {
    auto q = must(db.prepare(kListSql), "bare orders");
    std::string out = "[";
    while (must(q.step(), "bare orders")) {
        sqlite3_stmt* st = q.raw();
        // The opening bracket makes the size 1, so a larger size means a row has already been
        // written and a comma is due. With no rows the loop never runs and the result is "[]".
        out += out.size() > 1 ? ",{" : "{";
        for (int i = 0; i < static_cast<int>(std::size(kMembers)); ++i) {
            const Member& m = kMembers[i];
            Cell cell{st, i};
            if (i) out += ',';
            out += '"';
            out += m.key;
            out += "\":";
            switch (m.kind) {
                case Col::Int: put_int(out, sqlite3_column_int64(st, i)); break;
                case Col::Bool: out += sqlite3_column_int64(st, i) != 0 ? "true" : "false"; break;
                case Col::Real: put_double(out, sqlite3_column_double(st, i)); break;
                case Col::Text: put_json_string(out, cell.text()); break;
                case Col::OptInt:
                    if (cell.null())
                        out += "null";
                    else
                        put_int(out, sqlite3_column_int64(st, i));
                    break;
                case Col::OptText:
                    if (cell.null())
                        out += "null";
                    else
                        put_json_string(out, cell.text());
                    break;
            }
        }
        out += '}';
    }
    out += ']';
    return out;
}

// ---- the bare refresh: one UPDATE and the history rows of the orders it marked --------------------

constexpr std::string_view kDue =
    "deleted = 0 AND client_shipment_date IS NOT NULL AND trim(client_shipment_date) <> '' AND "
    "date(client_shipment_date) < date('now','localtime') AND status NOT IN "
    "('completed','cancelled','returned','warranty','overdue')";

// One pass over the orders: the UPDATE hands back the ids it marked, and each gets its history
// row through one reused statement.
std::int64_t bare_refresh(db::Db& db, const std::string& device) {
    // The marking and its history rows share this transaction, so an order cannot be left overdue
    // without the row that records it.
    auto tx = must(db::Transaction::begin(db), "bare begin");
    // Taken once, so the status time, the update time and the history rows of one pass all carry
    // the same instant.
    const std::string now = now_rfc3339();
    std::vector<std::int64_t> marked;
    {
        // The ids are gathered into a vector and the statement ends with this block, so the UPDATE
        // is finished before the first history row is inserted. Stepping until no row is left
        // collects every id.
        auto update = must(db.query(fmt::format("UPDATE orders SET status = 'overdue', status_updated_at = ?1, "
                                                "updated_utc = ?1, revision = revision + 1, device_id = ?2 WHERE {} "
                                                "RETURNING id",
                                                kDue),
                                    now, device),
                           "bare update");
        while (must(update.step(), "bare update")) marked.push_back(update.col_int(0));
    }
    auto history = must(db.prepare("INSERT INTO order_status_history (record_uid, updated_utc, device_id, status, "
                                   "changed_at, comment, order_id) VALUES (?1, ?2, ?3, 'overdue', ?2, "
                                   "'автоматически: просрочена дата выдачи', ?4)"),
                        "bare history");
    for (std::int64_t id : marked) {
        // Values bind in order to ?1 to ?4. The time is ?2 and serves both updated_utc and
        // changed_at, so four values fill five columns; the status and comment are literals.
        history.bind_all(uuid_v4(), now, device, id);
        must(history.run(), "bare history");
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
        // has to come before the next turn of the loop.
        must(history.reset(), "bare history");
    }
    must(tx.commit(), "bare commit");
    return static_cast<std::int64_t>(marked.size());
}

// ---- the bare creation: the statements of one order and its three lines ---------------------------

// What the order form sends: a catalog line with its price, one at the product's price, one of
// free text.
json::Json form_items(std::int64_t a, std::int64_t b) {
    // The second line leaves out its price on purpose; bare_create matches that by reading
    // base_price itself. The third has no product_id at all and is known only by its custom
    // fields.
    return json::Json::array({{{"product_id", a}, {"quantity", 2}, {"price", 12500}},
                              {{"product_id", b}, {"quantity", 1}},
                              {{"custom_name", "Кресло на заказ"},
                               {"custom_sku", "K-7"},
                               {"custom_attrs", "велюр, серый"},
                               {"quantity", 1},
                               {"price", 18990}}});
}

// Mirrors the two commands as two transactions, with the notice row written between them in a
// commit of its own. One order therefore costs three commits, which matters when its time is
// compared with the program's.
void bare_create(db::Db& db, const std::string& device, std::int64_t user, std::int64_t shop, std::int64_t a,
                 std::int64_t b) {
    const std::string now = now_rfc3339();
    std::int64_t id = 0;
    {
        auto tx = must(db::Transaction::begin(db), "bare begin");
        std::string prefix = fmt::format("S{}", shop);
        // The counter is raised before it is read, inside one transaction, so the number read
        // belongs to this order alone. For shop 3 with the counter at 41, the row becomes 42 and
        // the order number is "S3/42".
        must(db.execute("UPDATE trade_point_counters SET counter = counter + 1, updated_utc = ?1, revision = "
                        "revision + 1, device_id = ?2 WHERE prefix = ?3",
                        now, device, prefix),
             "bare counter");
        std::int64_t counter =
            must(db.scalar_int("SELECT counter FROM trade_point_counters WHERE prefix = ?1", prefix), "bare counter");
        // The total starts at 0 because the lines do not exist yet; the last UPDATE of the
        // function fills it in.
        must(db.execute("INSERT INTO orders (record_uid, updated_utc, revision, device_id, deleted, created_at, "
                        "total_amount, prepayment, delivery_cost, status, status_updated_at, client_id, shop_id, "
                        "created_by_id, order_counter, order_number, order_prefix) VALUES (?1, ?2, 1, ?3, 0, ?2, 0, "
                        "5000, 1500, 'pending', ?2, ?4, ?5, ?6, ?7, ?8, ?9)",
                        uuid_v4(), now, device, std::int64_t{7}, shop, user, counter,
                        fmt::format("{}/{}", prefix, counter), prefix),
             "bare order");
        // Must be read before the history insert below, which would replace it with the history
        // row's id. The notice, the lines, the audit row and the total all use it.
        id = db.last_insert_rowid();
        must(db.execute("INSERT INTO order_status_history (record_uid, updated_utc, device_id, status, changed_at, "
                        "comment, order_id) VALUES (?1, ?2, ?3, 'pending', ?2, 'создание заказа', ?4)",
                        uuid_v4(), now, device, id),
             "bare history");
        must(tx.commit(), "bare commit");
    }
    // The new order's notice over the in-app channel, as its delivery records it.
    must(db.execute("INSERT INTO notification_log (channel, kind, entity_type, entity_id, title, body, target, status, "
                    "error, created_at) VALUES ('os', 'order_created', 'order', ?1, ?2, ?3, '', 'sent', '', ?4)",
                    id, fmt::format("Новый заказ S{}", shop), "Сумма: 0 ₽\nПредоплата: 5000 ₽", now_rfc3339()),
         "bare notice");
    // Stands for set_order_items: the lines, the audit row and the new total are committed
    // together. The first transaction's object ended with its block, so this one begins after that
    // commit.
    auto tx = must(db::Transaction::begin(db), "bare begin");
    double price_b = 0;
    {
        // Read inside the transaction that stores it. If no product has this id, price_b stays 0.
        auto st = must(db.query("SELECT base_price FROM products WHERE id = ?1", b), "bare price");
        if (must(st.step(), "bare price")) price_b = st.col_double(0);
    }
    // One text serves all three lines. The fields a line lacks are passed as empty optionals: the
    // custom texts for the catalog lines, the product for the free-text line.
    const char* insert =
        "INSERT INTO order_items (record_uid, updated_utc, revision, device_id, deleted, quantity, order_id, "
        "product_id, price, custom_name, custom_sku, custom_attrs) VALUES (?1, ?2, 1, ?3, 0, ?4, ?5, ?6, ?7, ?8, ?9, "
        "?10)";
    using OptText = std::optional<std::string>;
    must(db.execute(insert, uuid_v4(), now, device, std::int64_t{2}, id, a, 12500.0, OptText{}, OptText{}, OptText{}),
         "bare item");
    must(db.execute(insert, uuid_v4(), now, device, std::int64_t{1}, id, b, price_b, OptText{}, OptText{}, OptText{}),
         "bare item");
    // The empty optional keeps the integer type of product_id while giving it no value, which is
    // what marks this line as free text.
    must(db.execute(insert, uuid_v4(), now, device, std::int64_t{1}, id, std::optional<std::int64_t>{}, 18990.0,
                    OptText{"Кресло на заказ"}, OptText{"K-7"}, OptText{"велюр, серый"}),
         "bare item");
    // Only the free-text line is audited, so the JSON holds that one item and neither of the
    // catalog lines.
    must(db.execute("INSERT INTO audit_log (entity_type, entity_id, action, changes, user_id, user_ip, timestamp, "
                    "shop_id) VALUES ('order', ?1, 'custom_preorder', ?2, NULL, '', ?3, NULL)",
                    std::to_string(id),
                    R"({"items":[{"custom_attrs":"велюр, серый","custom_name":"Кресло на заказ","custom_sku":"K-7",)"
                    R"("price":18990.0,"quantity":1}]})",
                    now),
         "bare audit");
    // Raises the revision from the 1 it was inserted with to 2, as a second write to the same
    // order.
    must(db.execute("UPDATE orders SET total_amount = ?1, updated_utc = ?2, revision = revision + 1, device_id = ?3 "
                    "WHERE id = ?4 AND deleted = 0",
                    2 * 12500.0 + price_b + 18990.0, now, device, id),
         "bare total");
    must(tx.commit(), "bare commit");
}

// ---- the figures ---------------------------------------------------------------------------------

double mb(double bytes) { return bytes / 1e6; }

// Runs the cases in an order that matters: the list needs the first refresh behind it, the idle
// refresh needs the runs before it to have marked everything, and order creation comes last
// because it adds rows that would change the list and the scans.
void figures(const std::filesystem::path& dir) {
    Installation inst(dir);
    // A second connection to the file the program has open. It serves reads only, the bare list
    // and the user lookup; the bare writes go through the program's own connection under lock_db.
    auto bare_db = must(db::open_database((dir / "tarvik.db").string()), "bare connection");
    inst.page_login();
    const std::string token = inst.rest_login();
    const bench::Headers auth{{"Authorization", "Bearer " + token}};
    bench::LoopbackClient client(inst.rest->port());
    // Every dispatcher reply passes through here, so a failed command ends the run instead of
    // being timed as a fast success. The message keeps at most 200 characters of the reply, since
    // a list reply runs to megabytes.
    auto ok = [&](const std::string& cmd, std::string reply) {
        if (!reply.starts_with("{\"ok\":true")) die(fmt::format("{} failed: {}", cmd, reply.substr(0, 200)));
        return reply;
    };
    auto page = [&](const char* cmd, json::Json args = json::Json::object()) {
        return ok(cmd, inst.page_call(cmd, std::move(args)));
    };
    // Only the comparison call passes keep as true, because it alone reads the body; the timed
    // calls check the status and drop the result.
    auto get = [&](const char* target, bool keep = false) {
        auto r = client.request("GET", target, auth, {}, keep);
        if (r.status != 200) die(fmt::format("GET {} answered {}", target, r.status));
        return r;
    };
    // The bare statements stamp their rows with the program's own device id, so both sides write
    // the same value.
    const std::string device = config_device_id(*inst.state);

    // The list. The first refresh marks what the seed left due, as the view's first showing would.
    page("refresh_overdue_orders");
    {
        // Computed after the refresh and used twice: wrapped in the ok/value envelope for the
        // dispatcher, and as it is for REST, which answers with the array alone.
        const std::string bare = bare_orders_json(bare_db);
        compare_with_bare("list_orders", page("list_orders"), "{\"ok\":true,\"value\":" + bare + "}");
        compare_with_bare("GET /api/orders", get("/api/orders", true).body, bare);
        auto bare_list = bench::timed([&] { benchmark::DoNotOptimize(bare_orders_json(bare_db)); });
        // Results come back by position, so t[0] is the bare time that both ratio lines divide by.
        // Inserting a case in the middle shifts the indexes below.
        auto t = bench::best_in_turns(kRuns, {bare_list,
                                              bench::timed([&] { benchmark::DoNotOptimize(page("list_orders")); }),
                                              bench::timed([&] { get("/api/orders"); })});
        // The row count comes from parsing the bare JSON, outside any timing, and the size is in
        // units of a million bytes.
        const std::string rows = fmt::format("{} orders, {:.1f} MB", json::Json::parse(bare).size(),
                                             mb(static_cast<double>(bare.size())));
        bench::ratio_line("list_orders (dispatcher), " + rows, t[1], "bare", t[0], Target::at_most(1.5));
        bench::ratio_line("GET /api/orders, " + rows, t[2], "bare", t[0], Target::at_most(1.5));
    }

    // The refresh: a batch of open orders due in the past, reopened untimed before each run.
    {
        // The connection guard lives only inside this lambda, so it is gone before the timed call
        // needs the database.
        auto reopen = [&] {
            auto conn = lock_db(*inst.state);
            // With kNewlyDue at 1,000 the bound is 100,000, and the ids are 7, 107, 207 up to
            // 99,907: one in each hundred, 1,000 at most. They are spread over the table rather
            // than packed together. Three days back stays in the past even though this date is UTC
            // and the refresh compares with the local date.
            must(conn->execute("UPDATE orders SET status = 'pending', client_shipment_date = date('now', '-3 days') "
                               "WHERE deleted = 0 AND id % 100 = 7 AND id <= ?1",
                               std::int64_t{kNewlyDue * 100}),
                 "reopen");
        };
        // Holds the count from the latest program run and goes into the printed label, so the
        // label shows what was really marked, not what was intended.
        std::int64_t batch = 0;
        auto program = [&] {
            reopen();
            return bench::seconds_of([&] {
                std::string r = page("refresh_overdue_orders");
                // The 8 is the length of "value": with its quotes and colon. For
                // {"ok":true,"value":1000} the substring is 1000} and stoll stops at the brace.
                batch = std::stoll(r.substr(r.find("\"value\":") + 8));
            });
        };
        // The bare statements run on the commands' thread, as the command does: the same scan on
        // two threads of this machine can differ by half.
        auto bare_once = [&] {
            bench::on_commands(inst.rt, [&] {
                auto conn = lock_db(*inst.state);
                benchmark::DoNotOptimize(bare_refresh(*conn, device));
            });
        };
        // Reopens on the calling thread before the clock starts. Without it the second case would
        // find nothing due, since the first has already marked the batch.
        auto bare = [&] {
            reopen();
            return bench::seconds_of(bare_once);
        };
        auto t = bench::best_in_turns(kRefreshRuns, {bare, program});
        const std::string bare_label = "bare UPDATE with its history rows in one transaction";
        bench::ratio_line(fmt::format("refresh_overdue_orders (dispatcher), {} of {} orders newly due", batch, kOrders),
                          t[1], bare_label, t[0], Target::at_most(1.5));
        // No reopening here: the last run above left the batch marked, so both sides scan, find
        // nothing and write no history rows. This is the cost of the scan itself.
        auto idle = bench::best_in_turns(kRefreshRuns, {bench::timed(bare_once),
                                                        bench::timed([&] { page("refresh_overdue_orders"); })});
        bench::ratio_line(fmt::format("refresh_overdue_orders (dispatcher), none of {} orders newly due", kOrders),
                          idle[1], bare_label, idle[0], Target::at_most(1.5));
    }

    // One order as the form takes it.
    const std::int64_t user = must(bare_db.scalar_int("SELECT id FROM users WHERE username = ?1", kLogin), "user");
    // A fixed seed makes the picks repeat from one run of the benchmark to the next. The three
    // creation cases draw from this one generator in turn, so they do not get the same shops and
    // products as each other.
    std::mt19937_64 rng(7);
    // Gives 1 to n: for n = 10, a draw of 37 leaves 7 and returns 8. Shops and products must
    // therefore have ids that run from 1 without gaps.
    auto pick = [&](int n) { return 1 + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(n)); };
    // Holds the database lock for the whole order, both transactions and the notice, and runs on
    // the calling thread.
    auto bare_write = [&] {
        auto conn = lock_db(*inst.state);
        bare_create(*conn, device, user, pick(kShops), pick(kProducts), pick(kProducts));
    };
    // The way of calling is a parameter, so both program cases send the same two commands with
    // inputs of the same shape. The order id has to be read from the first reply before the lines
    // can be sent; that parse is inside the measured time.
    auto take_order = [&](auto call) {
        json::Json input = {{"client_id", 7}, {"shop_id", pick(kShops)}, {"prepayment", 5000}, {"delivery_cost", 1500}};
        std::string made = ok("create_order", call("create_order", json::Json{{"input", input}}));
        auto order = json::Json::parse(made).at("value").at("id").get<std::int64_t>();
        json::Json lines = {{"orderId", order}, {"items", form_items(pick(kProducts), pick(kProducts))}};
        ok("set_order_items", call("set_order_items", std::move(lines)));
    };
    auto here = [&](const std::string& c, json::Json a) { return inst.here_call(c, std::move(a)); };
    auto paged = [&](const std::string& c, json::Json a) { return inst.page_call(c, std::move(a)); };
    // Times kCreates orders as one run, which evens out the cost of single commits. The callable
    // is copied into the timed lambda, so the temporaries passed in may go away; what they capture
    // by reference must outlive the runs.
    auto repeat = [](auto f) {
        return bench::timed([f]() mutable {
            for (int i = 0; i < kCreates; ++i) f();
        });
    };
    auto w = bench::best_in_turns(kCreateRounds, {repeat(bare_write), repeat([&] { take_order(here); }),
                                                  repeat([&] { take_order(paged); })});
    // Turns the time of a run into the time of one order, for example 0.25 s for 100 orders into
    // 2.5 ms. All three are divided alike, so the ratios do not change, only the times shown.
    for (double& t : w) t /= kCreates;
    const std::string bare = "bare statements";
    const std::string what = "create_order then set_order_items (dispatcher), one order with three lines";
    // Both program cases are held to the same limit against the same bare time, so the gap between
    // this line and the next is what the page's route adds.
    bench::ratio_line(what + ", on the calling thread", w[1], bare, w[0], Target::at_most(2));
    bench::ratio_line(what + ", as the page calls it", w[2], bare, w[0], Target::at_most(2));
}

}  // namespace

// The exit status is 1 when any figure missed its target, so a script can act on the result
// without reading the output.
int main() {
    const auto dir = fresh_dir();
    {
        // The seeding connection is closed at the end of this block, before figures() starts the
        // program on the same file.
        auto db = must(db::open_database((dir / "tarvik.db").string()), "open");
        seed(db);
    }
    figures(dir);
    return bench::any_failed() ? 1 : 0;
}
