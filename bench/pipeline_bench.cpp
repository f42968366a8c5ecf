// The sales pipeline's lists: 100,000 leads and 100,000 tasks through the bridge and dispatcher
// to the reply text the page receives, and over loopback REST to the last byte, each against
// the bare SQL reading the same columns and writing the same JSON by hand; then the
// notification centre's refresh over 50,000 of each, its four lists asked at once as the page
// asks them, against the bare queries of the same lists. Only the program's public entry
// points are driven.
#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bare_json.h"
#include "list_figures.h"
#include "core/json.h"
#include "core/random.h"
#include "core/time.h"
#include "db/migrations.h"
#include "figures.h"
#include "loopback_http.h"
#include "program.h"
#include "users/store.h"

using namespace tarvik;
using tarvik::bench::compare_with_bare;
using tarvik::bench::put_double;
using tarvik::bench::put_int;
using tarvik::bench::put_json_string;
using tarvik::bench::put_opt;
using tarvik::bench::read_opt_int;
using tarvik::bench::read_opt_text;
using tarvik::bench::read_text;
using tarvik::bench::Target;

namespace {

// Counts per table, not in total: seed writes this many leads and as many tasks, so the full
// installation holds 200,000 rows in the two tables.
constexpr int kFullRows = 100'000;
constexpr int kRefreshRows = 50'000;
// below(kShops) gives 0 to 9 and seed adds 1, so shop ids run from 1 to 10.
constexpr int kShops = 10;
constexpr int kRuns = 3;  // each time is the best of this many
constexpr std::string_view kLogin = "bench_admin";
constexpr std::string_view kPassword = "bench-password-1";

using bench::die;
using bench::must;

// ---- the installation ---------------------------------------------------------------------------

constexpr std::string_view kNames[] = {"Анна Петрова", "Борис «Мебель-Сервис»", "Ирина\tСоколова", "ООО \"Дом и сад\"",
                                       "Сергей Иванов"};
// Two empty entries of five leave about 40% of the comments blank. The newline and the backslash
// in the others make both JSON writers escape as well as copy.
constexpr std::string_view kComments[] = {"", "", "Перезвонить после 18:00",
                                          "Интересует угловой диван\nбюджет уточнить", "Пришёл с выставки \\ стенд 4"};
constexpr std::string_view kSources[] = {"direct", "site", "instagram", "referral"};
// Repeats are weights: "new" holds two places of six, so about a third of the leads. "deal" holds
// one, and just those leads get an order id.
constexpr std::string_view kLeadStatuses[] = {"new", "new", "contacted", "qualified", "deal", "lost"};
constexpr std::string_view kTitles[] = {"Позвонить клиенту", "Отправить КП", "Замер «кухня»",
                                        "Согласовать \"цвет фасада\"", "Доставка\nи сборка"};
constexpr std::string_view kPriorities[] = {"low", "medium", "medium", "high"};

// A superuser and `rows` leads and tasks, written through reused statements in one transaction;
// the same seed gives the same rows.
void seed(db::Db& db, int rows) {
    // Each call of below takes the next number of this one stream, so a draw added, removed or
    // moved changes what the rows after it hold. uuid_v4 takes nothing from it.
    std::mt19937_64 rng(20250311);
    // Gives 0 to n - 1; n must not be 0, as the remainder would then be undefined.
    auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    // Read before the admin is inserted, so it finds the superuser the database came with and not
    // the new one.
    const std::int64_t initial =
        must(db.scalar_int("SELECT id FROM users WHERE is_superuser = 1 ORDER BY id LIMIT 1"), "initial account");
    // The login and password have to be the ones Installation is built with, since its sign-ins
    // use this account.
    users::UserInput admin{std::string(kLogin), "Администратор Продаж", "", std::string(kPassword), true, true};
    const std::int64_t admin_id = must(users::insert_user(db, admin, initial), "admin").id;

    // Outside a transaction SQLite commits each INSERT on its own, which for 200,000 rows would
    // take far longer than the measurements.
    auto tx = must(db::Transaction::begin(db), "begin");
    const std::string devices[] = {uuid_v4(), uuid_v4(), uuid_v4()};
    // Thirteen values fill fifteen columns: ?2 is used three times, so updated_utc, created_at and
    // updated_at carry the same stamp.
    auto lead = must(db.prepare("INSERT INTO leads (record_uid, updated_utc, device_id, full_name, phone, email, "
                                "source, status, comment, budget, assigned_to_id, converted_to_order_id, shop_id, "
                                "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
                                "?13, ?2, ?2)"),
                     "leads");
    // Here ?2 again fills three columns, so fifteen values serve seventeen. bind_all below must
    // keep the order of the placeholders, where assigned_to_id is the last, ?15.
    auto task = must(db.prepare("INSERT INTO tasks (record_uid, updated_utc, device_id, title, description, due_date, "
                                "completed_at, priority, status, client_id, created_by_id, lead_id, order_id, "
                                "shop_id, assigned_to_id, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                                "?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?2, ?2)"),
                     "tasks");
    SysTime t = SysTime(std::chrono::seconds(1735700000));
    for (int i = 0; i < rows; ++i) {
        // A step of 30 to 329 seconds outweighs the fraction of under a second added to the stamp
        // below, so created_at rises strictly with each row and newest first is the reverse of
        // insertion order.
        t += std::chrono::seconds(30 + below(300));
        // Some stamps fall on whole seconds, as the clock gives them.
        const std::string now = format_rfc3339(t + std::chrono::nanoseconds(below(4) == 0 ? 0 : below(1'000'000'000)));
        const std::string& device = devices[below(3)];
        const auto shop = static_cast<std::int64_t>(1 + below(kShops));
        std::optional<std::string> email;
        // About a third of the leads keep a null email, so the lists write both null and text in
        // this column.
        if (below(3) != 0) email = fmt::format("client{}@example.test", i);
        std::optional<double> budget;
        // Half the leads have a budget, and a quarter of those are the round 150000. The others
        // are multiples of 0.25, which a double holds exactly: a draw of 7 gives 1001.75, and the
        // largest possible is 125999.75.
        if (below(2) == 0) budget = below(4) == 0 ? 150000.0 : 1000.0 + static_cast<double>(below(500000)) / 4;
        std::optional<std::int64_t> assignee;
        // Drawn once per turn of the loop, so the lead and the task made in the same turn have the
        // same assignee or both have none.
        if (below(3) == 0) assignee = admin_id;
        const std::string_view status = kLeadStatuses[below(std::size(kLeadStatuses))];
        std::optional<std::int64_t> order;
        if (status == "deal") order = static_cast<std::int64_t>(1 + below(20'000));
        lead.bind_all(uuid_v4(), now, device, kNames[below(std::size(kNames))],
                      fmt::format("+7 9{:02} {:03}-{:02}-{:02}", below(100), below(1000), below(100), below(100)),
                      email, kSources[below(std::size(kSources))], status, kComments[below(std::size(kComments))],
                      budget, assignee, order, shop);
        must(lead.run(), "lead");
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so
        // without this the next turn's bind_all would fail.
        must(lead.reset(), "lead");

        // Due dates are mostly bare days, some with a time of day; a third are done.
        const std::string due = fmt::format("2025-{:02}-{:02}{}", 1 + below(12), 1 + below(28),
                                            below(5) == 0 ? fmt::format("T{:02}:30", 8 + below(10)) : "");
        // One draw settles both columns: a done task gets completed_at and status "done", an open
        // one gets null and "open", so the two never disagree.
        const bool done = below(3) == 0;
        std::optional<std::string> completed;
        if (done) completed = now;
        // Null half the time, otherwise an id from 1 to n. For lead_id n is the full row count, so
        // a task can name a lead that the loop has yet to insert.
        auto maybe_id = [&](std::size_t n) {
            return below(2) == 0 ? std::optional<std::int64_t>{} : std::optional<std::int64_t>(1 + below(n));
        };
        task.bind_all(uuid_v4(), now, device, kTitles[below(std::size(kTitles))],
                      kComments[below(std::size(kComments))], due, completed,
                      kPriorities[below(std::size(kPriorities))], done ? "done" : "open", maybe_id(30'000),
                      std::optional<std::int64_t>(admin_id), maybe_id(static_cast<std::size_t>(rows)), maybe_id(20'000),
                      shop, assignee);
        must(task.run(), "task");
        must(task.reset(), "task");
    }
    // A few rows that arrived deleted.
    must(db.execute("UPDATE leads SET deleted = 1 WHERE id % 173 = 0"), "deleted");
    // With ids from 1 to 100,000 this marks 473 tasks, and the line above 578 leads. The bare
    // queries filter on deleted = 0, so their lists are that much shorter than the tables.
    must(db.execute("UPDATE tasks SET deleted = 1 WHERE id % 211 = 0"), "deleted");
    must(tx.commit(), "commit");
    // Run once the rows are in, so that the planner's statistics describe the full tables when the
    // program and the bare connection later open this file.
    must(db.exec_batch("ANALYZE"), "analyze");
}

// The folder must have been through seeded first: the base class opens the database there, and its
// sign-ins need the account seed wrote.
struct Installation : bench::Program {
    explicit Installation(std::filesystem::path d)
        : Program(std::move(d), std::string(kLogin), std::string(kPassword)) {}
};

// ---- the bare lists: the same columns into values, the same JSON by hand ------------------------

const std::string kLeadSql =
    "SELECT id, record_uid, updated_utc, revision, device_id, deleted, full_name, phone, email, source, status, "
    "comment, budget, assigned_to_id, converted_to_order_id, shop_id, created_at, updated_at FROM leads "
    "WHERE deleted = 0 ORDER BY created_at DESC";

// The fields up to deleted are there for put_replication_head. The optional ones are the columns
// seed may leave null, and they have to come out as JSON null and not as 0 or "".
struct BareLead {
    std::string record_uid, updated_utc, device_id, full_name, phone, source, status, comment, created_at, updated_at;
    std::int64_t id = 0, revision = 0, shop_id = 0;
    bool deleted = false;
    std::optional<std::string> email;
    std::optional<double> budget;
    std::optional<std::int64_t> assigned_to_id, converted_to_order_id;
};

// The numbers passed to the column readers are positions in kLeadSql's select list, counted from
// 0: budget is 12, shop_id 15. A column added or moved there shifts each number after it here.
std::string bare_leads_json(db::Db& db) {
    auto q = must(db.prepare(kLeadSql), "bare leads");
    std::string out = "[";
    // One record serves all the rows, so its strings can reuse their buffers. It also means each
    // field must be set on each row, or the previous row's value would be written again.
    BareLead r;
    while (must(q.step(), "bare leads")) {
        sqlite3_stmt* st = q.raw();
        r.id = sqlite3_column_int64(st, 0);
        read_text(st, 1, r.record_uid);
        read_text(st, 2, r.updated_utc);
        r.revision = sqlite3_column_int64(st, 3);
        read_text(st, 4, r.device_id);
        r.deleted = sqlite3_column_int64(st, 5) != 0;
        read_text(st, 6, r.full_name);
        read_text(st, 7, r.phone);
        read_opt_text(st, 8, r.email);
        read_text(st, 9, r.source);
        read_text(st, 10, r.status);
        read_text(st, 11, r.comment);
        // sqlite3_column_double returns 0.0 for NULL, so the type has to be asked first. The reset
        // matters as much, because r still holds the budget of the row before.
        if (sqlite3_column_type(st, 12) == SQLITE_NULL)
            r.budget.reset();
        else
            r.budget = sqlite3_column_double(st, 12);
        read_opt_int(st, 13, r.assigned_to_id);
        read_opt_int(st, 14, r.converted_to_order_id);
        r.shop_id = sqlite3_column_int64(st, 15);
        read_text(st, 16, r.created_at);
        read_text(st, 17, r.updated_at);
        // out starts as "[", one character long, so the first row gets no comma and each later row
        // does.
        if (out.size() > 1) out += ',';
        // Has to leave the object open: the next piece begins with a comma and the closing brace
        // comes at the end of the loop.
        bench::put_replication_head(out, r);
        out += ",\"full_name\":";
        put_json_string(out, r.full_name);
        out += ",\"phone\":";
        put_json_string(out, r.phone);
        out += ",\"email\":";
        put_opt(out, r.email);
        out += ",\"source\":";
        put_json_string(out, r.source);
        out += ",\"status\":";
        put_json_string(out, r.status);
        out += ",\"comment\":";
        put_json_string(out, r.comment);
        out += ",\"budget\":";
        if (r.budget)
            put_double(out, *r.budget);
        else
            out += "null";
        out += ",\"assigned_to_id\":";
        put_opt(out, r.assigned_to_id);
        out += ",\"converted_to_order_id\":";
        put_opt(out, r.converted_to_order_id);
        out += ",\"shop_id\":";
        put_int(out, r.shop_id);
        out += ",\"created_at\":";
        put_json_string(out, r.created_at);
        out += ",\"updated_at\":";
        put_json_string(out, r.updated_at);
        out += '}';
    }
    // With no rows the loop adds nothing and the result is "[]", still valid JSON.
    out += ']';
    return out;
}

// due_date is compared as text, so a bare day comes before the same day with a time: "2025-03-04"
// sorts ahead of "2025-03-04T09:30". Tasks with equal due dates go newest first.
const std::string kTaskSql =
    "SELECT id, record_uid, updated_utc, revision, device_id, deleted, title, description, due_date, completed_at, "
    "priority, status, client_id, created_by_id, lead_id, order_id, shop_id, assigned_to_id, created_at, updated_at "
    "FROM tasks WHERE deleted = 0 ORDER BY due_date, created_at DESC";

struct BareTask {
    std::string record_uid, updated_utc, device_id, title, description, due_date, priority, status, created_at,
        updated_at;
    std::int64_t id = 0, revision = 0, shop_id = 0;
    bool deleted = false;
    std::optional<std::string> completed_at;
    std::optional<std::int64_t> client_id, created_by_id, lead_id, order_id, assigned_to_id;
};

// Works as bare_leads_json does, with positions taken from kTaskSql, where shop_id is 16 and
// assigned_to_id 17. Both sides of a comparison have to read the same columns, so a change to the
// task list's fields belongs in the query, the record and the writer together.
std::string bare_tasks_json(db::Db& db) {
    auto q = must(db.prepare(kTaskSql), "bare tasks");
    std::string out = "[";
    BareTask r;
    while (must(q.step(), "bare tasks")) {
        sqlite3_stmt* st = q.raw();
        r.id = sqlite3_column_int64(st, 0);
        read_text(st, 1, r.record_uid);
        read_text(st, 2, r.updated_utc);
        r.revision = sqlite3_column_int64(st, 3);
        read_text(st, 4, r.device_id);
        r.deleted = sqlite3_column_int64(st, 5) != 0;
        read_text(st, 6, r.title);
        read_text(st, 7, r.description);
        read_text(st, 8, r.due_date);
        read_opt_text(st, 9, r.completed_at);
        read_text(st, 10, r.priority);
        read_text(st, 11, r.status);
        read_opt_int(st, 12, r.client_id);
        read_opt_int(st, 13, r.created_by_id);
        read_opt_int(st, 14, r.lead_id);
        read_opt_int(st, 15, r.order_id);
        // Read without a null check, as seed gives each task a shop; SQLite would return 0 for a
        // NULL here.
        r.shop_id = sqlite3_column_int64(st, 16);
        read_opt_int(st, 17, r.assigned_to_id);
        read_text(st, 18, r.created_at);
        read_text(st, 19, r.updated_at);
        if (out.size() > 1) out += ',';
        bench::put_replication_head(out, r);
        out += ",\"title\":";
        put_json_string(out, r.title);
        out += ",\"description\":";
        put_json_string(out, r.description);
        out += ",\"due_date\":";
        put_json_string(out, r.due_date);
        out += ",\"completed_at\":";
        put_opt(out, r.completed_at);
        out += ",\"priority\":";
        put_json_string(out, r.priority);
        out += ",\"status\":";
        put_json_string(out, r.status);
        out += ",\"client_id\":";
        put_opt(out, r.client_id);
        out += ",\"created_by_id\":";
        put_opt(out, r.created_by_id);
        out += ",\"lead_id\":";
        put_opt(out, r.lead_id);
        out += ",\"order_id\":";
        put_opt(out, r.order_id);
        out += ",\"shop_id\":";
        put_int(out, r.shop_id);
        out += ",\"assigned_to_id\":";
        put_opt(out, r.assigned_to_id);
        out += ",\"created_at\":";
        put_json_string(out, r.created_at);
        out += ",\"updated_at\":";
        put_json_string(out, r.updated_at);
        out += '}';
    }
    out += ']';
    return out;
}

// ---- the figures ---------------------------------------------------------------------------------

std::filesystem::path seeded(const std::filesystem::path& dir, int rows) {
    // SQLite creates a missing database file but not a missing folder, so the folder comes first.
    std::filesystem::create_directories(dir);
    // This connection closes when the function returns, before an Installation opens the same
    // file, so no seeding connection is left open during the measurements.
    auto db = must(db::open_database((dir / "tarvik.db").string()), "open");
    seed(db, rows);
    return dir;
}

// The bare side reads the same file through a connection of its own, so it shares the data with
// the program but none of its locks on the state.
void list_figures(const std::filesystem::path& dir) {
    Installation inst(dir);
    auto bare_db = must(db::open_database((dir / "tarvik.db").string()), "bare connection");
    const std::string token = inst.rest_login();
    inst.page_login();  // a REST sign-in leaves the window's session alone
    const bench::Headers auth{{"Authorization", "Bearer " + token}};
    bench::LoopbackClient client(inst.rest->port());
    // Each case ties together the bridge command, the REST path and the bare reader that yield the
    // same list. A wrong pairing would still run and give a meaningless ratio.
    const bench::ListCase lists[] = {
        {"list_leads", "/api/leads", bare_leads_json, "leads"},
        {"list_tasks", "/api/tasks", bare_tasks_json, "tasks"},
    };
    bench::list_figures(inst, bare_db, client, auth, lists, kRuns);
}

// The centre asks its four lists at once and waits for all; the bare side reads the two that
// hold rows, one after the other (the stock levels and contact requests are empty here).
void refresh_figure(const std::filesystem::path& dir) {
    Installation inst(dir);
    auto bare_db = must(db::open_database((dir / "tarvik.db").string()), "bare connection");
    inst.page_login();
    auto refresh = [&] {
        // must_succeed is set for the two lists that hold rows. The other two may answer with an
        // error and still count, since the refresh waits for their replies all the same.
        struct Ask {
            const char* command;
            json::Json args;
            bool must_succeed;
        };
        const Ask asks[] = {{"list_tasks", {{"shopId", nullptr}}, true},
                            {"list_low_stock", {{"shopId", nullptr}, {"threshold", nullptr}}, false},
                            {"list_leads", {{"shopId", nullptr}}, true},
                            {"list_client_contact_requests", {{"mode", "incoming"}}, false}};
        // Sized once and never resized, because the callbacks keep a reference to it and an index
        // into it. The second loop waits for each reply, so the vector outlives the callbacks that
        // fill it.
        std::vector<std::promise<std::string>> replies(std::size(asks));
        for (std::size_t i = 0; i < std::size(asks); ++i)
            inst.bridge->call(asks[i].command, asks[i].args, "main", [&replies, i](bool ok, shell::Reply v) {
                replies[i].set_value(std::move(v).envelope(ok));
            });
        // Waiting starts after all four calls are out, so they can overlap, and the time taken is
        // set by the slowest reply and not by the order of the waits.
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < std::size(asks); ++i) {
            std::string r = replies[i].get_future().get();
            if (asks[i].must_succeed && !r.starts_with("{\"ok\":true"))
                die(fmt::format("{} failed: {}", asks[i].command, r.substr(0, 200)));
            bytes += r.size();
        }
        return bytes;
    };
    // An unmeasured first round, so that costs met once, such as reading the file's pages into
    // memory, don't fall on the first timed run.
    refresh();
    // t keeps the order of this list: t[0] is the bare reading and t[1] the refresh. With a bare
    // time of 200 ms, the target of 1.5 allows the refresh 300 ms.
    auto t = bench::best_in_turns(kRuns, {bench::timed([&] {
                                              benchmark::DoNotOptimize(bare_tasks_json(bare_db));
                                              benchmark::DoNotOptimize(bare_leads_json(bare_db));
                                          }),
                                          bench::timed([&] { benchmark::DoNotOptimize(refresh()); })});
    bench::ratio_line(
        fmt::format("notification refresh (four lists at once), {} tasks and {} leads", kRefreshRows, kRefreshRows),
        t[1], "bare task and lead lists", t[0], Target::at_most(1.5));
}

}  // namespace

// Each size has a folder and database of its own, and the first Installation is gone before the
// second is seeded, so the figures don't disturb each other. A missed target ends with 1, while
// die ends with 2.
int main() {
    const auto dir = bench::fresh_dir();
    list_figures(seeded(dir / "full", kFullRows));
    refresh_figure(seeded(dir / "refresh", kRefreshRows));
    return bench::any_failed() ? 1 : 0;
}
