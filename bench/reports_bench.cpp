// Reports and custom field values over 100,000 orders with 300,000 lines: each report through
// the bridge and dispatcher to the reply text the page receives, and over loopback REST, against
// the bare SQL of the same query writing the same JSON by hand; and ten custom values of one
// client saved as the page saves them, against the ten bare upserts in one transaction.
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bare_json.h"
#include "figures.h"
#include "loopback_http.h"
#include "on_commands.h"
#include "order_seed.h"
#include "program.h"

using namespace tarvik;
using tarvik::bench::compare_with_bare;
using tarvik::bench::put_double;
using tarvik::bench::put_int;
using tarvik::bench::put_json_string;
using tarvik::bench::Target;

namespace {

using namespace bench::orders;
using bench::die;
using bench::must;

constexpr int kRuns = 9;         // each report time is the median of this many
// Also how many clients the saves rotate over: client_id runs from 1 to 200 and starts again,
// whichever case is saving.
constexpr int kSaves = 200;      // saves in turns between two checkpoints
constexpr int kSaveRounds = 5;   // each save time is the median of kSaves * kSaveRounds
// Both ends are inclusive in kDay. The literals live as long as the program, which is what allows
// Statement to bind them with SQLITE_STATIC, that is, without SQLite taking a copy.
constexpr std::string_view kFrom = "2023-01-01", kTo = "2026-12-31";

// ---- the bare reports: the same statements, the same JSON by hand -------------------------------

constexpr std::string_view kDay =
    "date(o.created_at, 'localtime') >= ?1 AND date(o.created_at, 'localtime') <= ?2";

// Owns one prepared statement from construction to finalize and binds the period to ?1 and ?2
// whatever the SQL is. A query without these parameters, such as the counts of bare_summary, makes
// the two binds return SQLITE_RANGE, which is ignored and changes nothing.
struct Statement {
    sqlite3_stmt* st = nullptr;
    Statement(sqlite3* db, const std::string& sql) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
        sqlite3_bind_text(st, 1, kFrom.data(), static_cast<int>(kFrom.size()), SQLITE_STATIC);
        sqlite3_bind_text(st, 2, kTo.data(), static_cast<int>(kTo.size()), SQLITE_STATIC);
    }
    ~Statement() { sqlite3_finalize(st); }
    // Columns may be read only after a step that returned true, since the row belongs to SQLite
    // until the next step.
    bool step() { return sqlite3_step(st) == SQLITE_ROW; }
    // The view points into SQLite's own buffer and dies with the next step or the finalize, so
    // callers append it at once. Braces evaluate left to right, so the text is fetched before its
    // byte count, the order SQLite needs for the count to match the UTF-8 form.
    std::string_view text(int c) const {
        return {reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                static_cast<std::size_t>(sqlite3_column_bytes(st, c))};
    }
};

// The deleted check sits in the join and not in WHERE, so orders of a deleted shop stay in the
// sum. They get a NULL s.id, as orders without a shop do, and GROUP BY puts both into the single
// '(без точки)' row.
std::string bare_revenue(sqlite3* db) {
    Statement q(db, fmt::format("SELECT COALESCE(s.name, '(без точки)'), SUM(o.total_amount) AS total FROM orders o "
                                "LEFT JOIN shops s ON s.id = o.shop_id AND s.deleted = 0 WHERE o.deleted = 0 AND "
                                "o.status = 'completed' AND {} GROUP BY s.id ORDER BY total DESC",
                                kDay));
    std::string out = "[";
    while (q.step()) {
        // The opening bracket alone has size 1, so the comma goes before each object but the
        // first, and a report without rows comes out as [].
        if (out.size() > 1) out += ',';
        out += "{\"shop__name\":";
        put_json_string(out, q.text(0));
        out += ",\"total\":";
        put_double(out, sqlite3_column_double(q.st, 1));
        out += '}';
    }
    return out + "]";
}

// Products are joined without a deleted check, so a deleted product still shows its name. A line
// with no price counts in the quantity and adds nothing to the amount: 3 units at NULL give
// quantity 3 and total 0. Equal quantities are ordered by amount before LIMIT 10 cuts the list.
std::string bare_top(sqlite3* db) {
    Statement q(db, fmt::format("SELECT COALESCE(p.name, ''), COALESCE(p.article, ''), SUM(oi.quantity) AS quantity, "
                                "SUM(oi.quantity * COALESCE(oi.price, 0)) AS total_amount FROM order_items oi JOIN "
                                "orders o ON o.id = oi.order_id AND o.deleted = 0 AND o.status = 'completed' LEFT "
                                "JOIN products p ON p.id = oi.product_id WHERE oi.deleted = 0 AND {} GROUP BY "
                                "oi.product_id ORDER BY quantity DESC, total_amount DESC LIMIT 10",
                                kDay));
    std::string out = "[";
    while (q.step()) {
        if (out.size() > 1) out += ',';
        out += "{\"product_name\":";
        put_json_string(out, q.text(0));
        out += ",\"article\":";
        put_json_string(out, q.text(1));
        out += ",\"quantity\":";
        put_int(out, sqlite3_column_int64(q.st, 2));
        out += ",\"total_amount\":";
        put_double(out, sqlite3_column_double(q.st, 3));
        out += '}';
    }
    return out + "]";
}

std::string bare_trend(sqlite3* db) {
    // Days are local, by the same expression kDay filters on, so a day is either wholly inside the
    // period or wholly outside. In a UTC+3 zone an order stored as 2024-05-01 22:30 UTC counts for
    // 2024-05-02. A day without completed orders has no row, and ISO dates sort by time when
    // sorted as text.
    Statement q(db, fmt::format("SELECT date(o.created_at, 'localtime') AS day, SUM(o.total_amount), COUNT(*) FROM "
                                "orders o WHERE o.deleted = 0 AND o.status = 'completed' AND {} GROUP BY day ORDER "
                                "BY day",
                                kDay));
    std::string out = "[";
    while (q.step()) {
        if (out.size() > 1) out += ',';
        out += "{\"date\":";
        put_json_string(out, q.text(0));
        out += ",\"amount\":";
        put_double(out, sqlite3_column_double(q.st, 1));
        out += ",\"count\":";
        put_int(out, sqlite3_column_int64(q.st, 2));
        out += '}';
    }
    return out + "]";
}

// Takes no period. Each figure is a statement of its own, run in the order its key is written, so
// the text is built in one pass.
std::string bare_summary(sqlite3* db) {
    // COUNT without GROUP BY yields one row even over an empty table, so the step's result needs
    // no check.
    auto count = [&](const char* sql) {
        Statement q(db, sql);
        q.step();
        return sqlite3_column_int64(q.st, 0);
    };
    // A table name can't be a bound parameter, so it is formatted into the SQL; both calls pass a
    // literal. A table without live rows gives {}.
    auto by_status = [&](const char* table) {
        Statement q(db, fmt::format("SELECT status, COUNT(*) FROM {} WHERE deleted = 0 GROUP BY status", table));
        std::string out = "{";
        while (q.step()) {
            if (out.size() > 1) out += ',';
            put_json_string(out, q.text(0));
            out += ':';
            put_int(out, sqlite3_column_int64(q.st, 1));
        }
        return out + "}";
    };
    std::string out = "{\"total_orders\":";
    put_int(out, count("SELECT COUNT(*) FROM orders WHERE deleted = 0"));
    out += ",\"total_leads\":";
    put_int(out, count("SELECT COUNT(*) FROM leads WHERE deleted = 0"));
    out += ",\"total_clients\":";
    put_int(out, count("SELECT COUNT(*) FROM clients WHERE deleted = 0"));
    out += ",\"total_revenue\":";
    {
        // SUM over no rows is NULL; COALESCE turns it into 0, so an installation with no completed
        // orders still reports a number.
        Statement q(db, "SELECT COALESCE(SUM(total_amount), 0) FROM orders WHERE deleted = 0 AND status = 'completed'");
        q.step();
        put_double(out, sqlite3_column_double(q.st, 0));
    }
    out += ",\"orders_by_status\":" + by_status("orders") + ",\"leads_by_status\":" + by_status("leads") + "}";
    return out;
}

// ---- the figures ---------------------------------------------------------------------------------

void figures(const std::filesystem::path& dir) {
    bench::Program inst(dir, std::string(kLogin), std::string(kPassword));
    // A second connection to the file the program has open: the bare reports read the same rows
    // without going through the program's own connection.
    auto bare_db = must(db::open_database((dir / "tarvik.db").string()), "bare connection");
    inst.page_login();
    const std::string token = inst.rest_login();
    const bench::Headers auth{{"Authorization", "Bearer " + token}};
    bench::LoopbackClient client(inst.rest->port());
    // Ends the run on a failed command, so an error reply can't be timed as a fast report. Looking
    // at the prefix avoids parsing the reply, which would otherwise be charged to the command in
    // the timed cases.
    auto page = [&](const std::string& cmd, json::Json args) {
        std::string reply = inst.page_call(cmd, std::move(args));
        if (!reply.starts_with("{\"ok\":true")) die(fmt::format("{} failed: {}", cmd, reply.substr(0, 200)));
        return reply;
    };
    // All requests go through the one client made above. A status other than 200 ends the run, for
    // the same reason as in page.
    auto get = [&](const std::string& target) {
        auto r = client.request("GET", target, auth, {}, true);
        if (r.status != 200) die(fmt::format("GET {} answered {}", target, r.status));
        return r.body;
    };

    // Ties the three ways to one report together: command name, REST route and the function that
    // writes the same JSON by hand. When period is false, neither the command nor the route is
    // sent dates.
    struct Report {
        const char* command;
        const char* route;
        std::string (*bare)(sqlite3*);
        bool period;
    };
    const Report reports[] = {
        {"revenue_report", "/api/reports/revenue", bare_revenue, true},
        {"top_products_report", "/api/reports/top-products", bare_top, true},
        {"revenue_trend_report", "/api/reports/revenue-trend", bare_trend, true},
        {"dashboard_summary_report", "/api/reports/mobile-summary", bare_summary, false},
    };
    for (const auto& r : reports) {
        json::Json args = json::Json::object();
        std::string target = r.route;
        if (r.period) {
            // The same two dates under two spellings: dateFrom and dateTo for the command,
            // date_from and date_to in the query string.
            args = {{"dateFrom", kFrom}, {"dateTo", kTo}};
            target += fmt::format("?date_from={}&date_to={}", kFrom, kTo);
        }
        const std::string bare = r.bare(bare_db.raw());
        // The outputs are compared before anything is timed, so the ratios are between equal work.
        // The page's reply wraps the value, so an empty report would be {"ok":true,"value":[]},
        // while REST sends the value alone.
        compare_with_bare(r.command, page(r.command, args), "{\"ok\":true,\"value\":" + bare + "}");
        compare_with_bare(r.route, get(target), bare);
        // The bare side runs on the commands' thread, as the command does.
        auto t = bench::median_in_turns(kRuns, {bench::timed([&] {
                                                  bench::on_commands(inst.rt, [&] { benchmark::DoNotOptimize(r.bare(bare_db.raw())); });
                                              }),
                                              bench::timed([&] { benchmark::DoNotOptimize(page(r.command, args)); }),
                                              bench::timed([&] { benchmark::DoNotOptimize(get(target)); })});
        const std::string what = fmt::format("{} orders{}", kOrders, r.period ? ", three years" : "");
        // The times come back in the order of the cases: t[0] bare, t[1] dispatcher, t[2] REST. A
        // bare time of 10 ms lets either of the others take up to 15 ms.
        bench::ratio_line(fmt::format("{} (dispatcher), {}", r.command, what), t[1], "bare SQL", t[0],
                          Target::at_most(1.5));
        bench::ratio_line(fmt::format("GET {}, {}", r.route, what), t[2], "bare SQL", t[0], Target::at_most(1.5));
    }

    // Ten values of one client, one of each kind of check.
    const std::pair<const char*, json::Json> defs[] = {
        {"note", {{"field_type", "string"}}},
        {"size", {{"field_type", "number"}}},
        {"birthday", {{"field_type", "date"}}},
        {"vip", {{"field_type", "boolean"}}},
        {"channel", {{"field_type", "select"}, {"options", {"звонок", "визит", "сайт"}}}},
        {"tags", {{"field_type", "multiselect"}, {"options", {"опт", "розница"}}}},
        {"spare_phone", {{"field_type", "phone"}}},
        {"spare_email", {{"field_type", "email"}}},
        {"site", {{"field_type", "url"}}},
        {"card", {{"field_type", "string"}, {"validation_regex", "^[0-9]{4}-[0-9]{4}$"}}},
    };
    // The id of each created field, in the order of defs; bare_save takes one for each value, so
    // defs and values must stay equal in length.
    std::vector<std::int64_t> ids;
    for (const auto& [name, extra] : defs) {
        json::Json in = extra;
        in["field_name"] = name;
        in["entity_type"] = "client";
        in["field_label"] = name;
        ids.push_back(json::Json::parse(page("create_custom_field", {{"input", in}})).at("value").at("id"));
    }
    // Every value is a string, the number, the boolean and the list of tags included. bare_save
    // relies on it: get_ref to a string throws on any other JSON type.
    const json::Json values = {{"note", "Постоянный клиент"}, {"size", "48.5"},     {"birthday", "1990-05-17"},
                               {"vip", "true"},               {"channel", "визит"}, {"tags", R"(["опт"])"},
                               {"spare_phone", "+7 (912) 345-67-89"},               {"spare_email", "anna@shop.ru"},
                               {"site", "https://shop.ru"},   {"card", "1234-5678"}};
    // Every case saves over the same clients, so each write replaces rows rather than growing the
    // table. The cases take turns save by save from a checkpointed journal, so they meet the
    // same journal and the same moments of the machine; each figure is the median save.
    std::int64_t client_id = 0;
    // Steps through clients 1 to 200: from 0 to 1, and from 200 back to 1. All three cases advance
    // the same counter, so with strict turns each case moves 3 ids at a time, and as 3 and 200
    // share no factor it still meets every client once in 200 saves.
    auto args = [&] {
        client_id = client_id % kSaves + 1;
        return json::Json{{"entityType", "client"}, {"entityId", client_id}, {"values", values}};
    };
    // Runs on the program's own connection under its lock, so it writes to the same journal as the
    // commands. The locals are destroyed in reverse order: statement, then transaction, then the
    // lock they both depend on.
    auto bare_save = [&] {
        auto conn = lock_db(*inst.state);
        auto tx = must(db::Transaction::begin(*conn), "bare begin");
        auto st = must(conn->prepare("INSERT INTO custom_field_values (custom_field_id, entity_type, entity_id, value) "
                                     "VALUES (?1, 'client', ?2, ?3) ON CONFLICT(custom_field_id, entity_type, "
                                     "entity_id) DO UPDATE SET value = excluded.value"),
                       "bare upsert");
        client_id = client_id % kSaves + 1;
        std::size_t i = 0;
        for (const auto& [name, value] : values.items()) {
            st.bind_all(ids[i++], client_id, value.get_ref<const std::string&>());
            must(st.run(), "bare upsert");
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // the next value needs this.
            must(st.reset(), "bare upsert");
        }
        must(tx.commit(), "bare commit");
    };
    auto saved = [&](std::string reply) {
        if (!reply.starts_with("{\"ok\":true")) die("set_custom_field_values failed: " + reply.substr(0, 200));
    };
    std::vector<std::vector<double>> times(3);
    for (int r = 0; r < kSaveRounds; ++r) {
        {
            // TRUNCATE moves the whole journal into the database and cuts it to zero length. The
            // block gives the connection back before the round starts, since bare_save takes the
            // same lock itself.
            auto conn = lock_db(*inst.state);
            must(conn->exec_batch("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
        }
        auto round = bench::times_in_turns(
            kSaves, {bench::timed(bare_save), bench::timed([&] { saved(inst.here_call("set_custom_field_values", args())); }),
                     bench::timed([&] { saved(inst.page_call("set_custom_field_values", args())); })});
        // Pools the rounds case by case, giving 5 × 200 = 1,000 times for each, so the median is
        // over all saves and not a median of medians.
        for (std::size_t c = 0; c < times.size(); ++c) times[c].insert(times[c].end(), round[c].begin(), round[c].end());
    }
    std::vector<double> w;
    // The lists are moved out here, so times holds nothing usable afterwards.
    for (auto& t : times) w.push_back(bench::median_of(std::move(t)));
    const std::string what = "set_custom_field_values (dispatcher), ten values of one client";
    bench::ratio_line(what + ", on the calling thread", w[1], "ten bare upserts in one transaction", w[0],
                      Target::at_most(2));
    bench::ratio_line(what + ", as the page calls it", w[2], "ten bare upserts in one transaction", w[0],
                      Target::at_most(2));
}

}  // namespace

int main() {
    const auto dir = bench::fresh_dir();
    {
        // The block closes the seeding connection before figures opens the program on the same
        // file.
        auto db = must(db::open_database((dir / "tarvik.db").string()), "open");
        seed(db);
    }
    figures(dir);
    return bench::any_failed() ? 1 : 0;
}
