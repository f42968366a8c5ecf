// Documents: order forms from the command's work (lock, load, context, print with the pages
// fitted) to the saved file, side by side with bare chromium printing the same HTML without the
// fitting script with the same flags (warm medians): the retail form of 20 lines, scaled to one
// page, and the franchise form of 45 lines, flowing onto two; and the revenue PDF of 1,000 trade points against the bare SQL plus reading the font
// and writing the same bytes.
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "clients/store.h"
#include "db/migrations.h"
#include "docs/exports.h"
#include "docs/font.h"
#include "docs/order_document.h"
#include "docs/printing.h"
#include "docs/revenue_pdf.h"
#include "docs/template.h"
#include "figures.h"
#include "ops/operation.h"
#include "program.h"

// Compares finished documents with the least work that could produce them. For order forms it
// seeds one order per form, renders that order's HTML once, then alternates the program's full
// path with a bare browser run on the saved HTML and compares medians. For the revenue PDF it
// fills a separate database, then takes turns between the builder and raw SQLite calls plus a font
// read and a byte copy. Results go through the shared figure printer, whose failure flag decides
// the exit code. The environment declared here is handed on to the spawned browser.
extern char** environ;

using namespace tarvik;
using bench::die;
using bench::must;
using bench::Target;
namespace fs = std::filesystem;

namespace {

// Keep this odd: median() takes the element at index 7 / 2 = 3, the true middle of seven sorted
// times.
constexpr int kPrintRounds = 7;
constexpr int kRevenueRounds = 15;

// Adds a client and an order with the given number of lines and returns the order's row id. The
// number also serves as the order's record_uid and as the prefix of the line uids, so two calls on
// one database need different numbers. The shop goes in when the table is empty, so a second call
// reuses the first one's, and the order counts on it having id 1.
std::int64_t seed_order(db::Db& db, int lines, std::string_view number) {
    auto shops = must(db.query("SELECT COUNT(*) FROM shops"), "shops");
    must(shops.step(), "shops");
    if (shops.col_int(0) == 0)
        must(db.exec_batch("INSERT INTO shops (record_uid, updated_utc, device_id, name, address, phone, prefix, "
                           "created_at, updated_at) VALUES ('s1', 't', 'd', 'Центральный', 'ул. Ленина, 1', "
                           "'+7 495 000-00-00', 'МЦ1', 't', 't')"),
             "shop");
    clients::ClientInput in;
    in.full_name = "Иванов Иван";
    in.phone = "+7 900 123-45-67";
    in.shop_id = 1;
    const auto client = must(clients::insert_client(db, "dev", in), "client");
    must(db.execute("INSERT INTO orders (record_uid, updated_utc, device_id, order_prefix, order_number, status, created_at, "
                    "status_updated_at, client_id, shop_id, delivery_cost, discount_percent) VALUES (?2, 't', 'd', 'МЦ1', "
                    "?2, 'new', '2024-05-01T10:20:00+00:00', 't', ?1, 1, 500, 5)",
                    client.id, number),
         "order");
    const std::int64_t order = db.last_insert_rowid();
    for (int i = 0; i < lines; ++i)
        must(db.execute("INSERT INTO order_items (record_uid, updated_utc, device_id, order_id, quantity, price, custom_name) "
                        "VALUES (?1, 't', 'd', ?2, ?3, ?4, ?5)",
                        fmt::format("{}-l{}", number, i), order, 1 + i % 3, 1000.0 + i * 37.5,
                        fmt::format("Шкаф-купе модель {}", i)),
             "line");
    return order;
}

// Bare chromium: the same flags, the same HTML file, spawned and waited for; the PDF read back.
std::string bare_print(const std::string& browser, const std::string& html) {
    // A writable array and not a literal pointer, since mkdtemp puts the generated name over the X
    // characters in place.
    char tmpl[] = "/tmp/tarvik-bench-bare-XXXXXX";
    if (!::mkdtemp(tmpl)) die("mkdtemp");
    const fs::path dir = tmpl;
    {
        // The inner block closes the stream, so the HTML is flushed to disk before the browser is
        // started on it.
        std::ofstream out(dir / "doc.html", std::ios::binary);
        out << html;
    }
    std::vector<std::string> args = {browser, "--headless=new", "--disable-gpu", "--disable-extensions", "--no-first-run",
                                     "--no-default-browser-check", "--disable-background-networking",
                                     "--disable-component-update", "--disable-sync", "--no-pdf-header-footer",
                                     "--virtual-time-budget=3000", "--user-data-dir=" + (dir / "profile").string(),
                                     "--print-to-pdf=" + (dir / "doc.pdf").string(), docs::file_url(dir / "doc.html")};
    // Chromium will not start as root with its sandbox on. The flag has to be inserted before argv
    // is built, because the insert moves the strings that argv points into.
    if (::geteuid() == 0) args.insert(args.begin() + 2, "--no-sandbox");
    // posix_spawn wants mutable C strings ended by a null pointer. These point into args, which
    // must stay alive and unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard output and error both go to /dev/null, which keeps the browser's messages out of
    // the printed figures.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // This call does no PATH search, so browser has to be a usable path. It reports failure
    // through its return value, which is why the test is against 0.
    if (::posix_spawn(&pid, browser.c_str(), &fa, nullptr, argv.data(), environ) != 0) die("spawn");
    posix_spawn_file_actions_destroy(&fa);
    int st = 0;
    ::waitpid(pid, &st, 0);
    // The exit status is not consulted; the PDF is the evidence. A missing file reads as an empty
    // string, and that fails the "%PDF-" check below. The bytes must be read before the directory
    // is removed.
    std::ifstream in(dir / "doc.pdf", std::ios::binary);
    std::string pdf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::error_code ec;
    // The error_code form does not throw when something in the profile cannot be deleted, so a
    // failed clean-up does not end the benchmark.
    fs::remove_all(dir, ec);
    if (!pdf.starts_with("%PDF-")) die("bare chromium printed no PDF");
    return pdf;
}

// Takes its own copy because sorting reorders it. The list must not be empty, and for an even
// count the result is the upper of the two middle values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Measures one form on a shared state: seed the order, find the browser, render the HTML for the
// bare side, warm both sides, then time them alternately.
void order_form(const std::shared_ptr<AppState>& state, const fs::path& dir, std::string_view profile, int lines,
                const std::string& what) {
    std::int64_t order = 0;
    {
        // Each use of the database sits in a block of its own, so what lock_db returned is gone
        // before the next use asks for it and before the timed runs begin.
        auto db = lock_db(*state);
        order = seed_order(*db, lines, fmt::format("МЦ1-{}", lines));
    }
    auto browser = docs::browser_path(*state);
    if (!browser) {
        // With no target there is no verdict, so a machine without the browser reports this and
        // still exits cleanly.
        bench::figure_line(what, "no chromium", 0, Target::none());
        return;
    }
    std::string html;
    {
        auto db = lock_db(*state);
        docs::DocumentRequest req{order, std::string(profile), "order_blank", dir, std::nullopt, std::nullopt};
        auto p = docs::prepare_order_document(*state, *db, req);
        if (!p) die(p.error().display());
        // Bare chromium prints the form as it is laid out, without fitting it.
        p->context["fit_js"] = "";
        // Rendered once, outside the timing. The bare side therefore pays for printing alone,
        // while the program's side loads and renders the order on each run.
        html = *docs::render_template(p->template_text, p->context, p->name);
    }
    // One complete command: take the context, render the PDF, release, save. The save is inside
    // the timed part because the figure runs up to the saved file.
    auto ours = [&] {
        ops::Ctx ctx(*state, ops::Road::Command, "main");
        ctx.take();
        auto pdf = docs::render_pdf(ctx, order, profile, "order_blank", dir, std::nullopt);
        if (!pdf) die(pdf.error().display());
        ctx.release();
        must(docs::save_export(state->db_path, "order_bench.pdf", *pdf), "save");
    };
    // Writes its PDF to disk too, so both sides end with a saved file.
    auto bare = [&] {
        const std::string pdf = bare_print(*browser, html);
        std::ofstream out(dir / "bare.pdf", std::ios::binary);
        out << pdf;
    };
    ours();  // warm: the browser's files in the page cache, the template and the font
    bare();
    std::vector<double> a, b;
    // The two sides alternate within a round, so a slow spell of the machine tends to fall on both
    // and not on one whole series.
    for (int r = 0; r < kPrintRounds; ++r) {
        a.push_back(bench::seconds_of(ours));
        b.push_back(bench::seconds_of(bare));
    }
    bench::ratio_line(what, median(a), "bare chromium, not fitted", median(b), Target::at_most(1.2));
}

void order_forms(const fs::path& dir) {
    // One state and one database serve both forms. The line counts 20 and 45 also make the two
    // order numbers, "МЦ1-20" and "МЦ1-45", distinct.
    auto state = std::make_shared<AppState>(build_app_state(must(db::open_database((dir / "tarvik.db").string()), "open"),
                                                            SyncConfig::json_defaults(), dir / "config.json",
                                                            dir / "tarvik.db"));
    order_form(state, dir, "retail/shop", 20, "order form of 20 lines fitted to one page, command to saved file (median)");
    order_form(state, dir, "furniture_franchise/korfa", 45,
               "franchise order form of 45 lines flowing onto pages, command to saved file (median)");
}

void revenue(const fs::path& dir) {
    auto db = must(db::open_database((dir / "revenue.db").string()), "open");
    {
        // A single transaction covers all 21,000 inserts; without it each one would be committed
        // to disk separately.
        auto tx = must(db::Transaction::begin(db), "tx");
        for (int s = 1; s <= 1000; ++s)
            must(db.execute("INSERT INTO shops (record_uid, updated_utc, device_id, name, created_at, updated_at) "
                            "VALUES (?1, 't', 'd', ?2, 't', 't')",
                            fmt::format("s{}", s), fmt::format("Точка продаж № {} на улице Садовой", s)),
                 "shop");
        // Order o goes to shop 1 + o % 1000, which gives each shop 20 orders, and one order in
        // four is "new". As 1000 is divisible by 4, shop 1 gets orders 0, 1000, 2000 and so on,
        // all "new", so its revenue is 0, yet it still has a row in the report. Days run from 1 to
        // 28 May at 10:00 UTC, inside the period asked for.
        for (int o = 0; o < 20000; ++o)
            must(db.execute("INSERT INTO orders (record_uid, updated_utc, device_id, status, created_at, status_updated_at, "
                            "total_amount, client_id, shop_id) VALUES (?1, 't', 'd', ?2, ?3, 't', ?4, 1, ?5)",
                            fmt::format("o{}", o), o % 4 ? "completed" : "new",
                            fmt::format("2024-05-{:02}T10:00:00+00:00", 1 + o % 28), 100.0 + o % 977, 1 + o % 1000),
                 "order");
        must(tx.commit(), "commit");
    }
    const std::optional<std::string> from = "2024-05-01", to = "2024-05-31";
    std::string ours_bytes;
    auto ours = [&] {
        auto pdf = docs::build_revenue_pdf(db, from, to);
        if (!pdf) die(pdf.error().display());
        ours_bytes = std::move(*pdf);
    };
    // Has to run before the bare side, which copies the bytes this leaves in ours_bytes. It also
    // serves as the warm-up.
    ours();
    // Takes the first candidate that exists on this machine. The lookup happens once, outside the
    // timing, so the bare side is charged for reading the font and not for finding it.
    const fs::path font_path = [] {
        for (const auto& p : docs::system_font_candidates())
            if (fs::exists(p)) return p;
        die("no font");
    }();
    // The same statement on the bare interface, the rows into values, the font file read and
    // the same bytes written into one buffer.
    const std::string sql =
        "SELECT COALESCE(s.name, '(без точки)'), s.deleted, COALESCE(SUM(CASE WHEN o.status IN ('completed', 'paid') "
        "THEN o.total_amount ELSE 0 END), 0), 1 FROM shops s LEFT JOIN orders o ON o.shop_id = s.id AND o.deleted = 0 "
        "AND local_day(o.created_at) >= ?1 AND local_day(o.created_at) <= ?2 GROUP BY s.id UNION ALL "
        "SELECT '(без точки)', 0, COALESCE(SUM(o.total_amount), 0), COUNT(*) FROM orders o WHERE o.deleted = 0 AND "
        "o.status IN ('completed', 'paid') AND local_day(o.created_at) >= ?1 AND local_day(o.created_at) <= ?2 AND "
        "(o.shop_id IS NULL OR NOT EXISTS (SELECT 1 FROM shops s WHERE s.id = o.shop_id))";
    std::string sink;
    auto bare = [&] {
        sqlite3_stmt* st = nullptr;
        // Prepared on the program's own connection because the statement calls local_day, which is
        // not built into SQLite and has to be registered on the connection used.
        if (sqlite3_prepare_v2(db.raw(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK) die("prepare");
        // SQLITE_STATIC tells SQLite not to copy the text, which is allowed here because string
        // literals outlive the statement.
        sqlite3_bind_text(st, 1, "2024-05-01", -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 2, "2024-05-31", -1, SQLITE_STATIC);
        std::vector<std::pair<std::string, double>> rows;
        // Column 3 is the constant 1 for a shop and an order count for the "(без точки)" row. That
        // second half of the union is an aggregate without GROUP BY, so it returns a row even when
        // nothing matches. Here each order has a shop, its count is 0 and the row is dropped.
        while (sqlite3_step(st) == SQLITE_ROW)
            if (sqlite3_column_int64(st, 3) != 0)
                rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), sqlite3_column_double(st, 2));
        sqlite3_finalize(st);
        std::ifstream in(font_path, std::ios::binary);
        std::string font((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        sink.clear();
        sink.append(ours_bytes);
        // Guards against comparing with work that was not done: exactly the 1,000 shop rows must
        // come back, those with zero revenue included, and the font must have been read.
        if (rows.size() != 1000 || font.empty()) die("bare revenue");
    };
    auto best = bench::best_in_turns(kRevenueRounds, {bench::timed(ours), bench::timed(bare)});
    bench::ratio_line("revenue PDF of 1,000 trade points", best[0], "bare SQL + font read + same bytes", best[1],
                      Target::at_most(3));
    // The same best time is checked again as an absolute figure. It is multiplied by 1e3 because
    // the limit is in milliseconds: 0.15 s is compared as 150 against 200.
    bench::figure_line("revenue PDF of 1,000 trade points, time", bench::duration_text(best[0]), best[0] * 1e3,
                       Target::at_most(200, " ms"));
}

}  // namespace

int main() {
    const auto dir = bench::fresh_dir();
    revenue(dir);
    order_forms(dir);
    return bench::any_failed() ? 1 : 0;
}
