// Stock levels after a first sync of 100k movements (2,000 products at 4 trade points, every
// kind of movement, transfers among them): the levels the applied movements touched, summed
// again and written, against the bare SQL that sums the same movements per product and trade
// point.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/migrations.h"
#include "figures.h"
#include "program.h"
#include "sync/replication.h"
#include "sync/stock_levels.h"

using namespace tarvik;
using tarvik::bench::Target;

namespace {

constexpr int kProducts = 2'000;
constexpr int kShops = 4;
// At most 2,000 × 4 = 8,000 levels share these, about 12.5 movements each before the receiving
// side of the transfers is added.
constexpr int kMovements = 100'000;
constexpr int kRounds = 15;

// The sender's rows: shops, products, 100k movements, and the levels they make there.
void seed(db::Db& db) {
    // One transaction for the whole seed: a single commit instead of more than 100,000, and
    // nothing is kept if a step fails.
    auto tx = bench::must(db::Transaction::begin(db), "begin");
    const std::string t0 = "2024-05-01T10:00:00Z";
    // Movements refer to shops as 1 to 4 and to products as 1 to 2,000. No id is given here, so
    // this relies on rows being numbered from 1 in the order they are inserted.
    for (int s = 1; s <= kShops; ++s)
        bench::must(db.execute("INSERT INTO shops (record_uid, updated_utc, device_id, name, created_at, updated_at) "
                               "VALUES (?1, ?2, 'bench-a', ?3, ?2, ?2)",
                               fmt::format("shop-{}", s), t0, fmt::format("Точка {}", s)),
                    "shop");
    for (int p = 1; p <= kProducts; ++p)
        bench::must(db.execute("INSERT INTO products (record_uid, updated_utc, device_id, article, name, created_at, "
                               "updated_at) VALUES (?1, ?2, 'bench-a', ?3, ?4, ?2, ?2)",
                               fmt::format("product-{}", p), t0, fmt::format("A-{:05}", p),
                               fmt::format("Товар {}", p)),
                    "product");
    // A fixed seed repeats the same movements on every run with the same standard library, so
    // figures of different runs are about the same data.
    std::mt19937 rng(20241216);
    std::uniform_int_distribution<int> product(1, kProducts), shop(1, kShops), kind(0, 99), qty(1, 20);
    auto st = bench::must(
        db.prepare("INSERT INTO stock_movements (id, record_uid, updated_utc, device_id, quantity, movement_type, "
                   "created_at, product_id, shop_id, target_shop_id) VALUES (?1, ?2, ?3, 'bench-a', ?4, ?5, ?3, ?6, "
                   "?7, ?8)"),
        "movement statement");
    for (int i = 0; i < kMovements; ++i) {
        // The declarators are evaluated left to right, which keeps the order of the draws, and
        // with it the data, fixed.
        int k = kind(rng), q = qty(rng), s = shop(rng);
        // The draw from 0 to 99 makes the limits percentages: 40 incoming, 30 outgoing, 5 each of
        // return, adjustment and write_off, and the remaining 15 transfer.
        std::string type = k < 40 ? "incoming" : k < 70 ? "outgoing" : k < 75 ? "return" : k < 80 ? "adjustment"
                                                : k < 85 ? "write_off" : "transfer";
        // Outgoing and write_off are stored negative, so a plain sum gives the level. A transfer
        // stays positive: 7 units moved are stored as 7, and the queries that sum them subtract
        // them at the source.
        std::int64_t signed_q = type == "outgoing" || type == "write_off" ? -q : q;
        std::optional<std::int64_t> target;
        // The next point round the circle, 1 to 2 and 4 back to 1, so a transfer never targets its
        // own source. Other kinds leave the target empty.
        if (type == "transfer") target = s % kShops + 1;
        // A hundred movements share a second and the fraction is i itself, so stamps are distinct
        // and increase with i. The last one, 99,999, gets 10:16:39.099999.
        std::string stamp = fmt::format("2024-05-02T10:{:02}:{:02}.{:06}Z", i / 6000 % 60, i / 100 % 60, i);
        st.bind_all(fmt::format("{:032x}", i + 1), fmt::format("movement-{}", i), stamp, signed_q, type,
                    static_cast<std::int64_t>(product(rng)), static_cast<std::int64_t>(s), target);
        bench::must(st.run(), "movement");
        bench::must(st.reset(), "movement reset");
    }
    // The levels as the catalog left them there, one row per product and trade point touched.
    bench::must(db.exec_batch(
                    "INSERT INTO product_stock (id, record_uid, updated_utc, device_id, quantity, updated_at, "
                    "product_id, shop_id)\n"
                    "SELECT printf('%032x', 1000000 + row_number() OVER ()), 'level-' || product_id || '-' || "
                    "shop_id, '2024-05-03T10:00:00Z', 'bench-a', SUM(q), '2024-05-03T10:00:00Z', product_id, shop_id\n"
                    "FROM (SELECT product_id, shop_id, CASE WHEN movement_type = 'transfer' THEN -quantity ELSE "
                    "quantity END AS q FROM stock_movements\n"
                    "      UNION ALL SELECT product_id, target_shop_id, quantity FROM stock_movements WHERE "
                    "movement_type = 'transfer')\n"
                    "GROUP BY product_id, shop_id"),
                "levels");
    bench::must(tx.commit(), "commit");
}

// Every batch of the tables as a pull brings them, the levels left to settle.
void first_sync(db::Db& from, db::Db& to, const std::vector<std::string>& tables) {
    for (const std::string& table : tables) {
        // Empty for the first batch, so each table starts from its beginning. After that the
        // export continues from the point the previous batch returned, until a batch comes back
        // empty.
        std::optional<std::string> since;
        for (;;) {
            auto batch = bench::must(sync::export_changes(from, table, since), "export");
            if (batch.rows.empty()) break;
            auto out = bench::must(sync::apply_changes(to, table, batch.rows, "bench-a", {}, false), "apply");
            // Even one failed row ends the run: a partly filled receiver would have less to sum.
            // errors[0] is read only when something failed.
            if (out.failed) bench::die(fmt::format("{}: {} rows failed: {}", table, out.failed, out.errors[0]));
            since = batch.next_since;
        }
    }
}

// The bare SQL that sums the movements per product and trade point; the sum of all sums, read.
std::int64_t bare_sums(db::Db& db) {
    // A transfer counts twice: the first half of the union takes it from the source, the second
    // adds it at the target. Moving 5 from point 1 to point 2 gives -5 and +5, so transfers cancel
    // out in the total but not in the levels.
    auto st = bench::must(
        db.prepare_cached(
            "SELECT product_id, shop_id, SUM(q) FROM (\n"
            "  SELECT product_id, shop_id, CASE WHEN movement_type = 'transfer' THEN -quantity ELSE quantity END AS q\n"
            "  FROM stock_movements WHERE deleted = 0\n"
            "  UNION ALL SELECT product_id, target_shop_id, quantity FROM stock_movements\n"
            "  WHERE deleted = 0 AND movement_type = 'transfer')\n"
            "GROUP BY product_id, shop_id"),
        "bare sums");
    std::int64_t total = 0, rows = 0;
    // Each group is stepped and its sum read, so the baseline pays for fetching the whole result
    // and not just for the first row.
    while (bench::must(st.step(), "bare step")) {
        total += st.col_int(2);
        ++rows;
    }
    benchmark::DoNotOptimize(rows);
    return total;
}

// One string with every level, such as product-1/shop-2=35, sorted. It uses record_uid and not the
// local ids, because two databases may number the same shop or product differently.
std::string level_digest(db::Db& db) {
    auto st = bench::must(db.prepare(
                              "SELECT group_concat(q, ',') FROM (SELECT p.record_uid || '/' || s.record_uid || '=' || "
                              "ps.quantity AS q FROM product_stock ps JOIN products p ON p.id = ps.product_id JOIN "
                              "shops s ON s.id = ps.shop_id ORDER BY 1)"),
                          "digest");
    bench::must(st.step(), "digest step");
    return st.col_text(0);
}

}  // namespace

int main() {
    const auto dir = bench::fresh_dir();
    auto a = bench::must(db::open_database((dir / "a.db").string()), "open a");
    auto b = bench::must(db::open_database((dir / "b.db").string()), "open b");
    seed(a);
    // Shops and products go first, as levels and movements refer to them.
    first_sync(a, b, {"shops", "products", "product_stock", "stock_movements"});
    if (bench::must(b.scalar_int("SELECT COUNT(*) FROM stock_movements"), "count") != kMovements)
        bench::die("not every movement arrived");

    // Set by settle_case on each round and read only for the text of the figure.
    std::int64_t levels = 0;
    // Each round first puts the work back, outside the measured time; otherwise only the first
    // would find levels to settle. Zeroing the quantities also means that a settle which wrote
    // nothing would be caught by the digest. OR IGNORE passes over pairs that are already marked.
    auto settle_case = [&] {
        // As the last batch leaves it: every level touched, the received quantities not taken.
        bench::must(b.exec_batch("UPDATE product_stock SET quantity = 0;\n"
                                 "INSERT OR IGNORE INTO sync_stock_dirty SELECT product_id, shop_id FROM product_stock"),
                    "dirty");
        levels = bench::must(b.scalar_int("SELECT COUNT(*) FROM sync_stock_dirty"), "dirty count");
        // The commit is inside the measured time, so the cost of writing the levels counts, while
        // the bare side only reads.
        return bench::seconds_of([&] {
            auto tx = bench::must(db::Transaction::begin(b), "settle begin");
            bench::must(sync::settle_levels(b), "settle");
            bench::must(tx.commit(), "settle commit");
        });
    };
    std::int64_t sum = 0;
    auto bare_case = [&] { return bench::seconds_of([&] { sum = bare_sums(b); }); };

    auto t = bench::best_in_turns(kRounds, {settle_case, bare_case});
    // Checks what the last settle wrote against the levels the sender computed with its own SQL,
    // before any ratio is printed.
    if (level_digest(a) != level_digest(b)) bench::die("the settled levels differ from the sender's");
    benchmark::DoNotOptimize(sum);
    bench::ratio_line(fmt::format("levels summed again after applying {} movements ({} levels)", kMovements, levels),
                      t[0], "bare SQL that sums them", t[1], Target::at_most(2));
    return bench::any_failed() ? 1 : 0;
}
